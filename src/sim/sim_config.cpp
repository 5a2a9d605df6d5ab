// Reading the simulator's configuration with explicit type checks and clear messages.
#include "sim/sim_config.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/core_error.hpp"
#include "json/reader.hpp"

namespace zub::sim {

namespace {

using nlohmann::json;

// Every problem found in the configuration becomes a `CoreError` of kind `Config`. Its message
// starts with "sim config: " and gives the dotted location, as in "sim config:
// boards[0].stream.rate: expected a number". Because the function is `[[noreturn]]`, a caller such
// as `to_double` can end right after calling it without a return statement.
[[noreturn]] void fail(const std::string& path, std::string_view problem) {
  throw base::CoreError(base::ErrorKind::Config, fmt::format("sim config: {}: {}", path, problem));
}

// Rejects keys outside `known`, so a misspelt key such as "delay" for "delay_ms" fails loudly
// instead of silently keeping a default. Only the first unknown key is reported, since `fail`
// throws. Callers check first that the value is an object.
void check_keys(const json& object, const std::string& path, std::initializer_list<std::string_view> known) {
  for (const auto& [key, value] : object.items()) {
    if (std::find(known.begin(), known.end(), key) == known.end()) fail(path, fmt::format("unknown key `{}`", key));
  }
}

// Returns the same reference so a caller can bind and validate in one step, as the `reboot`
// parsing does.
const json& require_object(const json& value, const std::string& path) {
  if (!value.is_object()) fail(path, "expected an object");
  return value;
}

// A JSON number without fraction or sign, or a "0x..." string.
uint64_t to_uint(const json& value, const std::string& path, uint64_t max) {
  // Only unsigned JSON integers or "0x"/"0X" strings pass. A negative integer is not
  // `is_number_unsigned`, and neither is a float such as 1.0, so both reach the error branch.
  uint64_t number = 0;
  if (value.is_number_unsigned()) {
    number = value.get_ref<const json::number_unsigned_t&>();
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    // The length test needs at least one digit after the prefix, so "0x" alone is rejected. The
    // prefix check is done by hand because `from_chars` with base 16 does not accept a "0x"
    // prefix.
    if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
      fail(path, "expected a number or a \"0x...\" string");
    }
    const char* first = text.data() + 2;
    const char* last = text.data() + text.size();
    // The whole rest must parse. "0x1G" stops early, so `end != last` fails it. A value beyond 64
    // bits reports `result_out_of_range` and fails the same way.
    const auto [end, error] = std::from_chars(first, last, number, 16);
    if (error != std::errc() || end != last) fail(path, fmt::format("`{}` is not a hexadecimal number", text));
  } else {
    fail(path, "expected a number or a \"0x...\" string");
  }
  // The range check applies to both forms. For example, "0x1FF" with max 0xFF gives 511 and fails
  // with "511 is larger than 255".
  if (number > max) fail(path, fmt::format("{} is larger than {}", number, max));
  return number;
}

std::string to_string(const json& value, const std::string& path) {
  if (!value.is_string()) fail(path, "expected a string");
  return value.get_ref<const std::string&>();
}

// The match is exact and case-sensitive. An unknown value lists every choice, e.g. speed "slow"
// gives "unknown value `slow` (use low, full, high, super, super_plus, unknown)".
std::string to_choice(const json& value, const std::string& path, std::initializer_list<std::string_view> choices) {
  std::string text = to_string(value, path);
  if (std::find(choices.begin(), choices.end(), text) == choices.end()) {
    std::string list;
    // Joins the choices with ", ", leaving the separator off the first one.
    for (auto choice : choices) list += (list.empty() ? "" : ", ") + std::string(choice);
    fail(path, fmt::format("unknown value `{}` (use {})", text, list));
  }
  return text;
}

// Only JSON `true` or `false` is accepted; 0, 1 and the string "true" are rejected.
bool to_bool(const json& value, const std::string& path) {
  if (!value.is_boolean()) fail(path, "expected true or false");
  return value.get_ref<const json::boolean_t&>();
}

double to_double(const json& value, const std::string& path) {
  // In nlohmann::json, `is_number_integer` is also true for unsigned values, and `get_ref` throws
  // when the stored type differs. So the unsigned case must be tested before the signed one.
  if (value.is_number_float()) return value.get_ref<const json::number_float_t&>();
  if (value.is_number_unsigned()) return static_cast<double>(value.get_ref<const json::number_unsigned_t&>());
  // Negative integers are accepted here, as -5 becomes -5.0, so callers needing a positive value
  // check it themselves.
  if (value.is_number_integer()) return static_cast<double>(value.get_ref<const json::number_integer_t&>());
  fail(path, "expected a number");
}

// JSON null maps to "none". An absent key is a separate case left to the caller, as `to_board`
// does with `serial`.
std::optional<std::string> to_optional_string(const json& value, const std::string& path) {
  if (value.is_null()) return std::nullopt;
  return to_string(value, path);
}

// Uses the target type's maximum as the limit, so the cast cannot truncate. For `uint8_t`, 256
// fails instead of wrapping to 0.
template <typename T>
T to_unsigned(const json& value, const std::string& path) {
  return static_cast<T>(to_uint(value, path, std::numeric_limits<T>::max()));
}

platform::UsbSpeed to_speed(const json& value, const std::string& path) {
  using platform::UsbSpeed;
  // `to_choice` has already vetted the name, so the final return is reached only for "unknown".
  const std::string name = to_choice(value, path, {"low", "full", "high", "super", "super_plus", "unknown"});
  if (name == "low") return UsbSpeed::Low;
  if (name == "full") return UsbSpeed::Full;
  if (name == "high") return UsbSpeed::High;
  if (name == "super") return UsbSpeed::Super;
  if (name == "super_plus") return UsbSpeed::SuperPlus;
  return UsbSpeed::Unknown;
}

// An endpoint is either a bare address, e.g. 0x81 or "0x81", which leaves `type` at its
// `SimEndpoint` default, or an object with a required `address` and an optional `type`.
SimEndpoint to_endpoint(const json& value, const std::string& path) {
  SimEndpoint endpoint;
  if (!value.is_object()) {
    endpoint.address = to_unsigned<uint8_t>(value, path);
    return endpoint;
  }
  check_keys(value, path, {"address", "type"});
  if (!value.contains("address")) fail(path, "missing key `address`");
  endpoint.address = to_unsigned<uint8_t>(value["address"], path + ".address");
  if (value.contains("type")) {
    const std::string type = to_choice(value["type"], path + ".type", {"bulk", "interrupt", "isochronous"});
    endpoint.type = type == "bulk" ? EndpointType::Bulk
                    : type == "interrupt" ? EndpointType::Interrupt
                                          : EndpointType::Isochronous;
  }
  return endpoint;
}

// Each stream key is optional; a key left out keeps the `SimStreamConfig` default.
SimStreamConfig to_stream(const json& value, const std::string& path) {
  require_object(value, path);
  check_keys(value, path,
             {"rate", "seed", "cuts", "junk_rate", "fifo_bytes", "io_toggle_ms", "short_after_us",
              "disconnect_after_ms", "stall_after_ms"});
  SimStreamConfig stream;
  auto at = [&](const char* key) { return path + "." + key; };
  if (value.contains("rate")) {
    const json& rate = value["rate"];
    // The string "max" sets `max_rate` and leaves `rate_mbps` untouched. Any other string goes to
    // `to_double`, which rejects it.
    if (rate.is_string() && rate.get_ref<const std::string&>() == "max") {
      stream.max_rate = true;
    } else {
      stream.rate_mbps = to_double(rate, at("rate"));
      // Written as `!(x > 0)` so that 0 and negative numbers (e.g. -5 from an integer) fail with a
      // message that mentions "max".
      if (!(stream.rate_mbps > 0)) fail(at("rate"), "expected a positive number or \"max\"");
    }
  }
  if (value.contains("seed")) stream.seed = to_uint(value["seed"], at("seed"), std::numeric_limits<uint64_t>::max());
  // "random" sets `random_cuts`; "full" clears it.
  if (value.contains("cuts")) stream.random_cuts = to_choice(value["cuts"], at("cuts"), {"random", "full"}) == "random";
  if (value.contains("junk_rate")) stream.junk_rate = to_unsigned<uint32_t>(value["junk_rate"], at("junk_rate"));
  if (value.contains("fifo_bytes")) {
    // The limit is 2^32 itself, one more than the largest `uint32_t`, so 4294967296 passes and
    // 4294967297 fails.
    stream.fifo_bytes = to_uint(value["fifo_bytes"], at("fifo_bytes"), uint64_t{1} << 32);
  }
  if (value.contains("io_toggle_ms")) {
    stream.io_toggle_ms = to_unsigned<uint32_t>(value["io_toggle_ms"], at("io_toggle_ms"));
  }
  if (value.contains("short_after_us")) {
    stream.short_after_us = to_unsigned<uint32_t>(value["short_after_us"], at("short_after_us"));
  }
  if (value.contains("disconnect_after_ms")) {
    stream.disconnect_after_ms = to_unsigned<uint32_t>(value["disconnect_after_ms"], at("disconnect_after_ms"));
  }
  if (value.contains("stall_after_ms")) {
    stream.stall_after_ms = to_unsigned<uint32_t>(value["stall_after_ms"], at("stall_after_ms"));
  }
  return stream;
}

// Same pattern as the stream section: five optional `uint32_t` counters over the `SimProbeConfig`
// defaults.
SimProbeConfig to_probe(const json& value, const std::string& path) {
  require_object(value, path);
  check_keys(value, path, {"extra_bytes", "drops", "seq_skew", "failed_completions", "start_counters"});
  SimProbeConfig probe;
  auto at = [&](const char* key) { return path + "." + key; };
  if (value.contains("extra_bytes")) probe.extra_bytes = to_unsigned<uint32_t>(value["extra_bytes"], at("extra_bytes"));
  if (value.contains("drops")) probe.drops = to_unsigned<uint32_t>(value["drops"], at("drops"));
  if (value.contains("seq_skew")) probe.seq_skew = to_unsigned<uint32_t>(value["seq_skew"], at("seq_skew"));
  if (value.contains("failed_completions")) {
    probe.failed_completions = to_unsigned<uint32_t>(value["failed_completions"], at("failed_completions"));
  }
  if (value.contains("start_counters")) {
    probe.start_counters = to_unsigned<uint32_t>(value["start_counters"], at("start_counters"));
  }
  return probe;
}

// `serial` must appear even for a board without one (written as null), while every other key is
// optional over the `SimBoardConfig` defaults. Paths look like "boards[1].reboot.delay_ms".
SimBoardConfig to_board(const json& value, const std::string& path) {
  require_object(value, path);
  check_keys(value, path,
             {"serial", "manufacturer", "product", "vid", "pid", "bcd_device", "bus_id", "address", "port_chain",
              "speed", "app1_version", "app2_version", "app2_valid", "logic", "capture_version", "scratch_broken",
              "config", "config_delay_ms", "identity_after_load", "app2", "app2_verify_delay_ms", "reboot",
              "disconnect_on_download", "phy_switch_ms", "filter_apply", "enable", "probe_rate_mbps", "stream", "probe", "endpoints"});
  SimBoardConfig board;
  auto at = [&](const char* key) { return path + "." + key; };
  auto has = [&](const char* key) { return value.contains(key); };
  if (!has("serial")) fail(path, "missing key `serial` (null for a board without one)");
  board.serial = to_optional_string(value["serial"], at("serial"));
  if (has("manufacturer")) board.manufacturer = to_optional_string(value["manufacturer"], at("manufacturer"));
  if (has("product")) board.product = to_optional_string(value["product"], at("product"));
  if (has("vid")) board.vid = to_unsigned<uint16_t>(value["vid"], at("vid"));
  if (has("pid")) board.pid = to_unsigned<uint16_t>(value["pid"], at("pid"));
  if (has("bcd_device")) board.bcd_device = to_unsigned<uint16_t>(value["bcd_device"], at("bcd_device"));
  if (has("bus_id")) board.bus_id = to_string(value["bus_id"], at("bus_id"));
  if (has("address")) board.address = to_unsigned<uint8_t>(value["address"], at("address"));
  if (has("port_chain")) {
    const json& ports = value["port_chain"];
    if (!ports.is_array()) fail(at("port_chain"), "expected an array");
    // A given `port_chain` replaces the default chain completely; an empty array leaves it empty.
    // Element errors name the index, e.g. "boards[0].port_chain[2]".
    board.port_chain.clear();
    for (size_t i = 0; i < ports.size(); ++i) {
      board.port_chain.push_back(to_unsigned<uint8_t>(ports[i], fmt::format("{}[{}]", at("port_chain"), i)));
    }
  }
  if (has("speed")) board.speed = to_speed(value["speed"], at("speed"));
  if (has("app1_version")) board.app1_version = to_unsigned<uint32_t>(value["app1_version"], at("app1_version"));
  if (has("app2_version")) board.app2_version = to_unsigned<uint32_t>(value["app2_version"], at("app2_version"));
  if (has("app2_valid")) board.app2_valid = to_bool(value["app2_valid"], at("app2_valid"));
  if (has("logic")) {
    const std::string logic = to_choice(value["logic"], at("logic"), {"none", "device", "capture"});
    // The three logic names map one-to-one to `LogicKind`. `to_choice` guarantees that anything
    // not "none" or "device" is "capture".
    board.logic = logic == "none" ? LogicKind::None : logic == "device" ? LogicKind::Device : LogicKind::Capture;
  }
  if (has("capture_version")) {
    board.capture_version = to_unsigned<uint8_t>(value["capture_version"], at("capture_version"));
  }
  if (has("scratch_broken")) board.scratch_broken = to_bool(value["scratch_broken"], at("scratch_broken"));
  // `config`, `identity_after_load`, `app2`, `filter_apply` and `enable` are stored as the vetted
  // strings themselves, not as enums.
  if (has("config")) board.config = to_choice(value["config"], at("config"), {"ok", "never"});
  if (has("config_delay_ms")) {
    board.config_delay_ms = to_unsigned<uint32_t>(value["config_delay_ms"], at("config_delay_ms"));
  }
  if (has("identity_after_load")) {
    board.identity_after_load = to_choice(value["identity_after_load"], at("identity_after_load"), {"image", "none"});
  }
  if (has("app2")) board.app2 = to_choice(value["app2"], at("app2"), {"ok", "never_valid"});
  if (has("app2_verify_delay_ms")) {
    board.app2_verify_delay_ms = to_unsigned<uint32_t>(value["app2_verify_delay_ms"], at("app2_verify_delay_ms"));
  }
  if (has("reboot")) {
    // `reboot` must be an object with at most `ack`, `delay_ms` and `return`; each one absent
    // keeps its default.
    const json& reboot = require_object(value["reboot"], at("reboot"));
    const std::string rpath = at("reboot");
    check_keys(reboot, rpath, {"ack", "delay_ms", "return"});
    if (reboot.contains("ack")) board.reboot.ack = to_bool(reboot["ack"], rpath + ".ack");
    if (reboot.contains("delay_ms")) board.reboot.delay_ms = to_unsigned<uint32_t>(reboot["delay_ms"], rpath + ".delay_ms");
    if (reboot.contains("return")) {
      board.reboot.return_mode = to_choice(reboot["return"], rpath + ".return", {"new", "old", "never"});
    }
  }
  if (has("disconnect_on_download")) {
    board.disconnect_on_download = to_unsigned<uint32_t>(value["disconnect_on_download"], at("disconnect_on_download"));
  }
  if (has("phy_switch_ms")) board.phy_switch_ms = to_unsigned<uint32_t>(value["phy_switch_ms"], at("phy_switch_ms"));
  if (has("filter_apply")) board.filter_apply = to_choice(value["filter_apply"], at("filter_apply"), {"ok", "never"});
  if (has("enable")) board.enable = to_choice(value["enable"], at("enable"), {"ok", "never"});
  if (has("probe_rate_mbps")) board.probe_rate_mbps = to_double(value["probe_rate_mbps"], at("probe_rate_mbps"));
  if (has("stream")) board.stream = to_stream(value["stream"], at("stream"));
  if (has("probe")) board.probe = to_probe(value["probe"], at("probe"));
  if (has("endpoints")) {
    const json& endpoints = value["endpoints"];
    if (!endpoints.is_array()) fail(at("endpoints"), "expected an array");
    // As with `port_chain`, a given list replaces the default endpoints entirely.
    board.endpoints.clear();
    for (size_t i = 0; i < endpoints.size(); ++i) {
      board.endpoints.push_back(to_endpoint(endpoints[i], fmt::format("{}[{}]", at("endpoints"), i)));
    }
  }
  return board;
}

// Accepts only plain decimal digits that fill the whole text and fit in 32 bits. "12x", "-1", " 5"
// and empty text all fail, and the message quotes the whole action, not just the number.
uint32_t parse_decimal(std::string_view text, const std::string& path, std::string_view action) {
  uint32_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    fail(path, fmt::format("malformed action `{}`", action));
  }
  return number;
}

