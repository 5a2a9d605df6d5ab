// The board logic's register window (128 direct registers through REG_BATCH) and the
// 256-byte indirect memory behind INDIRECT_INDEX / INDIRECT_DATA.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

#include "core/board.hpp"

namespace zub::core {

// Direct registers used by board access.
inline constexpr uint8_t kRegBoardId = 0x00;
inline constexpr uint8_t kRegLogicVersion = 0x01;
inline constexpr uint8_t kRegIndirectIndex = 0x08;
inline constexpr uint8_t kRegIndirectData = 0x09;
inline constexpr uint8_t kRegIndirectMode = 0x0A;  // 1: the board steps the index after each data read
inline constexpr uint8_t kRegMagic = 0x7F;

// Indirect addresses used by board access.
inline constexpr uint8_t kIndWindowId = 0x00;    // 2 id bytes, version, bitmap
inline constexpr uint8_t kIndScratch = 0x05;
inline constexpr uint8_t kIndModuleId = 0xE0;    // 2 id bytes, version, bitmap
inline constexpr uint8_t kIndCaptureCtrl = 0xE2;  // also the module version
inline constexpr uint8_t kIndFilterSlot = 0xE7;   // slot, then the condition word LE at 0xE8..0xEB

// One REG_BATCH OUT carries at most this many pairs; one read chunk at most this many registers.
inline constexpr size_t kMaxWritePairs = 128;
inline constexpr size_t kMaxReadRegisters = 64;

using RegisterPair = std::pair<uint8_t, uint8_t>;  // (register, value)

// Writes the pairs in order, in chunks of 128; the chunks before a failure stay applied.
// Throws CoreError (Config for a register above 0x7F, before that chunk is sent).
void write_batch(Board& board, std::span<const RegisterPair> pairs);
void write_batch(Board& board, std::initializer_list<RegisterPair> pairs);

// Reads the registers in order, in chunks of 64, each with up to three attempts.
// Throws CoreError; short replies and echo mismatches are Protocol errors, not retried.
std::vector<uint8_t> read_batch(Board& board, std::span<const uint8_t> registers);
std::vector<uint8_t> read_batch(Board& board, std::initializer_list<uint8_t> registers);

// `count` bytes from `address` upwards (auto-step mode; the index is written once).
std::vector<uint8_t> read_indirect(Board& board, uint8_t address, size_t count);
// One byte; the mode register is not touched.
uint8_t read_indirect_byte(Board& board, uint8_t address);
// address := value, as one batch of (INDIRECT_INDEX, address), (INDIRECT_DATA, value).
void write_indirect(Board& board, uint8_t address, uint8_t value);
// One hardware filter slot: the index is set before every data byte.
void write_filter_condition(Board& board, uint8_t slot, uint32_t word);

}  // namespace zub::core
