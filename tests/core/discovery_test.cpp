// Board discovery: which devices are boards, the summary and its JSON, choosing by serial,
// opening and the bulk endpoints.
#include "core/discovery.hpp"

#include <gtest/gtest.h>

#include "core/board_test_support.hpp"
#include "support/expect_core_error.hpp"

namespace zub::core {
namespace {

using platform::HostErrorKind;
using sim::SimBoardConfig;
using sim::SimOp;
using test::SimBoardFixture;

// Starts from the simulator's default board and sets only the serial. The summary test below shows
// the defaults: VID 0x16C0, PID 0x05DC, manufacturer "ZUB" and product "Zubra".
SimBoardConfig board(std::optional<std::string> serial) {
  SimBoardConfig config;
  config.serial = std::move(serial);
  return config;
}

// Builds a rule that makes the simulator fail the given host operation with a HostError of this
// kind, message and optional code, instead of performing it.
sim::FaultRule host_fault(SimOp on, HostErrorKind kind, std::string message, std::optional<int32_t> code) {
  sim::FaultRule rule;
  rule.on = on;
  rule.action.kind = sim::FaultActionKind::HostError;
  rule.action.host_kind = kind;
  rule.action.host_message = std::move(message);
  rule.action.host_code = code;
  return rule;
}

// Keeps the order of the input, so the expected vectors below also check that list_boards does not
// reorder the boards.
std::vector<std::string> serials(const std::vector<DeviceSummary>& boards) {
  std::vector<std::string> out;
  for (const auto& b : boards) out.push_back(b.serial);
  return out;
}

// Eight boards go in and three come out: A1, C7 with its unsupported bcdDevice, and the
// serial-less board as "". Boards are dropped for another VID or PID, a product that differs only
// in case, a manufacturer with a trailing space, or a missing product string.
TEST(ListBoards, OnlyCaptureBoardsAreListed) {
  sim::SimConfig config;
  config.boards.push_back(board("A1"));
  auto other_vid = board("B2");
  other_vid.vid = 0x1234;
  config.boards.push_back(other_vid);
  auto other_pid = board("B3");
  other_pid.pid = 0x05DD;
  config.boards.push_back(other_pid);
  auto product_case = board("B4");
  product_case.product = "zubra";
  config.boards.push_back(product_case);
  auto other_maker = board("B5");
  other_maker.manufacturer = "ZUB ";
  config.boards.push_back(other_maker);
  auto no_strings = board("B6");
  no_strings.product.reset();
  config.boards.push_back(no_strings);
  auto old_hardware = board("C7");
  old_hardware.bcd_device = 0x1602;
  config.boards.push_back(old_hardware);
  // A board without a serial is still listed, with an empty serial.
  config.boards.push_back(board(std::nullopt));
  SimBoardFixture sim(config);

  const auto boards = list_boards(sim.host());
  EXPECT_EQ(serials(boards), (std::vector<std::string>{"A1", "C7", ""}));
  // Devices with another VID/PID are never asked for their strings.
  const auto lines = sim.host().log_lines_for_test();
  EXPECT_TRUE(test::log_ops(lines, "strings", "B2").empty());
  EXPECT_TRUE(test::log_ops(lines, "strings", "B3").empty());
  // B4 passes the VID/PID check, so its strings are read exactly once before the product
  // comparison rejects it.
  EXPECT_EQ(test::log_ops(lines, "strings", "B4").size(), 1u);
}

TEST(ListBoards, EnumerationFailureIsMapped) {
  // A sim config that cannot be read fails every device operation, as a missing USB stack would.
  sim::SimOptions options;
  // SimHost cannot load a config from this missing path, and that failure must surface through
  // list_boards as a Usb error naming the path.
  options.config_path = "/nonexistent/zub-sim.json";
  sim::SimHost host(options);
  EXPECT_CORE_ERROR(list_boards(host), base::ErrorKind::Usb, "sim config: cannot read /nonexistent/zub-sim.json");
}

TEST(DeviceSummary, CopiesTheRecordAndNamesTheSpeed) {
  auto config = board("ZUB0009");
  config.bus_id = "3";
  config.address = 17;
  config.port_chain = {2, 4, 1};
  config.speed = platform::UsbSpeed::SuperPlus;
  // 0x1602 makes this board unsupported, which shows up only as "supported": false in the JSON;
  // the board is still listed.
  config.bcd_device = 0x1602;
  SimBoardFixture sim(config);
  const auto boards = list_boards(sim.host());
  ASSERT_EQ(boards.size(), 1u);
  const DeviceSummary& summary = boards[0];
  EXPECT_EQ(summary.manufacturer, "ZUB");
  EXPECT_EQ(summary.product, "Zubra");
  EXPECT_EQ(summary.speed, "super_plus");
  // The JSON prints vid, pid and bcdDevice as four-digit uppercase hex strings, the speed by its
  // name, and the port chain as a number array.
  const nlohmann::json expected = {
      {"address", 17},      {"bcd_device", "0x1602"}, {"bus_id", "3"},        {"manufacturer", "ZUB"},
      {"pid", "0x05DC"},    {"port_chain", {2, 4, 1}}, {"product", "Zubra"}, {"serial", "ZUB0009"},
      {"speed", "super_plus"}, {"supported", false},  {"vid", "0x16C0"},
  };
  EXPECT_EQ(device_summary_json(summary), expected);
  // A default board reports bcdDevice 0x1701 (see OpenBoard below), which is in the 0x17xx range,
  // so it is supported.
  SimBoardFixture supported(board("X"));
  EXPECT_EQ(device_summary_json(list_boards(supported.host())[0])["supported"], true);
}

TEST(SpeedName, CoversEverySpeed) {
  using platform::UsbSpeed;
  EXPECT_EQ(speed_name(UsbSpeed::Low), "low");
  EXPECT_EQ(speed_name(UsbSpeed::Full), "full");
  EXPECT_EQ(speed_name(UsbSpeed::High), "high");
  EXPECT_EQ(speed_name(UsbSpeed::Super), "super");
  EXPECT_EQ(speed_name(UsbSpeed::SuperPlus), "super_plus");
  EXPECT_EQ(speed_name(UsbSpeed::Unknown), "unknown");
}

// When the device reports no manufacturer, the summary falls back to the enumerated record's
// string. A product missing on both sides stays empty instead of failing.
TEST(SummarizeDevice, FallsBackToTheRecordsStrings) {
  auto config = board("S1");
  config.manufacturer.reset();
  SimBoardFixture sim(config);
  auto records = sim.host().enumerate();
  records[0].manufacturer = "from the record";
  const DeviceSummary summary = summarize_device(sim.host(), records[0]);
  EXPECT_EQ(summary.manufacturer, "from the record");
  EXPECT_EQ(summary.product, "");
  EXPECT_EQ(summary.serial, "S1");
}

// Typed text is trimmed of ASCII and Unicode whitespace, then compared with ASCII-only case
// folding, so "ß" never matches "SS". A prefix such as "ab" never matches "ABC".
TEST(FindBoardBySerial, ChoosesByTrimmedSerialIgnoringAsciiCase) {
  sim::SimConfig config;
  config.boards = {board("ABC"), board("zub-7"), board(std::nullopt), board("Straße")};
  SimBoardFixture sim(config);
  struct Case {
    const char* name;
    std::string typed;
    std::string found;
  };
  const Case cases[] = {
      {"spaces and tab", " abc\t", "ABC"},
      {"exact", "ABC", "ABC"},
      {"unicode spaces", "\u3000ZUB-7\u00A0\u2029", "zub-7"},
      {"non-ascii letters compare as bytes", "Straße", "Straße"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_board_by_serial(sim.host(), c.typed).serial, c.found);
  }
  // Not-found messages quote the trimmed text, not the text as typed.
  EXPECT_CORE_ERROR(find_board_by_serial(sim.host(), "STRASSE"), base::ErrorKind::NotFound,
                    "no ZUB device with serial STRASSE");
  EXPECT_CORE_ERROR(find_board_by_serial(sim.host(), " ab "), base::ErrorKind::NotFound, "no ZUB device with serial ab");
  // A board without a serial is never found, not even by an empty-looking text.
  EXPECT_CORE_ERROR(find_board_by_serial(sim.host(), "\u200B"), base::ErrorKind::NotFound,
                    "no ZUB device with serial \u200B");
}

// Serials that are equal under ASCII case folding make the choice ambiguous. This is reported as a
// Usb error quoting the typed text.
TEST(FindBoardBySerial, TwoBoardsWithTheSameSerial) {
  sim::SimConfig config;
  config.boards = {board("abc"), board("ABC")};
  SimBoardFixture sim(config);
  EXPECT_CORE_ERROR(find_board_by_serial(sim.host(), "Abc"), base::ErrorKind::Usb, "more than one ZUB device reports serial Abc");
}

// Text that trims to nothing is a Config error raised before the host is touched. The sim log
// stays empty, so no enumeration happened.
TEST(FindBoardBySerial, EmptySerialIsRefusedWithoutEnumerating) {
  SimBoardFixture sim(board("ZUB0001"));
  EXPECT_CORE_ERROR(find_board_by_serial(sim.host(), " \t\u3000 "), base::ErrorKind::Config,
                    "a device serial number is required (run `list` to see connected devices)");
  EXPECT_TRUE(sim.host().log_lines_for_test().empty());
}

// The bcdDevice check runs on the enumerated record alone. An unsupported board is therefore never
// opened and gets no control transfer in either direction.
TEST(OpenBoard, UnsupportedHardwareIsRefusedBeforeAnyRequest) {
  auto config = board("OLD1");
  config.bcd_device = 0x1602;
  SimBoardFixture sim(config);
  const auto records = sim.host().enumerate();
  EXPECT_CORE_ERROR(open_board(sim.host(), records[0]), base::ErrorKind::Unsupported,
                    "device OLD1 reports bcdDevice 0x1602; only 0x17xx hardware is supported; no device-specific "
                    "requests were sent");
  const auto lines = sim.host().log_lines_for_test();
  EXPECT_TRUE(test::log_ops(lines, "open").empty());
  EXPECT_TRUE(test::log_ops(lines, "ctrl-out").empty());
  EXPECT_TRUE(test::log_ops(lines, "ctrl-in").empty());
}

// Board owns the open device. Claiming happens inside open_board, and the single close is logged
// only when the Board leaves the scope.
TEST(OpenBoard, OpensAndClaimsAndClosesWhenLetGo) {
  SimBoardFixture sim(board("ZUB0001"));
  const auto records = sim.host().enumerate();
  {
    Board opened = open_board(sim.host(), records[0]);
    EXPECT_EQ(opened.summary().serial, "ZUB0001");
    EXPECT_EQ(opened.summary().bcd_device, 0x1701);
    EXPECT_EQ(test::log_ops(sim.host().log_lines_for_test(), "claim").size(), 1u);
    EXPECT_TRUE(test::log_ops(sim.host().log_lines_for_test(), "close").empty());
  }
  EXPECT_EQ(test::log_ops(sim.host().log_lines_for_test(), "close").size(), 1u);
}

TEST(OpenBoard, HostErrorsAreMapped) {
  struct Case {
    const char* name;
    SimOp on;
    HostErrorKind kind;
    std::string message;
    std::optional<int32_t> code;
    base::ErrorKind error_kind;
    const char* expected;
  };
  // Busy keeps the host message behind "device is in use:", and permission problems keep it behind
  // "permission denied:" plus a setup hint. Disconnected replaces the message entirely. Any code
  // is appended as " (error N)".
  const Case cases[] = {
      {"claimed elsewhere", SimOp::Claim, HostErrorKind::Busy, "interface is already claimed", 170,
       base::ErrorKind::Busy, "device is in use: interface is already claimed (error 170)"},
      {"busy without code", SimOp::Open, HostErrorKind::Busy, "interface is already claimed", std::nullopt,
       base::ErrorKind::Busy, "device is in use: interface is already claimed"},
      {"no rights", SimOp::Open, HostErrorKind::PermissionDenied, "cannot open the device 1-1/5", 13,
       base::ErrorKind::Usb,
       "permission denied: cannot open the device 1-1/5 (error 13) (on Linux install the udev rule; on Windows bind "
       "WinUSB)"},
      {"gone", SimOp::Open, HostErrorKind::Disconnected, "no such device", std::nullopt, base::ErrorKind::Usb,
       "device disconnected"},
      {"other", SimOp::Claim, HostErrorKind::Other, "failed to open device", 5, base::ErrorKind::Usb,
       "failed to open device (error 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimBoardFixture sim(board("ZUB0001"), {host_fault(c.on, c.kind, c.message, c.code)});
    const auto records = sim.host().enumerate();
    EXPECT_CORE_ERROR(open_board(sim.host(), records[0]), c.error_kind, c.expected);
    // A failed claim closes the device again.
    if (c.on == SimOp::Claim) {
      EXPECT_EQ(test::log_ops(sim.host().log_lines_for_test(), "close").size(), 1u);
    }
  }
}

TEST(OpenBoard, StaleRecordIsADisconnect) {
  SimBoardFixture sim(board("ZUB0001"));
  auto records = sim.host().enumerate();
  // Changing the handle key makes the record point at no device the simulator has. open_board
  // reports this as a disconnect, not as not found.
  records[0].handle_key = "sim:0:7";
  EXPECT_CORE_ERROR(open_board(sim.host(), records[0]), base::ErrorKind::Usb, "device disconnected");
}

TEST(OpenEndpoints, OpensBothBulkEndpoints) {
  SimBoardFixture sim(board("ZUB0001"));
  Board& opened = sim.open();
  BulkEndpoints endpoints = open_endpoints(opened);
  ASSERT_TRUE(endpoints.in && endpoints.out);
  // 0x81 is the IN endpoint and 0x01 the OUT endpoint; in USB the top bit of the endpoint address
  // marks the IN direction.
  EXPECT_EQ(endpoints.in->endpoint(), 0x81);
  EXPECT_EQ(endpoints.out->endpoint(), 0x01);
}

TEST(OpenEndpoints, MissingOrWrongEndpointsFail) {
  struct Case {
    const char* name;
    std::vector<sim::SimEndpoint> endpoints;
    base::ErrorKind kind;
    const char* message;
  };
  // A missing endpoint in either direction maps to NotFound through the host's error text. An
  // endpoint of the wrong transfer type is a Usb error.
  const Case cases[] = {
      {"no OUT endpoint", {{0x81, sim::EndpointType::Bulk}}, base::ErrorKind::NotFound,
       "device not found: specified endpoint does not exist on this interface"},
      {"no IN endpoint", {{0x01, sim::EndpointType::Bulk}}, base::ErrorKind::NotFound,
       "device not found: specified endpoint does not exist on this interface"},
      {"interrupt IN", {{0x81, sim::EndpointType::Interrupt}, {0x01, sim::EndpointType::Bulk}}, base::ErrorKind::Usb,
       "incorrect endpoint type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = board("ZUB0001");
    config.endpoints = c.endpoints;
    SimBoardFixture sim(config);
    EXPECT_CORE_ERROR(open_endpoints(sim.open()), c.kind, c.message);
  }
}

TEST(OpenEndpoints, EndpointsKeepTheInterfaceClaimedAfterTheBoardIsGone) {
  SimBoardFixture sim(board("ZUB0001"));
  auto records = sim.host().enumerate();
  // The Board lives on the heap only so it can be destroyed while the endpoints still exist.
  auto opened = std::make_unique<Board>(open_board(sim.host(), records[0]));
  BulkEndpoints endpoints = open_endpoints(*opened);
  opened.reset();
  // The endpoints keep the claim and the device alive on their own. Nothing closes when the Board
  // goes, and the one close comes when the endpoints are replaced by an empty set.
  EXPECT_TRUE(test::log_ops(sim.host().log_lines_for_test(), "close").empty());
  endpoints = {};
  EXPECT_EQ(test::log_ops(sim.host().log_lines_for_test(), "close").size(), 1u);
}

}  // namespace
}  // namespace zub::core