// The fixed words must match exactly. The three prefixed forms carry a number: "other:N" and
// "short:N" read N after their six-character prefix, e.g. "short:512" gives kind `Short` with
// number 512.
FaultAction to_action(const json& value, const std::string& path) {
  const std::string text = to_string(value, path);
  FaultAction action;
  const std::string_view view = text;
  if (text == "stall") action.kind = FaultActionKind::Stall;
  else if (text == "timeout") action.kind = FaultActionKind::Timeout;
  else if (text == "disconnect") action.kind = FaultActionKind::Disconnect;
  else if (text == "fault") action.kind = FaultActionKind::Fault;
  else if (text == "invalid") action.kind = FaultActionKind::Invalid;
  else if (text == "hang") action.kind = FaultActionKind::Hang;
  else if (text == "fault-then-disconnect") action.kind = FaultActionKind::FaultThenDisconnect;
  else if (view.starts_with("other:")) {
    action.kind = FaultActionKind::Other;
    action.number = parse_decimal(view.substr(6), path, text);
  } else if (view.starts_with("short:")) {
    action.kind = FaultActionKind::Short;
    action.number = parse_decimal(view.substr(6), path, text);
  } else if (view.starts_with("echo:")) {
    // echo:I=0xBB replaces the echo byte of pair I of a register read reply.
    const std::string_view rest = view.substr(5);
    // Splits at the first '='. For example, "echo:3=0x7F" gives rest "3=0x7F", so the pair index
    // is 3 and the byte text is "0x7F"; without an '=' the action is malformed.
    const size_t equals = rest.find('=');
    if (equals == std::string_view::npos) fail(path, fmt::format("malformed action `{}`", text));
    action.kind = FaultActionKind::Echo;
    action.number = parse_decimal(rest.substr(0, equals), path, text);
    // Reuses `to_uint` by wrapping the byte text in a JSON string, so the byte must be written in
    // "0x" form within 0..0xFF. "echo:3=127" fails and so does "echo:3=0x100"; errors are reported
    // at the action's path.
    action.echo_byte = static_cast<uint8_t>(to_uint(json(std::string(rest.substr(equals + 1))), path, 0xFF));
  } else {
    fail(path, fmt::format("unknown action `{}` (use stall, timeout, disconnect, fault, invalid, other:N, short:N, "
                           "echo:I=0xBB, hang or fault-then-disconnect)",
                           text));
  }
  return action;
}

