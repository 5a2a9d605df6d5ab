// Reading the simulator's configuration: defaults, every member, and clear errors.
#include "sim/sim_config.hpp"

#include <gtest/gtest.h>

#include "support/expect_core_error.hpp"

namespace zub::sim {
namespace {

using base::ErrorKind;

// default_sim_config gives exactly one board with these identity fields and no fault rules.
TEST(SimConfig, DefaultIsOneSupportedBoard) {
  const SimConfig config = default_sim_config();
  ASSERT_EQ(config.boards.size(), 1u);
  const SimBoardConfig& board = config.boards[0];
  EXPECT_EQ(board.serial, "ZUB0001");
  EXPECT_EQ(board.vid, 0x16C0);
  EXPECT_EQ(board.pid, 0x05DC);
  EXPECT_EQ(board.bcd_device, 0x1701);
  EXPECT_EQ(board.manufacturer, "ZUB");
  EXPECT_EQ(board.product, "Zubra");
  EXPECT_EQ(board.speed, platform::UsbSpeed::High);
  EXPECT_EQ(board.app1_version, 0x1A1124EAu);
  EXPECT_EQ(board.logic, LogicKind::Device) << "a board fresh from its flash presents the device image";
  EXPECT_TRUE(config.faults.empty());
  // An empty document is the default too.
  EXPECT_EQ(parse_sim_config("{}").boards.size(), 1u);
}

TEST(SimConfig, ReadsBoardsAndFaults) {
  // A single document sets each board and fault member. The second board sets serial and
  // manufacturer to null and logic to none.
  const SimConfig config = parse_sim_config(R"({
    "boards": [
      {"serial": "A1", "bcd_device": "0x1602", "speed": "full", "port_chain": [1, "0x04"], "address": 9,
       "logic": "capture", "capture_version": 3, "scratch_broken": true, "app2_valid": true,
       "app2_version": "0x1A1124EA", "probe_rate_mbps": 12.5, "reboot": {"delay_ms": 10, "return": "never"},
       "endpoints": ["0x81", {"address": 1, "type": "interrupt"}]},
      {"serial": null, "manufacturer": null, "logic": "none"}
    ],
    "faults": [
      {"on": "ctrl-in", "request": "0x7C", "action": "echo:1=0x81", "skip": 2, "count": 1},
      {"on": "ctrl-out", "serial": "A1", "value": 1, "index": 0, "action": "other:31", "count": null},
      {"on": "ctrl-in", "action": "short:3"},
      {"on": "open", "host_error": {"kind": "busy", "message": "in use", "code": 170}},
      {"on": "strings"},
      {"on": "bulk-in", "skip": 40, "count": 1, "action": "fault-then-disconnect"}
    ]
  })");
  ASSERT_EQ(config.boards.size(), 2u);
  const SimBoardConfig& a = config.boards[0];
  EXPECT_EQ(a.bcd_device, 0x1602);
  EXPECT_EQ(a.speed, platform::UsbSpeed::Full);
  // Numeric members take either a JSON number or a "0x..." string, and the two forms may mix in
  // one array: [1, "0x04"] reads as {1, 4}.
  EXPECT_EQ(a.port_chain, (std::vector<uint8_t>{1, 4}));
  EXPECT_EQ(a.address, 9);
  EXPECT_EQ(a.logic, LogicKind::Capture);
  EXPECT_EQ(a.capture_version, 3);
  EXPECT_TRUE(a.scratch_broken);
  EXPECT_TRUE(a.app2_valid);
  EXPECT_EQ(a.app2_version, 0x1A1124EAu);
  EXPECT_DOUBLE_EQ(a.probe_rate_mbps, 12.5);
  EXPECT_EQ(a.reboot.delay_ms, 10u);
  // The JSON key return is read into return_mode, kept as the given string.
  EXPECT_EQ(a.reboot.return_mode, "never");
  // An endpoint may be a bare address string, here 0x81, or an object with address and type.
  ASSERT_EQ(a.endpoints.size(), 2u);
  EXPECT_EQ(a.endpoints[1].address, 0x01);
  EXPECT_EQ(a.endpoints[1].type, EndpointType::Interrupt);
  // An explicit null leaves the optional empty. Leaving serial out entirely is an error instead,
  // as the error cases show.
  EXPECT_FALSE(config.boards[1].serial.has_value());
  EXPECT_FALSE(config.boards[1].manufacturer.has_value());
  EXPECT_EQ(config.boards[1].logic, LogicKind::None) << "the unconfigured board, as a knob";

