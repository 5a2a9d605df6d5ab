// Board selection and image readiness on simulated boards: which serial is chosen, when a
// board is opened or left alone, when the capture image is loaded, and the exact errors.
#include "capture/board_selection.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/engine_test_support.hpp"
#include "core/board_test_support.hpp"
#include "core/identity.hpp"
#include "sim/sim_config.hpp"
#include "support/expect_core_error.hpp"

namespace zub::capture {
namespace {

using base::ErrorKind;
using test::EngineFixture;
using zub::test::log_ops;
using zub::test::sim_board;

// `std::nullopt` gives a board that reports no serial at all.
sim::SimBoardConfig board_with(std::optional<std::string> serial) {
  sim::SimBoardConfig board = sim_board("");
  board.serial = std::move(serial);
  return board;
}

// Boards get increasing addresses from 5, so each simulated board sits at its own address. The
// optional faults apply to the whole simulation.
sim::SimConfig boards(std::vector<std::optional<std::string>> serials, std::vector<sim::FaultRule> faults = {}) {
  sim::SimConfig config;
  uint8_t address = 5;
  for (auto& serial : serials) {
    config.boards.push_back(board_with(std::move(serial)));
    config.boards.back().address = address++;
  }
  config.faults = std::move(faults);
  return config;
}

// A request that trims to blank counts as none. A single board is chosen whatever its serial, even
// an absent one, which becomes the empty serial. With several boards, the remembered serial picks
// one. A non-blank request wins over the remembered serial and comes back trimmed but with its
// case kept.
TEST(ResolveSerial, ChoosesTheRequestedTheOnlyOrTheRememberedBoard) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> serials;
    std::optional<std::string> last_serial;
    std::optional<std::string> requested;
    std::string expected;
  };
  const Case cases[] = {
      {"the only board", {"ZUB0001"}, std::nullopt, std::nullopt, "ZUB0001"},
      {"blank request is none", {"ZUB0001"}, std::nullopt, " \t ", "ZUB0001"},
      {"the only board has no serial", {std::nullopt}, std::nullopt, std::nullopt, ""},
      {"remembered among two", {"ZUB0001", "ZUB0002"}, "ZUB0002", std::nullopt, "ZUB0002"},
      {"requested, trimmed", {"ZUB0001", "ZUB0002"}, std::nullopt, " ZUB0002\n", "ZUB0002"},
      {"requested in another case is kept as typed", {"ZUB0001", "ZUB0002"}, "ZUB0001", "zub0002", "zub0002"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture fixture(boards(c.serials));
    config::CaptureConfig config;
    config.last_serial = c.last_serial;
    config::ConfigStore store(config);
    // The view points into `c.requested`, which lives in the table for the whole call.
    std::optional<std::string_view> requested;
    if (c.requested) requested = *c.requested;
    EXPECT_EQ(resolve_serial(fixture.sim(), store, requested), c.expected);
  }
}

// The remembered serial must match exactly: "zub0002" does not pick ZUB0002. A request matches
// regardless of case, so "Zub0001" finds both ZUB0001 and zub0001 and fails as ambiguous, not as
// not found.
TEST(ResolveSerial, ExactErrors) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> serials;
    std::optional<std::string> last_serial;
    std::optional<std::string> requested;
    ErrorKind kind;
    std::string message;
  };
  // Each connected board is listed as its serial followed by its product in brackets.
  const std::string two = "2 devices are connected; pass --serial <sn>: ZUB0001 [Zubra], ZUB0002 [Zubra]";
  const Case cases[] = {
      {"no board", {}, std::nullopt, std::nullopt, ErrorKind::NotFound,
       "no ZUB device found (VID:PID 16C0:05DC, manufacturer ZUB, product Zubra)"},
      {"two and nothing remembered", {"ZUB0001", "ZUB0002"}, std::nullopt, std::nullopt, ErrorKind::Config, two},
      {"remembered board gone", {"ZUB0001", "ZUB0002"}, "ZUB0003", std::nullopt, ErrorKind::Config, two},
      {"remembered in another case", {"ZUB0001", "ZUB0002"}, "zub0002", std::nullopt, ErrorKind::Config, two},
      {"three", {"A", "B", "C"}, std::nullopt, "  ", ErrorKind::Config,
       "3 devices are connected; pass --serial <sn>: A [Zubra], B [Zubra], C [Zubra]"},
      {"requested not connected", {"ZUB0001"}, std::nullopt, "ZUB0009", ErrorKind::NotFound,
       "no ZUB device with serial ZUB0009"},
      {"requested twice connected", {"ZUB0001", "zub0001"}, std::nullopt, "Zub0001", ErrorKind::Usb,
       "more than one ZUB device reports serial Zub0001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture fixture(boards(c.serials));
    config::CaptureConfig config;
    config.last_serial = c.last_serial;
    config::ConfigStore store(config);
    std::optional<std::string_view> requested;
    if (c.requested) requested = *c.requested;
    EXPECT_CORE_ERROR(resolve_serial(fixture.sim(), store, requested), c.kind, c.message);
  }
}