// An open or claim fault is a host error rather than a transfer action. `kind` defaults to
// "other`, `message` defaults to "simulated failure", and `code` is optional, with null treated as
// absent.
FaultAction to_host_error(const json& value, const std::string& path) {
  require_object(value, path);
  check_keys(value, path, {"kind", "message", "code"});
  FaultAction action;
  action.kind = FaultActionKind::HostError;
  using platform::HostErrorKind;
  const std::string kind =
      value.contains("kind")
          ? to_choice(value["kind"], path + ".kind", {"disconnected", "busy", "permission_denied", "not_found", "other"})
          : "other";
  action.host_kind = kind == "disconnected"        ? HostErrorKind::Disconnected
                     : kind == "busy"              ? HostErrorKind::Busy
                     : kind == "permission_denied" ? HostErrorKind::PermissionDenied
                     : kind == "not_found"         ? HostErrorKind::NotFound
                                                   : HostErrorKind::Other;
  action.host_message = value.contains("message") ? to_string(value["message"], path + ".message") : "simulated failure";
  if (value.contains("code") && !value["code"].is_null()) {
    // The limit keeps the cast to `int32_t` in range, so codes run from 0 to `INT32_MAX`.
    action.host_code = static_cast<int32_t>(to_uint(value["code"], path + ".code", std::numeric_limits<int32_t>::max()));
  }
  return action;
}