  ASSERT_EQ(config.faults.size(), 6u);
  const FaultRule& echo = config.faults[0];
  EXPECT_EQ(echo.on, SimOp::CtrlIn);
  EXPECT_EQ(echo.request, 0x7C);
  EXPECT_EQ(echo.action.kind, FaultActionKind::Echo);
  // The action string splits into parts: echo:1=0x81 gives number 1 and echo_byte 0x81, and
  // other:31 gives number 31.
  EXPECT_EQ(echo.action.number, 1u);
  EXPECT_EQ(echo.action.echo_byte, 0x81);
  EXPECT_EQ(echo.skip, 2u);
  EXPECT_EQ(echo.count, 1u);
  EXPECT_EQ(config.faults[1].serial, "A1");
  EXPECT_EQ(config.faults[1].action.kind, FaultActionKind::Other);
  EXPECT_EQ(config.faults[1].action.number, 31u);
  // A count of null leaves count empty rather than zero.
  EXPECT_FALSE(config.faults[1].count.has_value());
  EXPECT_EQ(config.faults[2].action.kind, FaultActionKind::Short);
  // The open rule carries a host_error object instead of an action. busy maps to
  // HostErrorKind::Busy, and code 170 is kept as host_code.
  EXPECT_EQ(config.faults[3].action.host_kind, platform::HostErrorKind::Busy);
  EXPECT_EQ(config.faults[3].action.host_code, 170);
  // The strings rule parses with only an on key, whereas a ctrl-out rule without an action is
  // rejected.
  EXPECT_EQ(config.faults[4].on, SimOp::Strings);
  // fault-then-disconnect is accepted here because the rule is on bulk-in. On bulk-out it is an
  // error.
  EXPECT_EQ(config.faults[5].action.kind, FaultActionKind::FaultThenDisconnect);
}

TEST(SimConfig, ReadsTheStreamAndProbeKnobs) {
  const SimConfig config = parse_sim_config(R"({"boards": [
      {"serial": "A", "stream": {"rate": 2.5, "seed": 9, "cuts": "full", "junk_rate": 100, "fifo_bytes": "0x10000",
                                 "io_toggle_ms": 3, "short_after_us": 200, "disconnect_after_ms": 500,
                                 "stall_after_ms": 700},
       "probe": {"extra_bytes": 1, "drops": 2, "seq_skew": 3, "failed_completions": 4, "start_counters": "0xFFFFFF00"}},
      {"serial": "B", "stream": {"rate": "max"}}]})");
  const SimStreamConfig& stream = config.boards[0].stream;
  EXPECT_DOUBLE_EQ(stream.rate_mbps, 2.5);
  // rate 2.5 sets rate_mbps and leaves max_rate false, while board B's rate "max" sets max_rate.
  EXPECT_FALSE(stream.max_rate);
  EXPECT_EQ(stream.seed, 9u);
  // cuts "full" turns random_cuts off. The only other accepted value is random.
  EXPECT_FALSE(stream.random_cuts);
  EXPECT_EQ(stream.junk_rate, 100u);
  // A hex string is accepted inside the stream object too.
  EXPECT_EQ(stream.fifo_bytes, 0x10000u);
  EXPECT_EQ(stream.io_toggle_ms, 3u);
  EXPECT_EQ(stream.short_after_us, 200u);
  EXPECT_EQ(stream.disconnect_after_ms, 500u);
  EXPECT_EQ(stream.stall_after_ms, 700u);
  const SimProbeConfig& probe = config.boards[0].probe;
  EXPECT_EQ(probe.extra_bytes, 1u);
  EXPECT_EQ(probe.drops, 2u);
  EXPECT_EQ(probe.seq_skew, 3u);
  EXPECT_EQ(probe.failed_completions, 4u);
  // start_counters is optional, and a hex string fills it.
  EXPECT_EQ(probe.start_counters, 0xFFFFFF00u);
  EXPECT_TRUE(config.boards[1].stream.max_rate);
  // Defaults: a few MB/s of high-speed traffic, cut anywhere, no faults.
  const SimStreamConfig defaults;
  EXPECT_DOUBLE_EQ(defaults.rate_mbps, 4);
  EXPECT_TRUE(defaults.random_cuts);
  EXPECT_FALSE(defaults.disconnect_after_ms.has_value());
  EXPECT_FALSE(defaults.short_after_us.has_value()) << "reads end only when full or drained";
}