// Opening fills `board`, `device`, `identity` and `app1_version`, and clears the stale
// `hardware_error` and `last_counters`. A second call with the same serial produces no simulator
// traffic.
TEST(EnsureDeviceOpen, OpensOnceAndKeepsTheBoardOpen) {
  EngineFixture fixture;
  CaptureEngine engine = fixture.engine_here();
  engine.hardware_error = "usb error: device disconnected";
  engine.last_counters = HardwareCounters{};

  ensure_device_open(engine, "ZUB0001");
  ASSERT_TRUE(engine.board.has_value());
  EXPECT_EQ(engine.board->summary().serial, "ZUB0001");
  ASSERT_TRUE(engine.device.has_value());
  EXPECT_EQ(*engine.device, engine.board->summary());
  EXPECT_TRUE(engine.identity.has_value());
  EXPECT_EQ(engine.app1_version, std::optional<core::FirmwareVersion>(core::kBuiltInFirmwareVersion));
  EXPECT_FALSE(engine.hardware_error.has_value());
  EXPECT_FALSE(engine.last_counters.has_value());

  const size_t before = fixture.log_size();
  ensure_device_open(engine, "ZUB0001");
  EXPECT_EQ(fixture.log_size(), before) << "the open board is kept without any traffic";
}

// Selection matches "zub0001" to ZUB0001 regardless of case. The check for an already open board
// compares the stored serial byte for byte, so the second call opens again.
TEST(EnsureDeviceOpen, ASerialInAnotherCaseOpensButIsNoExactMatchAfterwards) {
  EngineFixture fixture;
  CaptureEngine engine = fixture.engine_here();
  ensure_device_open(engine, "zub0001");
  ASSERT_TRUE(engine.board.has_value());
  EXPECT_EQ(engine.device->serial, "ZUB0001");
  const size_t before = fixture.log_size();
  ensure_device_open(engine, "zub0001");
  EXPECT_EQ(log_ops(fixture.log_since(before), "open").size(), 1u) << "compared byte for byte, so opened again";
}

// With `bcd_device` at 0x1600, the board's summary is recorded in `device` and the old error is
// cleared. No open or control transfer is ever made, and selecting the board again sends nothing
// either.
TEST(EnsureDeviceOpen, UnsupportedHardwareIsRecordedAndNeverOpened) {
  sim::SimConfig config = boards({"OLD0001"});
  config.boards[0].bcd_device = 0x1600;
  EngineFixture fixture(config);
  CaptureEngine engine = fixture.engine_here();
  engine.hardware_error = "usb error: device disconnected";

  ensure_device_open(engine, "OLD0001");
  EXPECT_FALSE(engine.board.has_value());
  ASSERT_TRUE(engine.device.has_value());
  EXPECT_EQ(engine.device->bcd_device, 0x1600);
  EXPECT_EQ(engine.device->serial, "OLD0001");
  EXPECT_FALSE(engine.hardware_error.has_value());
  const auto log = fixture.log_since(0);
  EXPECT_TRUE(log_ops(log, "open").empty());
  EXPECT_TRUE(log_ops(log, "ctrl-in").empty());
  EXPECT_TRUE(log_ops(log, "ctrl-out").empty());

  const size_t before = fixture.log_size();
  ensure_device_open(engine, "OLD0001");
  EXPECT_EQ(fixture.log_size(), before) << "selecting it again sends nothing";
}

TEST(EnsureDeviceOpen, ABoardWhoseIdentityFailedIsOpenedAgain) {
  // Every register read fails: the board opens with an unknown identity.
  EngineFixture fixture(
      boards({"ZUB0001"}, {zub::test::fault(sim::SimOp::CtrlIn, uint8_t{0x7C},
                                            zub::test::action(sim::FaultActionKind::Stall))}));
  // A board whose identity is unknown is not kept as ready, so the next call opens it again.
  CaptureEngine engine = fixture.engine_here();
  ensure_device_open(engine, "ZUB0001");
  ASSERT_TRUE(engine.board.has_value());
  EXPECT_FALSE(engine.identity.has_value());
  EXPECT_TRUE(engine.app1_version.has_value()) << "the firmware query is no register read";

  const size_t before = fixture.log_size();
  ensure_device_open(engine, "ZUB0001");
  EXPECT_EQ(log_ops(fixture.log_since(before), "open").size(), 1u);
  EXPECT_TRUE(engine.board.has_value());
}