// A rule needs `on`, and `serial`, `request`, `value`, `index`, `skip` and `count` narrow or limit
// when it applies. A present key sets the matching field; an absent one leaves the `FaultRule`
// default.
FaultRule to_fault(const json& value, const std::string& path) {
  require_object(value, path);
  check_keys(value, path, {"on", "serial", "request", "value", "index", "skip", "count", "action", "host_error"});
  FaultRule rule;
  if (!value.contains("on")) fail(path, "missing key `on`");
  const std::string on =
      to_choice(value["on"], path + ".on", {"ctrl-in", "ctrl-out", "bulk-out", "bulk-in", "strings", "open", "claim"});
  static constexpr SimOp kOps[] = {SimOp::CtrlIn, SimOp::CtrlOut, SimOp::BulkOut, SimOp::BulkIn,
                                   SimOp::Strings, SimOp::Open,   SimOp::Claim};
  // Maps the vetted name back to a `SimOp` through `sim_op_name`. The seven choices above are
  // exactly the names it returns, so one always matches.
  for (SimOp op : kOps) {
    if (sim_op_name(op) == on) rule.on = op;
  }
  if (value.contains("serial")) rule.serial = to_string(value["serial"], path + ".serial");
  if (value.contains("request")) rule.request = to_unsigned<uint8_t>(value["request"], path + ".request");
  if (value.contains("value")) rule.value = to_unsigned<uint16_t>(value["value"], path + ".value");
  if (value.contains("index")) rule.index = to_unsigned<uint16_t>(value["index"], path + ".index");
  if (value.contains("skip")) rule.skip = to_uint(value["skip"], path + ".skip", std::numeric_limits<uint64_t>::max());
  // A null `count` is treated like an absent one and leaves the default in place.
  if (value.contains("count") && !value["count"].is_null()) {
    rule.count = to_uint(value["count"], path + ".count", std::numeric_limits<uint64_t>::max());
  }
  // Open and claim rules must carry `host_error`, and every other op must not. The others need
  // `action`, except strings rules, which may leave it out and keep the default `FaultAction`.
  const bool device_op = rule.on == SimOp::Open || rule.on == SimOp::Claim;
  if (device_op) {
    if (!value.contains("host_error")) fail(path, fmt::format("`{}` rules need `host_error`", on));
    rule.action = to_host_error(value["host_error"], path + ".host_error");
  } else if (value.contains("host_error")) {
    fail(path, "`host_error` is only for open and claim rules");
  } else if (value.contains("action")) {
    rule.action = to_action(value["action"], path + ".action");
    // `hang` and `fault-then-disconnect` describe how a bulk IN transfer ends, so any other `on`
    // rejects them.
    if (rule.action.kind == FaultActionKind::Hang && rule.on != SimOp::BulkIn) {
      fail(path, "`hang` is only for bulk-in rules");
    }
    if (rule.action.kind == FaultActionKind::FaultThenDisconnect && rule.on != SimOp::BulkIn) {
      fail(path, "`fault-then-disconnect` is only for bulk-in rules");
    }
  } else if (rule.on != SimOp::Strings) {
    fail(path, "missing key `action`");
  }
  return rule;
}

}  // namespace

