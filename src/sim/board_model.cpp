// The simulated board's firmware requests and its logic's register window.
#include "sim/board_model.hpp"

#include <algorithm>
#include <utility>

namespace zub::sim {

namespace {

// Appends `value` as four little-endian bytes, low byte first; 0x00010203 appends 03 02 01 00.
void put_le32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

// Keeps every LogicIdentity default and sets only the second module id byte to `version`.
LogicIdentity capture_logic_identity(uint8_t version) {
  LogicIdentity identity;
  identity.module_id = {0x43, version};
  return identity;
}

// Keeps the default identity registers and window, and changes only the module id and a module
// version of 1.
LogicIdentity device_logic_identity() {
  LogicIdentity identity;
  identity.module_id = {0x44, 0x4D};
  identity.module_version = 0x01;
  return identity;
}

// All parts are built from the same config, and the capture registers take the environment's
// clock. set_logic then loads config.logic, which also resets the capture registers.
BoardModel::BoardModel(const SimBoardConfig& config, ModelEnvironment environment)
    : config_(config),
      tracing_(environment.trace),
      slots_(config),
      loader_(config),
      capture_(config, std::move(environment.now)) {
  set_logic(config.logic);
}

// Switching logic wipes the whole register window: the identity returns to the kind's defaults,
// both memories and the index and mode are zeroed, and the capture engine is reset.
// LogicKind::None also gets the capture identity, but read_direct, write_direct, read_indirect and
// write_indirect return early for None.
void BoardModel::set_logic(LogicKind logic) {
  logic_ = logic;
  identity_ = logic == LogicKind::Device ? device_logic_identity() : capture_logic_identity(config_.capture_version);
  direct_.fill(0);
  indirect_.fill(0);
  index_ = 0;
  mode_ = 0;
  capture_.reset();
}

// Only APP_QUERY with value 0 and REG_BATCH with value 0 and index 0 can answer; any other request
// returns nullopt. A reply longer than `length` is cut, so a 5-byte APP2 query with length 4
// returns only the version.
std::optional<std::vector<uint8_t>> BoardModel::control_in(uint8_t request, uint16_t value, uint16_t index,
                                                           uint16_t length) {
  std::optional<std::vector<uint8_t>> reply;
  if (request == kReqAppQuery && value == 0) {
    reply = app_query(index);
  } else if (request == kReqRegBatch && value == 0 && index == 0) {
    // Hand out the reply latched by the last read request, once.
    if (!latched_reply_) return std::nullopt;
    // A moved-from optional stays engaged; the reset is what makes a second IN stall until another
    // read request latches a reply.
    reply = std::move(latched_reply_);
    latched_reply_.reset();
  }
  if (reply && reply->size() > length) reply->resize(length);
  return reply;
}

// Index 0 gives 0x03 when the loader is configured (else 0x00), then a zero byte. Index 1 gives
// APP1's version as four LE bytes. Index 2 gives APP2's version plus a validity byte. Any other
// index stalls.
std::optional<std::vector<uint8_t>> BoardModel::app_query(uint16_t index) const {
  std::vector<uint8_t> reply;
  switch (index) {
    case 0:
      reply = {static_cast<uint8_t>(loader_.configured() ? 0x03 : 0x00), 0x00};
      break;
    case 1:
      put_le32(reply, slots_.app1());
      break;
    case 2:
      put_le32(reply, slots_.app2());
      reply.push_back(slots_.app2_valid() ? 1 : 0);
      break;
    default:
      return std::nullopt;
  }
  return reply;
}

// Only accepted requests are traced, so a stalled request leaves no trace line.
bool BoardModel::control_out(uint8_t request, uint16_t value, uint16_t index, std::span<const uint8_t> data) {
  const bool accepted = handle_control_out(request, value, index, data);
  if (accepted && tracing_) trace_.control_out(request, value, index, data);
  return accepted;
}

bool BoardModel::handle_control_out(uint8_t request, uint16_t value, uint16_t index,
                                    std::span<const uint8_t> data) {
  switch (request) {
    // REG_BATCH carries register pairs: value 0 writes them now, and value 1 queues a read whose
    // reply the next IN collects.
    case kReqRegBatch:
      if (index != 0) return false;
      if (value == 0) return register_write(data);
      if (value == 1) return register_read_request(data);
      return false;
    case kReqSetIdle:
      if (!data.empty()) return false;
      // Both writes are dropped while no logic runs, yet SET_IDLE is still accepted.
      write_direct(kRegProbeCtrl, 0x00);
      if (logic_ == LogicKind::Capture) write_indirect(kIndCaptureCtrl, 0x00);
      return true;
    case kReqSetMode:
      if (!data.empty()) return false;
      if (value == 2) {
        // Preparing a download drops the running logic.
        set_logic(LogicKind::None);
        loader_.prepare();
        return true;
      }
      if (value == 1) {
        // A finished image starts: its header is the identity the logic presents.
        if (auto header = loader_.run()) start_logic(*header);
        return true;
      }
      return false;
    case kReqSetDownloadSize: {
      // The data check comes first, so announce is never called for a request that carries data.
      if (!data.empty() || !loader_.announce(value, index)) return false;
      // The slot is rewritten from its start: until verified it holds nothing valid.
      if (loader_.download()->mcu) slots_.set_app2(0, false);
      return true;
    }
    case kReqFinishConfig:
      // Only a configured image can be finished.
      return data.empty() && loader_.finish();
    case kReqRebootMcu:
      // Value and index must both equal kRebootGuard. The request only raises a flag, which the
      // bus collects through take_reboot_request.
      if (!data.empty() || value != kRebootGuard || index != kRebootGuard) return false;
      reboot_requested_ = true;
      return true;
    default:
      return false;
  }
}

// Chunks are stamped with the time last given to advance_to, not with a fresh clock reading.
bool BoardModel::bulk_out(std::span<const uint8_t> data) { return loader_.receive(data, now_ms_); }

// The time is stored first, so later bulk chunks use it. An APP2 result handed over by the loader
// updates the slot.
void BoardModel::advance_to(uint64_t now_ms) {
  now_ms_ = now_ms;
  loader_.advance(now_ms);
  if (auto app2 = loader_.take_app2()) slots_.set_app2(app2->version, app2->valid);
}

// Reads and clears the flag in one step, so each accepted reboot is reported once.
bool BoardModel::take_reboot_request() { return std::exchange(reboot_requested_, false); }

void BoardModel::restart(bool keep_old_firmware) {
  slots_.restart(keep_old_firmware);
  loader_.reset();
  reboot_requested_ = false;
  set_logic(LogicKind::None);
}

// The first module id byte picks the kind: 'D' starts the device logic and anything else starts
// the capture logic. set_logic must come first because it resets the identity to defaults, which
// the header fields then overwrite.
void BoardModel::start_logic(const LogicHeader& header) {
  set_logic(header.module_id[0] == 'D' ? LogicKind::Device : LogicKind::Capture);
  identity_.board_id = header.board_id;
  identity_.logic_version = header.logic_version;
  identity_.magic = header.magic;
  identity_.window = header.window;
  identity_.module_id = header.module_id;
  identity_.module_version = header.module_version;
  identity_.module_bitmap = header.module_bitmap;
}

bool BoardModel::register_write(std::span<const uint8_t> data) {
  // A write batch is an even count of 2 to kMaxBatchWriteBytes bytes. Every pair is checked before
  // any is applied, so one register byte with bit 7 set rejects the whole batch with nothing
  // written.
  if (data.size() < 2 || data.size() > kMaxBatchWriteBytes || data.size() % 2 != 0) return false;
  for (size_t i = 0; i < data.size(); i += 2) {
    if (data[i] & 0x80) return false;
  }
  for (size_t i = 0; i < data.size(); i += 2) write_direct(data[i], data[i + 1]);
  return true;
}

bool BoardModel::register_read_request(std::span<const uint8_t> data) {
  // Each pair must be a register byte with bit 7 set followed by 0x00, so a batch holds at most 64
  // reads.
  if (data.size() < 2 || data.size() > kMaxBatchReadBytes || data.size() % 2 != 0) return false;
  for (size_t i = 0; i < data.size(); i += 2) {
    if (!(data[i] & 0x80) || data[i + 1] != 0x00) return false;
  }
  // Reads run now, in order, with their side effects (the indirect auto-step); the reply
  // waits for the IN stage.
  std::vector<uint8_t> reply;
  reply.reserve(data.size());
  // Each reply pair echoes the request byte and then the value. In mode 1 with index 0x10, request
  // 89 00 89 00 reads 0x10 then 0x11 and replies 89 v10 89 v11.
  for (size_t i = 0; i < data.size(); i += 2) {
    reply.push_back(data[i]);
    reply.push_back(read_direct(static_cast<uint8_t>(data[i] & 0x7F)));
  }
  // Replaces any reply that no IN has collected yet.
  latched_reply_ = std::move(reply);
  return true;
}

uint8_t BoardModel::read_direct(uint8_t reg) {
  if (logic_ == LogicKind::None) return 0x00;
  switch (reg) {
    case kRegBoardId: return identity_.board_id;
    case kRegLogicVersion: return identity_.logic_version;
    case kRegMagic: return identity_.magic;
    case kRegIndirectIndex: return index_;
    case kRegIndirectMode: return mode_;
    case kRegIndirectData: {
      const uint8_t value = read_indirect(index_);
      // Mode 1 steps the index after each data read, and the uint8_t cast wraps 0xFF to 0x00.
      if (mode_ == 1) index_ = static_cast<uint8_t>(index_ + 1);
      return value;
    }
    default:
      // The capture engine serves its counter ranges; every other register is plain storage. `reg`
      // stays below 0x80 because batch reads mask bit 7 and batch writes reject it.
      if (logic_ == LogicKind::Capture && CaptureRegisters::owns_direct(reg)) return capture_.read_direct(reg);
      return direct_[reg];
  }
}

void BoardModel::write_direct(uint8_t reg, uint8_t value) {
  if (logic_ == LogicKind::None) return;
  switch (reg) {
    case kRegBoardId:
    case kRegLogicVersion:
    case kRegMagic:
      return;  // identity registers are read-only
    case kRegIndirectIndex:
      index_ = value;
      // Writing the index also lets the capture engine latch its timestamp or counter block for
      // the burst that follows.
      if (logic_ == LogicKind::Capture) capture_.index_written(value);
      return;
    case kRegIndirectMode:
      mode_ = value;
      return;
    case kRegIndirectData:
      // The host sets the index before every data write, so writes do not step.
      write_indirect(index_, value);
      return;
    default:
      // Writes to the engine's counter registers are dropped.
      if (logic_ == LogicKind::Capture && CaptureRegisters::owns_direct(reg)) return;  // counters are read-only
      direct_[reg] = value;
  }
}

// A side-effect-free view for tests. Unlike read_indirect, it neither returns 0 when no logic runs
// nor maps the identity addresses; it shows the raw memory.
uint8_t BoardModel::indirect_byte(uint8_t address) const {
  if (logic_ == LogicKind::Capture && CaptureRegisters::owns_indirect(address)) return capture_.peek_indirect(address);
  return indirect_[address];
}

uint8_t BoardModel::read_indirect(uint8_t address) {
  if (logic_ == LogicKind::None) return 0x00;
  if (logic_ == LogicKind::Capture && CaptureRegisters::owns_indirect(address)) return capture_.read_indirect(address);
  // Addresses 0x00 to 0x03 always read the identity window, and write_indirect drops writes to
  // them.
  if (address < 4) return identity_.window[address];
  switch (address) {
    // With the scratch_broken knob set, the scratch byte reads 0 and write_indirect drops writes
    // to it.
    case kIndScratch: return config_.scratch_broken ? 0x00 : indirect_[address];
    case kIndModuleId: return identity_.module_id[0];
    case kIndModuleId + 1: return identity_.module_id[1];
    // Outside the capture logic, 0xE2 and 0xE3 show the identity's module version and bitmap.
    case kIndCaptureCtrl: return identity_.module_version;
    case kIndCaptureStatus: return identity_.module_bitmap;
    default: return indirect_[address];
  }
}

void BoardModel::write_indirect(uint8_t address, uint8_t value) {
  if (logic_ == LogicKind::None || address < 4) return;
  if (logic_ == LogicKind::Capture && CaptureRegisters::owns_indirect(address)) {
    capture_.write_indirect(address, value);
    return;
  }
  switch (address) {
    case kIndScratch:
      if (!config_.scratch_broken) indirect_[address] = value;
      return;
    case kIndModuleId:
    case kIndModuleId + 1:
    case kIndCaptureCtrl:
    case kIndCaptureStatus:
      return;  // read-only outside the capture logic
    default:
      indirect_[address] = value;
  }
}

}  // namespace zub::sim
