// The hardware filter: condition words, the exact writes, the checks before any write and
// the apply poll on the board's clock.
#include "capture/hw_filter_words.hpp"

#include <gtest/gtest.h>

#include "capture/hw_settings.hpp"
#include "capture/hw_test_support.hpp"
#include "support/expect_core_error.hpp"

namespace zub::capture {
namespace {

using namespace std::chrono_literals;
using base::ErrorKind;
using test::CaptureBoard;
using test::get;
using test::set;
using test::slot_write;
using test::Trace;

// Arguments follow HwCondition's field order: address, endpoint, the length-nonzero flag, then the
// address, endpoint, length and condition enables. Each table row below therefore reads left to
// right like the word it should produce.
config::HwCondition condition(uint8_t addr, uint8_t ep, bool len_nz, bool addr_en, bool ep_en, bool len_en, bool enabled) {
  return config::HwCondition{addr, ep, len_nz, addr_en, ep_en, len_en, enabled};
}

TEST(ConditionWord, PlacesEachField) {
  struct Case {
    const char* name;
    config::HwCondition condition;
    uint32_t word;
  };
  // Together the rows fix the word layout: address in bits 0-6, endpoint in bits 7-10 (0x0A << 7 =
  // 0x500), len_nz in bit 11 and the four enables in bits 16-19. At the top, 0x7F | 0x780 | 0x800
  // = 0xFFF, and adding 0xF0000 gives 0x000F0FFF.
  const Case cases[] = {
      {"defaults", config::HwCondition{}, 0x00000000},
      {"everything at its top", condition(127, 15, true, true, true, true, true), 0x000F0FFF},
      {"address only", condition(0x55, 0, false, false, false, false, false), 0x00000055},
      {"endpoint only", condition(0, 0x0A, false, false, false, false, false), 0x00000500},
      {"len_nz", condition(0, 0, true, false, false, false, false), 0x00000800},
      {"addr_en", condition(0, 0, false, true, false, false, false), 0x00010000},
      {"ep_en", condition(0, 0, false, false, true, false, false), 0x00020000},
      {"len_en", condition(0, 0, false, false, false, true, false), 0x00040000},
      {"enabled", condition(0, 0, false, false, false, false, true), 0x00080000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(condition_word(c.condition), c.word);
  }
}

// 128 and 16 are the first values past each range. With both fields out of range (200 and 20) the
// error names the address, so the address is checked first.
TEST(ConditionWord, RefusesWideFieldsAddressFirst) {
  EXPECT_CORE_ERROR(condition_word(condition(200, 20, false, false, false, false, false)), ErrorKind::Config,
                    "filter address must be 0..127");
  EXPECT_CORE_ERROR(condition_word(condition(128, 0, false, false, false, false, false)), ErrorKind::Config,
                    "filter address must be 0..127");
  EXPECT_CORE_ERROR(condition_word(condition(127, 16, false, false, false, false, false)), ErrorKind::Config,
                    "filter endpoint must be 0..15");
}

// The writes every filter makes, up to and including the apply request.
Trace filter_writes(const config::HwFilter& filter, uint8_t mode) {
  // The three masks go to direct registers 0x30-0x32 in one batch, then all eight slots are
  // written, then the mode.
  Trace trace;
  trace << fmt::format("write 30={:02X} 31={:02X} 32={:02X}", filter.type_mask, filter.resp_mask, filter.stat_mask);
  for (uint8_t slot = 0; slot < 8; ++slot) {
    // Slots past the end of the condition list are written as 0, so a shorter list wipes whatever
    // an earlier filter left in them.
    trace << slot_write(slot, slot < filter.conditions.size() ? condition_word(filter.conditions[slot]) : 0);
  }
  // The mode goes in first without bit 2, then again with bit 2 set; that second write is the
  // apply request the code then polls for.
  trace << set(0xE6, mode) << set(0xE6, mode | 0x04);
  return trace;
}

TEST(WriteHwFilter, WritesMasksAllSlotsModeAndWaitsForTheApply) {
  CaptureBoard sim;
  config::HwFilter filter;
  // Enabled with keep_matching false gives mode 0x01; the disabled default filter in the next test
  // gives 0x02.
  filter.enabled = true;
  filter.keep_matching = false;
  filter.type_mask = 0x12;
  filter.resp_mask = 0x34;
  filter.stat_mask = 0x01;
  filter.conditions = {condition(127, 15, true, true, true, true, true),
                       condition(5, 2, false, true, true, false, true)};

  write_hw_filter(sim.board(), filter);

  // The board shows the apply bit once more, then clears it: one 1 ms pause.
  Trace expected = filter_writes(filter, 0x01);
  expected << get(0xE6) << get(0xE6);
  EXPECT_EQ(sim.trace(), expected.lines());
  EXPECT_EQ(sim.clock().sleeps(), (std::vector<std::chrono::nanoseconds>{1ms}));

  const auto model = sim.model();
  EXPECT_EQ(model.direct_register(0x30), 0x12);
  EXPECT_EQ(model.direct_register(0x31), 0x34);
  EXPECT_EQ(model.direct_register(0x32), 0x01);
  const auto& registers = model.capture_registers();
  EXPECT_EQ(registers.filter_slot(0), 0x000F0FFFu);
  // Slot 1 is 5 | 2 << 7 = 0x105, plus the address, endpoint and condition enables 0x10000 |
  // 0x20000 | 0x80000 = 0xB0000.
  EXPECT_EQ(registers.filter_slot(1), 0x000B0105u);
  for (size_t slot = 2; slot < 8; ++slot) EXPECT_EQ(registers.filter_slot(slot), 0u) << "slot " << slot;
  EXPECT_EQ(registers.filter_mode(), 0x01);
}

TEST(WriteHwFilter, DisabledFilterStillWritesEverySlotAndClearsOldConditions) {
  CaptureBoard sim;
  config::HwFilter old_filter;
  old_filter.conditions.assign(8, condition(9, 9, true, true, true, true, true));
  write_hw_filter(sim.board(), old_filter);
  // Counts the first write's lines so that only the second write's lines are compared.
  const size_t before = sim.trace().size();

  const config::HwFilter defaults;  // disabled, keep matching, no conditions
  write_hw_filter(sim.board(), defaults);
  auto lines = sim.trace();
  lines.erase(lines.begin(), lines.begin() + static_cast<long>(before));
  Trace expected = filter_writes(defaults, 0x02);
  expected << get(0xE6) << get(0xE6);
  EXPECT_EQ(lines, expected.lines());
  for (size_t slot = 0; slot < 8; ++slot) EXPECT_EQ(sim.registers().filter_slot(slot), 0u) << "slot " << slot;
  EXPECT_EQ(sim.registers().filter_mode(), 0x02);
}

// Each bad filter raises a Config error while the trace stays empty, so every check runs before
// the first register write.
TEST(WriteHwFilter, RefusesABadFilterBeforeWritingAnything) {
  struct Case {
    const char* name;
    config::HwFilter filter;
    const char* message;
  };
  // Starts from a default filter, which passes every check, and applies one change, so each case
  // fails for the single reason it names.
  auto with = [](auto change) {
    config::HwFilter filter;
    change(filter);
    return filter;
  };
  // 0x80 and 4 are one past the 7-bit and 2-bit mask ranges. The fourth case shows that conditions
  // after the first are checked too. The last case breaks three rules at once and reports the
  // count, so the count is checked before the masks.
  const Case cases[] = {
      {"nine conditions", with([](config::HwFilter& f) { f.conditions.resize(9); }), "at most 8 hardware filter conditions"},
      {"response mask of 8 bits", with([](config::HwFilter& f) { f.resp_mask = 0x80; }), "response mask is 7 bits"},
      {"status mask of 3 bits", with([](config::HwFilter& f) { f.stat_mask = 4; }), "status mask is 2 bits"},
      {"second condition's address",
       with([](config::HwFilter& f) { f.conditions = {config::HwCondition{}, condition(200, 20, false, false, false, false, false)}; }),
       "filter address must be 0..127"},
      {"endpoint", with([](config::HwFilter& f) { f.conditions = {condition(1, 16, false, false, false, false, false)}; }),
       "filter endpoint must be 0..15"},
      {"checks in order", with([](config::HwFilter& f) { f.resp_mask = 0xFF; f.stat_mask = 0xFF; f.conditions.resize(9); }),
       "at most 8 hardware filter conditions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureBoard sim;
    EXPECT_CORE_ERROR(write_hw_filter(sim.board(), c.filter), ErrorKind::Config, c.message);
    EXPECT_TRUE(sim.trace().empty());
  }
}

TEST(WriteHwFilter, NeverAppliedFailsAfterFiftyMillisecondsOfOneMillisecondPolls) {
  // The simulated board never clears the apply bit. Polls run once per millisecond, and the one at
  // 50 ms is the last before the Timeout error, so the clock ends exactly 50 ms on.
  CaptureBoard sim({}, [](sim::SimBoardConfig& config) { config.filter_apply = "never"; });
  const config::HwFilter filter;
  EXPECT_CORE_ERROR(write_hw_filter(sim.board(), filter), ErrorKind::Timeout, "hardware filter did not apply");
  Trace expected = filter_writes(filter, 0x02);
  expected.repeat(get(0xE6), 51);  // at 0, 1, ..., 50 ms
  EXPECT_EQ(sim.trace(), expected.lines());
  EXPECT_EQ(sim.clock().elapsed(), 50ms);
}

TEST(WriteHwFilter, PollReadErrorIsReturned) {
  // Only the first control-in transfer of request 0x7C times out, which is the first poll of the
  // apply bit. The error comes back without a second attempt, as the control-in count of 1 shows.
  CaptureBoard sim({test::fault(sim::SimOp::CtrlIn, 0x7C, test::action(sim::FaultActionKind::Timeout), 1)});
  EXPECT_CORE_ERROR(write_hw_filter(sim.board(), config::HwFilter{}), ErrorKind::Timeout,
                    "hardware read batch: transfer timed out");
  EXPECT_EQ(sim.trace().back(), "read 09") << "one poll, then nothing more";
  EXPECT_EQ(sim.sim().count("ctrl-in"), 1u);
}

TEST(WriteHwFilter, WriteErrorStopsTheSequence) {
  // The third slot write stalls twice (sent and retried): the later slots are never written.
  CaptureBoard sim({test::fault(sim::SimOp::CtrlOut, 0x7C, test::action(sim::FaultActionKind::Stall), 2, 3)});
  EXPECT_CORE_ERROR(write_hw_filter(sim.board(), config::HwFilter{}), ErrorKind::Protocol,
                    "vendor request 0x7C: endpoint stalled");
  // The three lines are the mask batch and slots 0 and 1. The stalled write leaves no line, and
  // the Protocol error ends the sequence before any mode write.
  EXPECT_EQ(sim.trace().size(), 3u) << "masks and two slots stay applied";
}

}  // namespace
}  // namespace zub::capture