// A failed selection clears all four fields, so no half-selected board remains.
TEST(EnsureDeviceOpen, AFailedSelectionLeavesNothingSelected) {
  EngineFixture fixture(boards({"ZUB0001", std::nullopt}));
  CaptureEngine engine = fixture.engine_here();
  ensure_device_open(engine, "ZUB0001");
  ASSERT_TRUE(engine.board.has_value());

  EXPECT_CORE_ERROR(ensure_device_open(engine, "ZUB0009"), ErrorKind::NotFound, "no ZUB device with serial ZUB0009");
  EXPECT_FALSE(engine.board.has_value());
  EXPECT_FALSE(engine.device.has_value());
  EXPECT_FALSE(engine.identity.has_value());
  EXPECT_FALSE(engine.app1_version.has_value());

  // A board without a serial resolves to the empty serial, which cannot be opened.
  EXPECT_CORE_ERROR(ensure_device_open(engine, ""), ErrorKind::Config,
                    "a device serial number is required (run `list` to see connected devices)");
}

// The capture identity with one thing changed.
core::HardwareIdentity capture_identity(void (*change)(core::HardwareIdentity&) = nullptr) {
  // These values pass `check_identity` unchanged, as the first check below shows. Each case alters
  // only what its `change` sets.
  core::HardwareIdentity id;
  id.scratch_ok = true;
  id.board_id = 0x55;
  id.logic_version = 0x12;
  id.magic = 0xA5;
  id.win_id = {0x5A, 0xA5};
  id.win_version = 0x01;
  id.module_id = {0x43, 0x02};
  // The change runs after the defaults, so it overrides only the fields it touches.
  if (change) change(id);
  return id;
}

// The checks run in order: board id and magic, then the window, then the scratch test, then the
// image. A bad magic with a bad window reports the identity failure, not the window one. For a
// capture image, the second byte of `module_id` is the reported version, 3 or 1 against the
// supported 2.
TEST(CheckIdentity, NamesWhatIsWrongInOrder) {
  struct Case {
    const char* name;
    void (*change)(core::HardwareIdentity&);
    ErrorKind kind;
    const char* message;  // "{}" stands for the identity text
  };
  const Case cases[] = {
      {"board id", [](core::HardwareIdentity& id) { id.board_id = 0x54; }, ErrorKind::Protocol,
       "hardware identity check failed ({}); reconnect the board and try again"},
      {"magic, window wrong too",
       [](core::HardwareIdentity& id) {
         id.magic = 0x00;
         id.win_id = {0, 0};
       },
       ErrorKind::Protocol, "hardware identity check failed ({}); reconnect the board and try again"},
      {"window", [](core::HardwareIdentity& id) { id.win_id = {0x5A, 0x00}; }, ErrorKind::Protocol,
       "hardware window interface did not respond ({}); reconnect the board and try again"},
      {"scratch", [](core::HardwareIdentity& id) { id.scratch_ok = false; }, ErrorKind::Protocol,
       "hardware window scratch test failed"},
      {"newer image", [](core::HardwareIdentity& id) { id.module_id = {0x43, 0x03}; }, ErrorKind::Version,
       "capture hardware image version 3 is newer than this software supports (2); upgrade the software"},
      {"older image", [](core::HardwareIdentity& id) { id.module_id = {0x43, 0x01}; }, ErrorKind::Version,
       "capture hardware image version 1 is older than the required 2; update the board image"},
      {"device image", [](core::HardwareIdentity& id) { id.module_id = {0x44, 0x4D}; }, ErrorKind::Version,
       "a different hardware image is loaded; start capture to load the bundled capture image automatically"},
      {"unknown image", [](core::HardwareIdentity& id) { id.module_id = {0x00, 0x00}; }, ErrorKind::Version,
       "unknown hardware image ({}); start capture to load the bundled capture image automatically"},
  };
  EXPECT_NO_THROW(check_identity(capture_identity()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::HardwareIdentity id = capture_identity(c.change);
    std::string message = c.message;
    // Only the first "{}" is replaced, with the text of the changed identity.
    if (const size_t at = message.find("{}"); at != std::string::npos) message.replace(at, 2, core::identity_text(id));
    EXPECT_CORE_ERROR(check_identity(id), c.kind, message);
  }
}

}  // namespace
}  // namespace zub::capture
