// One simulated board as its firmware and logic see it: the vendor requests, the 128
// direct registers, the 256-byte indirect memory with auto-step, the identity each logic
// presents, the firmware slots and the download target. Not thread-safe: the sim host
// serialises every call under its one mutex.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "sim/capture_registers.hpp"
#include "sim/firmware_slots.hpp"
#include "sim/image_loader.hpp"
#include "sim/register_trace.hpp"
#include "sim/sim_config.hpp"

namespace zub::sim {

// Vendor requests the board answers.
inline constexpr uint8_t kReqSetDownloadSize = 0x73;
inline constexpr uint8_t kReqFinishConfig = 0x74;
inline constexpr uint8_t kReqAppQuery = 0x75;
inline constexpr uint8_t kReqRebootMcu = 0x77;
inline constexpr uint8_t kReqSetIdle = 0x78;
inline constexpr uint8_t kReqSetMode = 0x79;
inline constexpr uint8_t kReqRegBatch = 0x7C;
inline constexpr uint16_t kRebootGuard = 0xB007;
inline constexpr size_t kMaxBatchWriteBytes = 256;
inline constexpr size_t kMaxBatchReadBytes = 128;

// Direct registers.
inline constexpr uint8_t kRegBoardId = 0x00;
inline constexpr uint8_t kRegLogicVersion = 0x01;
inline constexpr uint8_t kRegProbeCtrl = 0x03;
inline constexpr uint8_t kRegProbeParam = 0x04;  // 0x04..0x07
inline constexpr uint8_t kRegIndirectIndex = 0x08;
inline constexpr uint8_t kRegIndirectData = 0x09;
inline constexpr uint8_t kRegIndirectMode = 0x0A;
inline constexpr uint8_t kRegFilterTypeMask = 0x30;
inline constexpr uint8_t kRegFilterRespMask = 0x31;
inline constexpr uint8_t kRegFilterStatMask = 0x32;
inline constexpr uint8_t kRegPacketCount = 0x34;  // u32 LE
inline constexpr uint8_t kRegByteCount = 0x38;    // u32 LE
inline constexpr uint8_t kRegDropCount = 0x44;    // u32 LE
inline constexpr uint8_t kRegSeqCount = 0x50;     // u32 LE
inline constexpr uint8_t kRegMagic = 0x7F;

// Indirect addresses. 0xE2/0xE3 are the module version/bitmap of the identity and, in the
// capture logic, CAPTURE_CTRL/CAPTURE_STATUS.
inline constexpr uint8_t kIndWindowId = 0x00;  // 0x00..0x03
inline constexpr uint8_t kIndScratch = 0x05;
inline constexpr uint8_t kIndLedMode = 0x10;  // 0x10..0x16 LED settings
inline constexpr uint8_t kIndModuleId = 0xE0;  // 0xE0..0xE1
inline constexpr uint8_t kIndCaptureCtrl = 0xE2;
inline constexpr uint8_t kIndCaptureStatus = 0xE3;
inline constexpr uint8_t kIndPhySpeed = 0xE4;
inline constexpr uint8_t kIndPhyStatus = 0xE5;
inline constexpr uint8_t kIndFilterMode = 0xE6;
inline constexpr uint8_t kIndFilterSlot = 0xE7;  // slot, then the word at 0xE8..0xEB
inline constexpr uint8_t kIndAuxStatus = 0xEC;
inline constexpr uint8_t kIndIoEventMask = 0xED;
inline constexpr uint8_t kIndTimestamp = 0xEE;   // 8 bytes
inline constexpr uint8_t kIndHwCounters = 0xF5;  // 10 bytes

// What a loaded logic presents in its identity registers.
struct LogicIdentity {
  uint8_t board_id = 0x55;
  uint8_t logic_version = 0x12;
  uint8_t magic = 0xA5;
  std::array<uint8_t, 4> window{0x5A, 0xA5, 0x01, 0x0F};  // id, id, version, bitmap
  std::array<uint8_t, 2> module_id{0x43, 0x02};
  uint8_t module_version = 0x00;  // the device image shows 1; the capture image shows CAPTURE_CTRL
  uint8_t module_bitmap = 0x00;
};

LogicIdentity capture_logic_identity(uint8_t version);
LogicIdentity device_logic_identity();

// What the model takes from the bus it sits on.
struct ModelEnvironment {
  std::function<std::chrono::steady_clock::time_point()> now;  // the steady clock when empty
  bool trace = false;                                          // keep a RegisterTrace
};

class BoardModel {
 public:
  explicit BoardModel(const SimBoardConfig& config, ModelEnvironment environment = {});

