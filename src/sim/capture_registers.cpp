// The simulated capture logic's engine registers.
#include "sim/capture_registers.hpp"

namespace zub::sim {

namespace {

// Indirect addresses.
constexpr uint8_t kCaptureCtrl = 0xE2;
constexpr uint8_t kCaptureStatus = 0xE3;
constexpr uint8_t kPhySpeed = 0xE4;
constexpr uint8_t kPhyStatus = 0xE5;
constexpr uint8_t kFilterMode = 0xE6;
constexpr uint8_t kFilterSlot = 0xE7;
constexpr uint8_t kFilterWordLast = 0xEB;
constexpr uint8_t kAuxStatus = 0xEC;
constexpr uint8_t kIoEventMask = 0xED;
constexpr uint8_t kTimestamp = 0xEE;  // 7 tick bytes, then the usage byte at 0xF5
constexpr uint8_t kCounters = 0xF5;   // 10 bytes, up to 0xFE
constexpr uint8_t kCountersLast = 0xFE;
// The timestamp block is 8 bytes from 0xEE, so its last byte, 0xF5, overlaps the first counter
// byte. The latched block decides which one answers.
constexpr uint8_t kTimestampBytes = 8;
constexpr uint8_t kCounterBytes = 10;

// Direct counter registers, each u32 LE.
constexpr uint8_t kPacketCount = 0x34;
constexpr uint8_t kByteCount = 0x38;
constexpr uint8_t kDropCount = 0x44;
constexpr uint8_t kSeqCount = 0x50;

constexpr uint8_t kEnableBit = 0x01;
constexpr uint8_t kIoLevelBits = 0xC0;
constexpr uint8_t kPhyDone = 0x02;
constexpr uint8_t kPhyFailed = 0x04;
constexpr uint8_t kFilterApply = 0x04;
// Board time wraps at 56 bits, the seven tick bytes the timestamp block carries.
constexpr uint64_t kTickMask = (uint64_t{1} << 56) - 1;

// Byte n of `value`, counting from the low end; byte_of(0x1234, 1) is 0x12.
uint8_t byte_of(uint64_t value, unsigned n) { return static_cast<uint8_t>(value >> (8 * n)); }

// The counter a direct register belongs to, and the byte of it.
std::optional<std::pair<uint32_t CaptureCounters::*, unsigned>> direct_counter(uint8_t reg) {
  // Maps a register to a counter member and a byte offset by four-byte ranges; 0x3A is byte 2 of
  // `bytes`. A register outside all four ranges gives nullopt.
  const std::pair<uint8_t, uint32_t CaptureCounters::*> table[] = {
      {kPacketCount, &CaptureCounters::packets},
      {kByteCount, &CaptureCounters::bytes},
      {kDropCount, &CaptureCounters::drops},
      {kSeqCount, &CaptureCounters::seq},
  };
  for (const auto& [first, member] : table) {
    if (reg >= first && reg < first + 4) return std::pair{member, static_cast<unsigned>(reg - first)};
  }
  return std::nullopt;
}

}  // namespace

// An empty `now` becomes the steady clock. start_ is taken through now_, so a test clock defines
// tick 0. Knob strings other than "never" enable the filter apply and the enable bit.
CaptureRegisters::CaptureRegisters(const SimBoardConfig& config, Now now)
    : now_(now ? std::move(now) : Now([] { return std::chrono::steady_clock::now(); })),
      start_(now_()),
      phy_switch_time_(config.phy_switch_ms),
      filter_applies_(config.filter_apply != "never"),
      enable_asserts_(config.enable != "never") {}

// The status keeps only its IO level bits. aux_, the PHY outcome knob and start_ also survive, so
// the board time keeps running.
void CaptureRegisters::reset() {
  // The IO lines, the test knobs and the board time are outside the logic.
  ctrl_ = 0;
  status_ &= kIoLevelBits;
  phy_code_ = 0x48;
  phy_status_ = 0;
  phy_target_.reset();
  filter_mode_ = 0;
  slot_index_ = 0;
  word_ = {};
  slots_ = {};
  led_ = {};
  io_mask_ = 0;
  usage_ = 0;
  counters_ = {};
  latched_.reset();
}

// LEDs at 0x10 to 0x16 and 0xE2 to 0xFE belong here. The module id at 0xE0 and 0xE1 stays with
// BoardModel.
bool CaptureRegisters::owns_indirect(uint8_t address) {
  return (address >= kLedFirst && address <= kLedLast) || (address >= kCaptureCtrl && address <= kCountersLast);
}

bool CaptureRegisters::owns_direct(uint8_t reg) { return direct_counter(reg).has_value(); }

uint8_t CaptureRegisters::read_direct(uint8_t reg) const {
  const auto counter = direct_counter(reg);
  // A register outside the counter ranges reads 0.
  return counter ? byte_of(counters_.*(counter->first), counter->second) : 0x00;
}

uint64_t CaptureRegisters::ticks_at(std::chrono::steady_clock::time_point at) const {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(at - start_).count();
  // A clock reading before start_ counts as tick 0.
  if (elapsed <= 0) return 0;
  // 60 MHz is 60 ticks per microsecond; split so the product cannot overflow.
  const auto ns = static_cast<uint64_t>(elapsed);
  // 1,500 ns gives 1 * 60 + 500 * 60 / 1000 = 90 ticks, which is then masked to 56 bits.
  return (ns / 1000 * 60 + ns % 1000 * 60 / 1000) & kTickMask;
}

void CaptureRegisters::set_io_levels(bool io0, bool io1) {
  // Other status bits are kept; io0 drives bit 6 and io1 drives bit 7.
  status_ = static_cast<uint8_t>((status_ & ~kIoLevelBits) | (io0 ? 0x40 : 0) | (io1 ? 0x80 : 0));
}

void CaptureRegisters::settle_phy() {
  // Settles only a pending switch whose due time has passed. The outcome knob is read at this
  // point, so setting it after the speed write still applies.
  if (!phy_target_ || now_() < phy_due_) return;
  switch (phy_outcome_) {
    case PhyOutcome::Done:
      phy_code_ = *phy_target_;
      phy_status_ = kPhyDone;
      break;
    case PhyOutcome::Failed:
      phy_status_ = kPhyFailed;
      break;
    case PhyOutcome::Never:
      return;  // stays pending
    case PhyOutcome::KeepsOldCode:
      phy_status_ = kPhyDone;
      break;
    case PhyOutcome::DoneAndFailed:
      phy_code_ = *phy_target_;
      phy_status_ = kPhyDone | kPhyFailed;
      break;
  }
  // Clearing the target fixes the result; PhyOutcome::Never returns early, so its switch stays
  // pending and every later PHY read checks it again.
  phy_target_.reset();
}

CaptureRegisters::Block CaptureRegisters::timestamp_block() const {
  Block block;
  block.start = kTimestamp;
  block.size = kTimestampBytes;
  const uint64_t t = ticks();
  // Seven tick bytes, low byte first, followed by the usage byte at 0xF5.
  for (unsigned i = 0; i < 7; ++i) block.bytes[i] = byte_of(t, i);
  block.bytes[7] = usage_;
  return block;
}

CaptureRegisters::Block CaptureRegisters::counter_block() const {
  Block block;
  block.start = kCounters;
  block.size = kCounterBytes;
  // capture_packets fills bytes 0 to 3 and sdram_drops bytes 4 to 7, both LE. Only the low 16 bits
  // of events fit, in bytes 8 and 9.
  for (unsigned i = 0; i < 4; ++i) {
    block.bytes[i] = byte_of(counters_.capture_packets, i);
    block.bytes[4 + i] = byte_of(counters_.sdram_drops, i);
  }
  block.bytes[8] = byte_of(counters_.events, 0);
  block.bytes[9] = byte_of(counters_.events, 1);
  return block;
}

// Without a latched block, 0xF5 belongs to the counters.
uint8_t CaptureRegisters::live_block_byte(uint8_t address) const {
  // 0xF5 reads counter byte 0, the low byte of capture_packets, while 0xF0 reads timestamp byte 2.
  const Block block = address < kCounters ? timestamp_block() : counter_block();
  return block.bytes[address - block.start];
}

void CaptureRegisters::index_written(uint8_t address) {
  // An index of 0xEE to 0xF4 latches the timestamp, so a burst from 0xEE reads the usage byte at
  // 0xF5. An index of 0xF5 to 0xFE latches the counters, and any other index drops the latch.
  if (address >= kTimestamp && address < kCounters) {
    latched_ = timestamp_block();
  } else if (address >= kCounters && address <= kCountersLast) {
    latched_ = counter_block();
  } else {
    latched_.reset();
  }
}

uint8_t CaptureRegisters::peek_indirect(uint8_t address) const {
  if (address >= kLedFirst && address <= kLedLast) return led_[address - kLedFirst];
  switch (address) {
    case kCaptureCtrl: return ctrl_;
    case kCaptureStatus: return status_;
    case kPhySpeed: return phy_code_;
    case kPhyStatus: return phy_status_;
    case kFilterMode: return filter_mode_;
    case kFilterSlot: return slot_index_;
    case kAuxStatus: return aux_;
    case kIoEventMask: return io_mask_;
    default: break;
  }
  // Filter word bytes 0xE8 to 0xEB map to word_[0] to word_[3].
  if (address > kFilterSlot && address <= kFilterWordLast) return word_[address - kFilterSlot - 1];
  if (address >= kTimestamp && address <= kCountersLast) {
    // The latch answers only inside its own block. With a timestamp latch, 0xF6 still reads the
    // live counters.
    if (latched_ && address >= latched_->start && address < latched_->start + latched_->size) {
      return latched_->bytes[address - latched_->start];
    }
    return live_block_byte(address);
  }
  // Only addresses outside both owned ranges reach this line.
  return 0x00;
}

uint8_t CaptureRegisters::read_indirect(uint8_t address) {
  // PHY reads settle first, so a switch that is due shows on the same read.
  if (address == kPhySpeed || address == kPhyStatus) settle_phy();
  const uint8_t value = peek_indirect(address);
  // The filter is in force once the board has been asked: the apply bit shows once more.
  if (address == kFilterMode && filter_applies_) filter_mode_ &= static_cast<uint8_t>(~kFilterApply);
  return value;
}

void CaptureRegisters::write_indirect(uint8_t address, uint8_t value) {
  if (address >= kLedFirst && address <= kLedLast) {
    led_[address - kLedFirst] = value;
    return;
  }
  switch (address) {
    case kCaptureCtrl:
      ctrl_ = value;
      // ctrl_ keeps whatever was written, but the status enable bit follows it only when the
      // enable knob allows.
      status_ = static_cast<uint8_t>(status_ & ~kEnableBit);
      if ((value & kEnableBit) && enable_asserts_) status_ |= kEnableBit;
      return;
    case kPhySpeed:
      // A new switch clears both status bits until it ends.
      phy_status_ = 0;
      // A new write replaces any pending target and restarts the timer; the code keeps only its
      // low 7 bits.
      phy_target_ = static_cast<uint8_t>(value & 0x7F);
      phy_due_ = now_() + phy_switch_time_;
      return;
    case kFilterMode:
      filter_mode_ = value;
      return;
    case kFilterSlot:
      slot_index_ = value;
      return;
    case kIoEventMask:
      // Only the two low bits are kept.
      io_mask_ = value & 0x03;
      return;
    default:
      break;
  }
  if (address > kFilterSlot && address <= kFilterWordLast) {
    word_[address - kFilterSlot - 1] = value;
    // The last word byte commits the slot.
    if (address == kFilterWordLast && slot_index_ < slots_.size()) {
      slots_[slot_index_] = static_cast<uint32_t>(word_[0]) | static_cast<uint32_t>(word_[1]) << 8 |
                            static_cast<uint32_t>(word_[2]) << 16 | static_cast<uint32_t>(word_[3]) << 24;
    }
  }
  // Status, AUX, timestamp and counters are read-only.
}

}  // namespace zub::sim