// Gives each `SimOp` its configuration spelling, also used in `to_fault` to map names back. "?"
// only comes back for a value outside the listed enumerators.
std::string_view sim_op_name(SimOp op) {
  switch (op) {
    case SimOp::CtrlIn: return "ctrl-in";
    case SimOp::CtrlOut: return "ctrl-out";
    case SimOp::BulkOut: return "bulk-out";
    case SimOp::BulkIn: return "bulk-in";
    case SimOp::Strings: return "strings";
    case SimOp::Open: return "open";
    case SimOp::Claim: return "claim";
  }
  return "?";
}

// The default bus: a single board with serial "ZUB0001", every other board setting at its default,
// and no fault rules.
SimConfig default_sim_config() {
  SimConfig config;
  SimBoardConfig board;
  board.serial = "ZUB0001";
  config.boards.push_back(std::move(board));
  return config;
}

SimConfig parse_sim_config(std::string_view text) {
  json root;
  try {
    // Duplicate keys are rejected at parse time. A reader error is rethrown as a `Config`
    // `CoreError`, so callers handle one error kind for both syntax and content problems.
    root = zub::json::parse(text, zub::json::DuplicateKeys::Reject);
  } catch (const zub::json::ParseError& error) {
    throw base::CoreError(base::ErrorKind::Config, fmt::format("sim config: {}", error.what()));
  }
  require_object(root, "the document");
  // Only `boards` and `faults` are allowed at the top; the error path for these checks is "the
  // document".
  check_keys(root, "the document", {"boards", "faults"});
  // Starts from the default. Without a `boards` key the single default board stays, while
  // `"boards": []` clears it and leaves a bus with no boards.
  SimConfig config = default_sim_config();
  if (root.contains("boards")) {
    const json& boards = root["boards"];
    if (!boards.is_array()) fail("boards", "expected an array");
    config.boards.clear();
    for (size_t i = 0; i < boards.size(); ++i) config.boards.push_back(to_board(boards[i], fmt::format("boards[{}]", i)));
  }
  if (root.contains("faults")) {
    const json& faults = root["faults"];
    if (!faults.is_array()) fail("faults", "expected an array");
    // Fault rules keep their document order, appended to the default's empty list.
    for (size_t i = 0; i < faults.size(); ++i) config.faults.push_back(to_fault(faults[i], fmt::format("faults[{}]", i)));
  }
  return config;
}

SimConfig load_sim_config(const std::filesystem::path& path) {
  // Reads the whole file unchanged in binary mode. A file that cannot be opened becomes a `Config`
  // error naming the path, like every other configuration failure.
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw base::CoreError(base::ErrorKind::Config, fmt::format("sim config: cannot read {}", path.string()));
  }
  std::ostringstream text;
  text << file.rdbuf();
  return parse_sim_config(text.str());
}

}  // namespace zub::sim
