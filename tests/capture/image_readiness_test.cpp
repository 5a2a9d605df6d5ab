// Making sure the capture image runs: no load when it already does, a load for anything
// else, the version refusals, and the load's failures on a test clock.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "capture/board_selection.hpp"
#include "core/board_test_support.hpp"
#include "core/identity.hpp"
#include "core/image_store.hpp"
#include "sim/sim_config.hpp"
#include "support/expect_core_error.hpp"

namespace zub::capture {
namespace {

using base::ErrorKind;
using zub::test::SimBoardFixture;

// Builds a fixture for serial ZUB0001 and applies tune to its config. tune is called without a
// check, so callers pass a callable even when it changes nothing.
SimBoardFixture board_running(const std::function<void(sim::SimBoardConfig&)>& tune) {
  sim::SimBoardConfig config = zub::test::sim_board("ZUB0001");
  tune(config);
  return SimBoardFixture(config);
}

// A load shows up as bulk-out transfers, and only a running capture image avoids one. Every case
// still ends with a capture identity that check_identity accepts.
TEST(EnsureCaptureImage, LoadsOnlyWhenTheSupportedCaptureImageIsNotRunning) {
  struct Case {
    const char* name;
    std::function<void(sim::SimBoardConfig&)> tune;
    bool loads;
  };
  const Case cases[] = {
      {"nothing loaded", [](sim::SimBoardConfig& b) { b.logic = sim::LogicKind::None; }, true},
      {"device image", [](sim::SimBoardConfig& b) { b.logic = sim::LogicKind::Device; }, true},
      {"capture image", [](sim::SimBoardConfig& b) { b.logic = sim::LogicKind::Capture; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimBoardFixture sim = board_running(c.tune);
    core::Board& board = sim.open();
    const core::HardwareIdentity id = ensure_capture_image(board);
    EXPECT_TRUE(core::is_capture_identity(id)) << core::identity_text(id);
    EXPECT_EQ(sim.count("bulk-out") > 0, c.loads);
    EXPECT_NO_THROW(check_identity(id));
  }
}

TEST(EnsureCaptureImage, ACaptureImageOfAnotherVersionIsRefusedWithoutALoad) {
  struct Case {
    uint8_t version;
    const char* message;
  };
  // Version 2 is the supported one. A capture image of version 3 or 1 raises a Version error
  // before any download, so there are no bulk-out transfers and no 0x73 request.
  const Case cases[] = {
      {3, "the board capture hardware image is version 3, newer than this software supports (2); update the "
          "software"},
      {1, "the board capture hardware image is version 1, older than the supported 2; update the board image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    SimBoardFixture sim = board_running([&](sim::SimBoardConfig& b) {
      b.logic = sim::LogicKind::Capture;
      b.capture_version = c.version;
    });
    core::Board& board = sim.open();
    EXPECT_CORE_ERROR(ensure_capture_image(board), ErrorKind::Version, c.message);
    EXPECT_EQ(sim.count("bulk-out"), 0u);
    EXPECT_EQ(sim.count("ctrl-out", "req=0x73"), 0u) << "no download announced";
  }
}

// The capture image is running but its scratch test fails, so a load follows. After the load the
// identity still fails the scratch test, and the 2000 ms wait ends in a Protocol error whose text
// carries the last identity seen.
TEST(EnsureCaptureImage, AFailedScratchTestLoadsTheImageAgain) {
  SimBoardFixture sim = board_running([](sim::SimBoardConfig& b) {
    b.logic = sim::LogicKind::Capture;
    b.scratch_broken = true;
  });
  core::Board& board = sim.open();
  // This board's scratch byte stays broken, so the loaded image does not answer either.
  EXPECT_CORE_ERROR(ensure_capture_image(board), ErrorKind::Protocol,
                    "could not prepare the capture hardware image: protocol error: hardware did not present the "
                    "capture identity within 2000 ms (last identity: board=0x55 logic=0x12 magic=0xA5 "
                    "win=5AA5/0x01 module=4302/0x00 scratch=fail)");
  EXPECT_GT(sim.count("bulk-out"), 0u);
}

// Load failures become Protocol errors whose message starts with the capture-image prefix,
// followed by the original error's kind name and text.
TEST(EnsureCaptureImage, LoadFailuresAreWrappedWithTheirDisplayText) {
  {
    SCOPED_TRACE("configuration never completes");
    SimBoardFixture sim = board_running([](sim::SimBoardConfig& b) { b.config = "never"; });
    core::Board& board = sim.open();
    // A try block is used because only the start of this message is fixed.
    try {
      ensure_capture_image(board);
      ADD_FAILURE() << "nothing thrown";
    } catch (const base::CoreError& error) {
      EXPECT_EQ(error.kind(), ErrorKind::Protocol);
      EXPECT_TRUE(error.message().starts_with("could not prepare the capture hardware image: timeout: "))
          << error.message();
    }
    // Configuration that never completes waits at least 10 s, and that time passes on the test
    // clock.
    EXPECT_GE(sim.clock().elapsed(), std::chrono::seconds(10)) << "the wait ran on the test clock";
  }
  {
    SCOPED_TRACE("empty image");
    SimBoardFixture sim = board_running([](sim::SimBoardConfig&) {});
    core::Board& board = sim.open();
    // The second argument supplies the image. An empty buffer fails as a config error, which is
    // then wrapped like any other load failure.
    EXPECT_CORE_ERROR(ensure_capture_image(board, [] { return core::ImageBuffer{}; }), ErrorKind::Protocol,
                      "could not prepare the capture hardware image: config error: empty image");
  }
}

// An error thrown by the image source keeps its Asset kind and message unwrapped. No bulk-out
// transfer happens, so the image is fetched before any download begins.
TEST(EnsureCaptureImage, AnImageStoreErrorIsPassedOnUnchanged) {
  SimBoardFixture sim = board_running([](sim::SimBoardConfig&) {});
  core::Board& board = sim.open();
  EXPECT_CORE_ERROR(ensure_capture_image(board,
                                         []() -> core::ImageBuffer {
                                           throw base::CoreError(ErrorKind::Asset, "capture image: decryption failed");
                                         }),
                    ErrorKind::Asset, "capture image: decryption failed");
  EXPECT_EQ(sim.count("bulk-out"), 0u);
}

}  // namespace
}  // namespace zub::capture
