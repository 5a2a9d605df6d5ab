// Register batches with chunking, retries and reply checks; indirect memory on top of them.
#include "core/registers.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/core_error.hpp"
#include "core/usb_errors.hpp"
#include "core/vendor.hpp"

namespace zub::core {

namespace {

constexpr std::chrono::milliseconds kRetryPause{2};
constexpr int kReadAttempts = 3;
constexpr unsigned kReadReplyExtraSeconds = 1;  // 1.5 s in all

// Each register becomes the pair (reg | 0x80, 0). The IN reply must echo each address followed by
// its value. For example, registers 0x00 and 0x01 give the request 80 00 81 00 and the expected
// reply 80 v0 81 v1.
std::vector<uint8_t> read_chunk(Board& board, std::span<const uint8_t> registers) {
  std::vector<uint8_t> request;
  request.reserve(registers.size() * 2);
  for (uint8_t reg : registers) {
    // The top bit marks a read in the request, so a register address must fit in 7 bits.
    if (reg & 0x80) {
      throw base::CoreError(base::ErrorKind::Config, fmt::format("batch read address 0x{:02X} exceeds 7 bits", reg));
    }
    request.push_back(static_cast<uint8_t>(reg | 0x80));
    request.push_back(0x00);
  }
  const uint16_t expected = static_cast<uint16_t>(request.size());

  std::optional<base::CoreError> last_error;
  std::optional<ControlReply> reply;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    // The 2 ms pause comes only between attempts, never before the first one.
    if (attempt > 0) board.clock().sleep_for(kRetryPause);
    try {
      vendor_out(board, kRegBatchOut, kRegBatchReadRequest, 0, request);
    } catch (const base::CoreError& error) {
      last_error = error;
      // If the OUT request fails, the IN read is skipped and the next attempt sends the request
      // again.
      continue;
    }
    ControlReply in = control_in(board, kReqRegBatch, 0, expected, kReadReplyExtraSeconds);
    if (in.ok()) {
      reply = std::move(in);
      break;
    }
    // Only a stalled IN is retried; any other transfer failure ends the read at once.
    if (in.error->failure != platform::TransferFailure::Stall) throw map_transfer_error(*in.error, "hardware read batch");
    last_error = base::CoreError(base::ErrorKind::Protocol, "hardware read batch was rejected");
  }
  // Every failed attempt sets last_error, so it is filled whenever no reply arrived.
  if (!reply) throw *last_error;

  const std::vector<uint8_t>& data = reply->data;
  // A wrong length or a wrong echo is thrown without a retry, because the exchange itself
  // completed.
  if (data.size() != expected) {
    throw base::CoreError(base::ErrorKind::Protocol,
                    fmt::format("hardware read batch returned {} bytes, expected {}", data.size(), expected));
  }
  std::vector<uint8_t> values;
  values.reserve(registers.size());
  for (size_t i = 0; i < registers.size(); ++i) {
    const uint8_t want = request[2 * i];
    if (data[2 * i] != want) {
      throw base::CoreError(base::ErrorKind::Protocol, fmt::format("hardware read batch address echo mismatch: got 0x{:02X}, "
                                                       "expected 0x{:02X}",
                                                       data[2 * i], want));
    }
    values.push_back(data[2 * i + 1]);
  }
  return values;
}

}  // namespace

void write_batch(Board& board, std::span<const RegisterPair> pairs) {
  // Each chunk goes out as its own OUT request. For example, 300 pairs go as 128, 128 and 44.
  for (size_t start = 0; start < pairs.size(); start += kMaxWritePairs) {
    const auto chunk = pairs.subspan(start, std::min(kMaxWritePairs, pairs.size() - start));
    std::vector<uint8_t> data;
    data.reserve(chunk.size() * 2);
    for (const auto& [reg, value] : chunk) {
      // The address check runs inside the chunk, so if a bad address appears in a later chunk, the
      // earlier chunks have already been sent.
      if (reg & 0x80) {
        throw base::CoreError(base::ErrorKind::Config, fmt::format("batch write address 0x{:02X} exceeds 7 bits", reg));
      }
      data.push_back(reg);
      data.push_back(value);
    }
    vendor_out(board, kRegBatchOut, kRegBatchWrite, 0, data);
  }
}

void write_batch(Board& board, std::initializer_list<RegisterPair> pairs) {
  write_batch(board, std::span<const RegisterPair>(pairs.begin(), pairs.size()));
}

std::vector<uint8_t> read_batch(Board& board, std::span<const uint8_t> registers) {
  std::vector<uint8_t> values;
  values.reserve(registers.size());
  // Values are appended in chunk order. For example, 100 registers take two exchanges of 64 and
  // 36.
  for (size_t start = 0; start < registers.size(); start += kMaxReadRegisters) {
    const auto chunk = read_chunk(board, registers.subspan(start, std::min(kMaxReadRegisters, registers.size() - start)));
    values.insert(values.end(), chunk.begin(), chunk.end());
  }
  return values;
}

std::vector<uint8_t> read_batch(Board& board, std::initializer_list<uint8_t> registers) {
  return read_batch(board, std::span<const uint8_t>(registers.begin(), registers.size()));
}

std::vector<uint8_t> read_indirect(Board& board, uint8_t address, size_t count) {
  // Mode and index are set in one batch. Then the data register is read `count` times, and
  // auto-step moves the index after each read, so (0xE0, 4) reads 0xE0 to 0xE3.
  write_batch(board, {{kRegIndirectMode, 0x01}, {kRegIndirectIndex, address}});
  const std::vector<uint8_t> registers(count, kRegIndirectData);
  return read_batch(board, registers);
}

uint8_t read_indirect_byte(Board& board, uint8_t address) {
  // Only the index is written, so the result does not depend on the auto-step mode.
  write_batch(board, {{kRegIndirectIndex, address}});
  return read_batch(board, {kRegIndirectData}).at(0);
}

void write_indirect(Board& board, uint8_t address, uint8_t value) {
  write_batch(board, {{kRegIndirectIndex, address}, {kRegIndirectData, value}});
}

void write_filter_condition(Board& board, uint8_t slot, uint32_t word) {
  // byte(n) is bits 8n to 8n+7 of the word, least significant first.
  auto byte = [word](int n) { return static_cast<uint8_t>(word >> (8 * n)); };
  // The index is written before every data byte, so the write does not depend on the mode
  // register. For example, word 0x11223344 puts 0x44 at 0xE8 and 0x11 at 0xEB, all in one batch of
  // ten pairs.
  write_batch(board, {{kRegIndirectIndex, kIndFilterSlot},
                      {kRegIndirectData, slot},
                      {kRegIndirectIndex, 0xE8},
                      {kRegIndirectData, byte(0)},
                      {kRegIndirectIndex, 0xE9},
                      {kRegIndirectData, byte(1)},
                      {kRegIndirectIndex, 0xEA},
                      {kRegIndirectData, byte(2)},
                      {kRegIndirectIndex, 0xEB},
                      {kRegIndirectData, byte(3)}});
}

}  // namespace zub::core