  // Vendor requests. nullopt / false means the board stalls the request.
  std::optional<std::vector<uint8_t>> control_in(uint8_t request, uint16_t value, uint16_t index, uint16_t length);
  bool control_out(uint8_t request, uint16_t value, uint16_t index, std::span<const uint8_t> data);
  // Bytes on bulk OUT 0x01; false stalls the endpoint (no download announced, or too many bytes).
  bool bulk_out(std::span<const uint8_t> data);

  // Time, image download and reboot, as the bus drives them.
  // Moves timed work (configuration, APP2 verification) on to the bus time `now_ms`.
  void advance_to(uint64_t now_ms);
  // True once after an accepted REBOOT_MCU: the bus takes the board off.
  bool take_reboot_request();
  // True when the board drops off the bus at this bulk OUT chunk (disconnect knob).
  bool vanishes_on_bulk_out() { return loader_.disconnects_at_chunk(); }
  // The board is back on the bus after a reboot or a disconnect: fresh MCU start, no logic.
  void restart(bool keep_old_firmware);

  // What a test may look at.
  LogicKind logic() const { return logic_; }
  uint8_t direct_register(uint8_t reg) const { return direct_[reg & 0x7F]; }
  uint8_t indirect_byte(uint8_t address) const;
  uint8_t indirect_index() const { return index_; }
  uint8_t indirect_mode() const { return mode_; }
  const std::optional<DownloadTarget>& download() const { return loader_.download(); }
  uint32_t app1_version() const { return slots_.app1(); }
  // The capture logic's engine registers (meaningful while it runs).
  CaptureRegisters& capture_registers() { return capture_; }
  const CaptureRegisters& capture_registers() const { return capture_; }
  // Empty unless the environment asked for a trace.
  const std::vector<std::string>& trace() const { return trace_.lines(); }

 private:
  void set_logic(LogicKind logic);
  void start_logic(const LogicHeader& header);
  std::optional<std::vector<uint8_t>> app_query(uint16_t index) const;
  bool handle_control_out(uint8_t request, uint16_t value, uint16_t index, std::span<const uint8_t> data);
  bool register_write(std::span<const uint8_t> data);
  bool register_read_request(std::span<const uint8_t> data);
  uint8_t read_direct(uint8_t reg);
  void write_direct(uint8_t reg, uint8_t value);
  uint8_t read_indirect(uint8_t address);
  void write_indirect(uint8_t address, uint8_t value);

  // Constant after construction.
  const SimBoardConfig config_;
  const bool tracing_;

  // Firmware (MCU) state.
  FirmwareSlots slots_;
  ImageLoader loader_;
  uint64_t now_ms_ = 0;
  bool reboot_requested_ = false;
  std::optional<std::vector<uint8_t>> latched_reply_;  // REG_BATCH read reply for the next IN

  // Logic state: what the register window answers from.
  LogicKind logic_ = LogicKind::None;
  LogicIdentity identity_;
  std::array<uint8_t, 128> direct_{};
  std::array<uint8_t, 256> indirect_{};
  uint8_t index_ = 0;
  uint8_t mode_ = 0;
  CaptureRegisters capture_;
  RegisterTrace trace_;
};

}  // namespace zub::sim
