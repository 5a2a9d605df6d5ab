// Capture starts that fail at each step: the reply, and what the failed start leaves behind
// (no capture, no reader, capture control as the last step left it, no return to idle, the
// live data untouched before the reset).
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/core_error.hpp"
#include "capture/capture_test_support.hpp"
#include "capture/engine_test_support.hpp"
#include "core/board_test_support.hpp"
#include "core/firmware.hpp"
#include "support/expect_core_error.hpp"

namespace zub::capture {
namespace {

using test::CaptureFixture;
using zub::test::log_ops;

// Starts from a default StartRequest and lets fill set only the fields one case needs, so the case
// table can build requests inline.
StartRequest start_request(const std::function<void(StartRequest&)>& fill) {
  StartRequest request;
  fill(request);
  return request;
}

// One failing start: board changes the simulated board before the engine sees it, request is the
// start that is sent, and the other fields are the error and the state expected afterward.
struct StartFailure {
  std::string name;
  std::function<void(sim::SimBoardConfig&)> board;
  StartRequest request;
  base::ErrorKind kind;
  std::string message;                // empty: only the kind is checked
  std::optional<uint8_t> capture_ctrl;  // as the failed start leaves it; none: board never opened
  bool live_data_reset = false;         // the ring and the statistics were reset (step 17 passed)
};

std::vector<StartFailure> start_failures() {
  // Setting bit 7 (0x80) puts the response mask outside the 7 bits the error message names. The
  // lambda captures bad_filter by reference, but start_request calls it at once while the vector
  // is built, so bad_filter is still alive when it is read.
  config::HwFilter bad_filter;
  bad_filter.resp_mask = 0x80;
  // Only the "enable never asserts" case sets live_data_reset.
  return {
      {"unsupported hardware", [](sim::SimBoardConfig& b) { b.bcd_device = 0x1601; }, {},
       base::ErrorKind::Unsupported,
       "device ZUB0001 reports bcdDevice 0x1601; only 0x17xx hardware is supported; capture is unavailable",
       std::nullopt},
      {"newer firmware", [](sim::SimBoardConfig& b) { b.app1_version = core::kBuiltInFirmwareVersion + 1; }, {},
       base::ErrorKind::Version, "", 0x00},
      {"invalid filter", [](sim::SimBoardConfig&) {}, start_request([&](StartRequest& r) { r.hw_filter = bad_filter; }),
       base::ErrorKind::Config, "response mask is 7 bits", 0x00},
      {"unknown speed", [](sim::SimBoardConfig&) {}, start_request([](StartRequest& r) { r.speed = " hs "; }), base::ErrorKind::Config,
       "unknown capture speed ` hs `", 0x0E},
      {"no bulk IN endpoint",
       [](sim::SimBoardConfig& b) { b.endpoints = {{0x01, sim::EndpointType::Bulk}}; }, {}, base::ErrorKind::NotFound,
       "", 0x0E},
      {"enable never asserts", [](sim::SimBoardConfig& b) { b.enable = "never"; }, {}, base::ErrorKind::Protocol,
       "capture enable bit did not assert", 0x00, true},
  };
}

// Each case gets its own fixture and engine, so no state carries over from one failed start to the
// next.
TEST(CaptureStart, FailureAtEachStepLeavesNoCaptureAndNoRollback) {
  for (const StartFailure& c : start_failures()) {
    SCOPED_TRACE(c.name);
    sim::SimBoardConfig board = test::capture_board("ZUB0001");
    c.board(board);
    // No stream budget: a reader that runs waits in simulated time without end.
    CaptureFixture fixture({board}, std::chrono::hours(1000));
    EngineHandle& handle = fixture.start();
    // Clears the ring and stores statistics with records = 7 as markers, so the test can tell
    // afterward whether the failed start reset them.
    handle.ring()->clear_ring();
    proto::ParserStats marked;
    marked.records = 7;
    handle.stats()->store(marked);
    // The failed start must leave next_seq unchanged, even in the case whose statistics were
    // reset.
    const uint64_t ring_clears_before = handle.ring()->ring_status().next_seq;

    try {
      handle.capture_start(c.request);
      // Reached only if capture_start returned instead of throwing.
      ADD_FAILURE() << "started";
    } catch (const base::CoreError& error) {
      EXPECT_EQ(error.kind(), c.kind) << error.message();
      if (!c.message.empty()) {
        EXPECT_EQ(error.message(), c.message);
      }
    }
    const nlohmann::json status = handle.status(std::nullopt);
    EXPECT_EQ(status["capture"]["running"], false);
    EXPECT_EQ(status["capture"]["last"], nullptr);
    EXPECT_FALSE(test::thread_running("zub-capture-rea"));
    // The statistics still read 7 records exactly when the case does not reset live data.
    EXPECT_EQ(handle.stats()->snapshot().records == 7, !c.live_data_reset);
    EXPECT_EQ(handle.ring()->ring_status().next_seq, ring_clears_before);
    const std::vector<std::string> log = fixture.sim().log_lines_for_test();
    // The simulator log must contain no control-out transfer with request 0x78.
    EXPECT_TRUE(log_ops(log, "ctrl-out", "req=0x78").empty()) << "SET_IDLE sent";
    // When capture_ctrl is given, the board was opened and its register must hold that value. When
    // it is absent, the log must show no open at all.
    if (c.capture_ctrl) {
      EXPECT_EQ(fixture.sim().board_model_for_test("ZUB0001")->capture_registers().capture_ctrl(), *c.capture_ctrl);
    } else {
      EXPECT_TRUE(log_ops(log, "open").empty());
    }
    // Nothing was saved as the new defaults.
    EXPECT_EQ(handle.config_reply()["config"]["last_serial"], nullptr);
  }
}

// With no boards connected, the start throws CoreError (its kind is not checked) and capture stays
// stopped.
TEST(CaptureStart, NoBoardConnectedIsTheSelectionsError) {
  CaptureFixture fixture(std::vector<sim::SimBoardConfig>{});
  EngineHandle& handle = fixture.start();
  EXPECT_THROW(handle.capture_start(StartRequest{}), base::CoreError);
  EXPECT_EQ(handle.status(std::nullopt)["capture"]["running"], false);
}

// io = 7 is saved and written to the board as 3, because only the low two bits are kept (0b111
// becomes 0b11).
TEST(CaptureStart, OverridesAreUsedAndSavedWithTheMaskCutToTwoBits) {
  CaptureFixture fixture;
  EngineHandle& handle = fixture.start();
  const nlohmann::json started = handle.capture_start(start_request([](StartRequest& r) {
    r.speed = "hs";
    r.io = 7;
    r.live_data = false;
  }));
  EXPECT_EQ(started["capture"]["speed"], "hs");
  EXPECT_EQ(started["capture"]["auto"], false);
  const nlohmann::json config = handle.config_reply()["config"];
  EXPECT_EQ(config["speed"], "hs");
  EXPECT_EQ(config["io_mask"], 3);
  // The serial is saved as last_serial after a successful start, whereas a failed start leaves it
  // null.
  EXPECT_EQ(config["last_serial"], "ZUB0001");
  EXPECT_EQ(fixture.sim().board_model_for_test("ZUB0001")->capture_registers().io_event_mask(), 3);
  // Arming lets the stream use the default 300 ms budget. Waiting for exhaustion makes sure the
  // traffic has been delivered before the stop.
  fixture.clock().arm();
  fixture.clock().wait_exhausted();
  handle.capture_stop();
  // Without live data the ring's records carry no payload bytes.
  const uint64_t payload = handle.ring()->with_entries([](const auto& entries, const store::RingStatus&) {
    uint64_t sum = 0;
    for (const store::RingEntry& entry : entries) sum += entry.record->payload_bytes();
    return sum;
  });
  // The ring holds records, but with live_data false they carry no payload bytes at all.
  EXPECT_GT(handle.ring()->ring_status().count, 0u);
  EXPECT_EQ(payload, 0u);
}

}  // namespace
}  // namespace zub::capture