// Every message starts with "sim config: ", then the path of the offending member, such as
// boards[0].stream.rate or faults[0].action, then the problem. Rule-level problems name just
// faults[0].
TEST(SimConfig, ErrorsNameTheMember) {
  struct Case {
    const char* name;
    const char* text;
    const char* message;
  };
  // A float, a negative number and a decimal string share one message. Only a string starting 0x
  // with bad digits gets the hexadecimal message, and 256 exceeds the 255 limit on address. hang
  // and fault-then-disconnect are rejected on any op but bulk-in.
  const Case cases[] = {
      {"not an object", "[]", "sim config: the document: expected an object"},
      {"unknown top-level key", R"({"board": []})", "sim config: the document: unknown key `board`"},
      {"boards not an array", R"({"boards": {}})", "sim config: boards: expected an array"},
      {"missing serial", R"({"boards": [{}]})", "sim config: boards[0]: missing key `serial` (null for a board without one)"},
      {"unknown board key", R"({"boards": [{"serial": "A", "colour": 1}]})", "sim config: boards[0]: unknown key `colour`"},
      {"bcd as a float", R"({"boards": [{"serial": "A", "bcd_device": 1.5}]})",
       "sim config: boards[0].bcd_device: expected a number or a \"0x...\" string"},
      {"negative address", R"({"boards": [{"serial": "A", "address": -1}]})",
       "sim config: boards[0].address: expected a number or a \"0x...\" string"},
      {"decimal string", R"({"boards": [{"serial": "A", "vid": "5824"}]})",
       "sim config: boards[0].vid: expected a number or a \"0x...\" string"},
      {"bad hex", R"({"boards": [{"serial": "A", "vid": "0x16G0"}]})",
       "sim config: boards[0].vid: `0x16G0` is not a hexadecimal number"},
      {"too large", R"({"boards": [{"serial": "A", "address": 256}]})", "sim config: boards[0].address: 256 is larger than 255"},
      {"serial a number", R"({"boards": [{"serial": 7}]})", "sim config: boards[0].serial: expected a string"},
      {"unknown logic", R"({"boards": [{"serial": "A", "logic": "dm"}]})",
       "sim config: boards[0].logic: unknown value `dm` (use none, device, capture)"},
      {"unknown speed", R"({"boards": [{"serial": "A", "speed": "fast"}]})",
       "sim config: boards[0].speed: unknown value `fast` (use low, full, high, super, super_plus, unknown)"},
      {"unknown action", R"({"faults": [{"on": "ctrl-in", "action": "explode"}]})",
       "sim config: faults[0].action: unknown action `explode` (use stall, timeout, disconnect, fault, invalid, other:N, "
       "short:N, echo:I=0xBB, hang or fault-then-disconnect)"},
      {"hang on a control request", R"({"faults": [{"on": "ctrl-in", "action": "hang"}]})",
       "sim config: faults[0]: `hang` is only for bulk-in rules"},
      {"fault-then-disconnect on a bulk write",
       R"({"faults": [{"on": "bulk-out", "action": "fault-then-disconnect"}]})",
       "sim config: faults[0]: `fault-then-disconnect` is only for bulk-in rules"},
      {"malformed short", R"({"faults": [{"on": "ctrl-in", "action": "short:x"}]})",
       "sim config: faults[0].action: malformed action `short:x`"},
      {"malformed echo", R"({"faults": [{"on": "ctrl-in", "action": "echo:1"}]})",
       "sim config: faults[0].action: malformed action `echo:1`"},
      {"missing action", R"({"faults": [{"on": "ctrl-out"}]})", "sim config: faults[0]: missing key `action`"},
      {"open without host_error", R"({"faults": [{"on": "open", "action": "stall"}]})",
       "sim config: faults[0]: `open` rules need `host_error`"},
      {"unknown op", R"({"faults": [{"on": "bulk", "action": "stall"}]})",
       "sim config: faults[0].on: unknown value `bulk` (use ctrl-in, ctrl-out, bulk-out, bulk-in, strings, open, claim)"},
      {"stream rate zero", R"({"boards": [{"serial": "A", "stream": {"rate": 0}}]})",
       "sim config: boards[0].stream.rate: expected a positive number or \"max\""},
      {"unknown stream key", R"({"boards": [{"serial": "A", "stream": {"speed": 1}}]})",
       "sim config: boards[0].stream: unknown key `speed`"},
      {"unknown cuts", R"({"boards": [{"serial": "A", "stream": {"cuts": "some"}}]})",
       "sim config: boards[0].stream.cuts: unknown value `some` (use random, full)"},
      {"probe not an object", R"({"boards": [{"serial": "A", "probe": 3}]})",
       "sim config: boards[0].probe: expected an object"},
      {"repeated key", R"({"boards": [], "boards": []})", nullptr},
      {"not JSON", "{", nullptr},
  };
  // Cases with a message must match it exactly, with kind Config. Cases with a null message check
  // only the kind and the prefix, since their text is not pinned down beyond that.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.message) {
      EXPECT_CORE_ERROR(parse_sim_config(c.text), ErrorKind::Config, c.message);
    } else {
      try {
        parse_sim_config(c.text);
        // ADD_FAILURE is non-fatal, so the remaining cases still run. An exception of a type other
        // than CoreError propagates and ends the test.
        ADD_FAILURE() << "no error";
      } catch (const base::CoreError& error) {
        EXPECT_EQ(error.kind(), ErrorKind::Config);
        EXPECT_TRUE(error.message().starts_with("sim config: ")) << error.message();
      }
    }
  }
}

}  // namespace
}  // namespace zub::sim
