// Extraction of the Cli record: global fields, then the command variant and its record.
#include "cli/cli_from_matches.hpp"

#include <fmt/format.h>

namespace zub::cli {

namespace {

// Ends the extraction with its message; caught at the top of cli_from_matches.
struct Missing {
  // The text handed back in place of a Cli when extraction stops.
  std::string message;
};

// Builds the required-argument wording around the id that was absent.
[[noreturn]] void missing(std::string_view id) {
  throw Missing{fmt::format("the following required argument was not provided: {}", id)};
}

// Unwraps a value taken from the matches and throws Missing naming `id` when it is empty. Flags go
// through this as well, so a flag missing from the matches ends the whole extraction.
template <typename T>
T need(std::optional<T> value, std::string_view id) {
  if (!value) missing(id);
  return std::move(*value);
}

// The nested subcommand of a command that only holds subcommands.
std::pair<std::string, args::ArgMatches> nested(args::ArgMatches& m) {
  // A command that only groups subcommands cannot stand alone, so the absence of a nested one ends
  // extraction with a fixed message.
  auto sub = m.take_subcommand();
  if (!sub) throw Missing{"a subcommand is required but one was not provided"};
  return std::move(*sub);
}

// Called after each command function's last known name. Because it is noreturn, those functions
// may end without a return statement.
[[noreturn]] void unrecognized(const std::string& name) {
  throw Missing{fmt::format("the subcommand '{}' wasn't recognized", name)};
}

// All four options are optional and copied as given. Whether a window was asked for is decided
// later by IoWindowArgs::given.
IoWindowArgs io_window_args(args::ArgMatches& m) {
  IoWindowArgs a;
  a.before = m.take_u64("io_before");
  a.after = m.take_u64("io_after");
  a.channel = m.take_u8("io_channel");
  a.edge = m.take_text("io_edge");
  return a;
}

// tail, limit, events and max_data must be present in the matches, defaults included, or
// extraction ends. since and filter may be absent.
RecordsArgs records_args(args::ArgMatches& m) {
  RecordsArgs a;
  a.since = m.take_u64("since");
  a.tail = need(m.take_flag("tail"), "tail");
  a.limit = need(m.take_u64("limit"), "limit");
  a.filter = m.take_text("filter");
  a.events = need(m.take_flag("events"), "events");
  a.io_window = io_window_args(m);
  a.max_data = need(m.take_u64("max_data"), "max_data");
  return a;
}

ExportArgs export_args(args::ArgMatches& m) {
  ExportArgs a;
  a.format = need(m.take_text("format"), "format");
  a.dest = m.take_text("dest");
  a.filter = m.take_text("filter");
  a.since_ts = m.take_u64("since_ts");
  a.no_events = need(m.take_flag("no_events"), "no_events");
  a.io_window = io_window_args(m);
  a.max_data = need(m.take_u64("max_data"), "max_data");
  return a;
}

HwArgs hw_args(args::ArgMatches& m) {
  HwArgs a;
  a.enable = need(m.take_flag("enable"), "enable");
  a.disable = need(m.take_flag("disable"), "disable");
  a.mode = need(m.take_text("mode"), "mode");
  a.addr = m.take_u8("addr");
  a.ep = m.take_u8("ep");
  a.len_nz = need(m.take_flag("len_nz"), "len_nz");
  a.type_mask = m.take_u8("type_mask");
  a.resp_mask = m.take_u8("resp_mask");
  a.stat_mask = m.take_u8("stat_mask");
  a.clear = need(m.take_flag("clear"), "clear");
  return a;
}

// The nested command's options are read from `sub`, the matches of the subcommand, not from `m`.
CaptureCommand capture_command(args::ArgMatches& m) {
  auto [name, sub] = nested(m);
  if (name == "start") {
    CaptureStart start;
    start.serial = sub.take_text("serial");
    start.speed = sub.take_text("speed");
    start.io = sub.take_u8("io");
    start.no_live_data = need(sub.take_flag("no_live_data"), "no_live_data");
    return start;
  }
  if (name == "stop") return CaptureStop{};
  if (name == "status") return CaptureStatus{sub.take_text("serial")};
  unrecognized(name);
}

FilterCommand filter_command(args::ArgMatches& m) {
  auto [name, sub] = nested(m);
  if (name == "show") return FilterShow{};
  if (name == "software") return FilterSoftware{sub.take_text("expr")};
  if (name == "hardware") return FilterHardware{hw_args(sub)};
  unrecognized(name);
}

CacheCommand cache_command(args::ArgMatches& m) {
  auto [name, sub] = nested(m);
  if (name == "show") return CacheShow{};
  if (name == "config") {
    CacheConfig config;
    config.quota = sub.take_text("quota");
    config.segment = sub.take_text("segment");
    config.drop = sub.take_text("drop");
    config.disable = need(sub.take_flag("disable"), "disable");
    config.enable = need(sub.take_flag("enable"), "enable");
    return config;
  }
  if (name == "clear") return CacheClear{};
  unrecognized(name);
}

FirmwareCommand firmware_command(args::ArgMatches& m) {
  auto [name, sub] = nested(m);
  if (name == "upgrade") return FirmwareUpgrade{need(sub.take_text("serial"), "serial")};
  unrecognized(name);
}

ServiceCommand service_command(args::ArgMatches& m) {
  auto [name, sub] = nested(m);
  if (name == "start") return ServiceStart{};
  if (name == "stop") return ServiceStop{};
  if (name == "restart") return ServiceRestart{};
  if (name == "status") return ServiceStatus{};
  if (name == "logs") return ServiceLogs{need(sub.take_u64("lines"), "lines")};
  unrecognized(name);
}

LedArgs led_args(args::ArgMatches& m) {
  LedArgs a;
  a.mode = need(m.take_u8("mode"), "mode");
  a.red = need(m.take_u8("red"), "red");
  a.green = need(m.take_u8("green"), "green");
  a.red_pattern = need(m.take_u8("red_pattern"), "red_pattern");
  a.green_pattern = need(m.take_u8("green_pattern"), "green_pattern");
  a.period = need(m.take_u8("period"), "period");
  a.phase = m.take_u8("phase");
  return a;
}

// Maps a top-level name to its record. An unknown name yields none, which leaves Cli::command
// empty instead of failing. The nested command functions throw for an unknown name.
std::optional<Commands> command_from(const std::string& name, args::ArgMatches& m) {
  if (name == "list") return cmd::List{};
  if (name == "status") return cmd::Status{m.take_text("serial")};
  if (name == "info") return cmd::Info{m.take_text("serial")};
  if (name == "capture") return cmd::Capture{capture_command(m)};
  if (name == "records") return cmd::Records{records_args(m)};
  if (name == "stats") return cmd::Stats{};
  if (name == "counters") return cmd::Counters{};
  if (name == "timestamp") return cmd::Timestamp{};
  if (name == "export") return cmd::Export{export_args(m)};
  if (name == "filter") return cmd::Filter{filter_command(m)};
  if (name == "speed") return cmd::Speed{need(m.take_text("speed"), "speed")};
  if (name == "led") return cmd::Led{led_args(m)};
  if (name == "io") return cmd::Io{m.take_u8("mask")};
  if (name == "probe") {
    ProbeArgs a;
    a.serial = m.take_text("serial");
    // seconds is required and read as a real number. serial is optional.
    a.seconds = need(m.take_real("seconds"), "seconds");
    return cmd::Probe{std::move(a)};
  }
  if (name == "cache") return cmd::Cache{cache_command(m)};
  if (name == "firmware") return cmd::Firmware{firmware_command(m)};
  if (name == "recover") {
    RecoverArgs a;
    a.serial = m.take_text("serial");
    a.level = need(m.take_u8("level"), "level");
    return cmd::Recover{std::move(a)};
  }
  if (name == "service") return cmd::Service{service_command(m)};
  if (name == "config") return cmd::Config{};
  // The no_open flag is required like every other flag.
  if (name == "web") return cmd::Web{WebArgs{need(m.take_flag("no_open"), "no_open")}};
  if (name == "version") return cmd::Version{};
  return std::nullopt;
}

}  // namespace

// Global fields are read first in a fixed order, then at most one command. Only Missing is turned
// into the returned message; any other exception, such as the ArgFault for the port, passes out of
// this function.
std::variant<Cli, std::string> cli_from_matches(args::ArgMatches& matches) {
  try {
    Cli cli;
    cli.json = need(matches.take_flag("json"), "json");
    if (auto dir = matches.take_text("data_dir")) cli.data_dir = std::filesystem::path(*dir);
    if (auto port = matches.take_u64("port")) {
      // A port above 65535 is refused rather than truncated to 16 bits. For example, 70000 would
      // otherwise become 4464.
      if (*port > 0xFFFF) throw args::ArgFault(fmt::format("argument `port` holds {}, more than 16 bits", *port));
      cli.port = static_cast<uint16_t>(*port);
    }
    cli.service = need(matches.take_flag("service"), "service");
    // With no subcommand at all, command stays empty and the Cli is still returned.
    if (auto sub = matches.take_subcommand()) cli.command = command_from(sub->first, sub->second);
    return cli;
  } catch (Missing& failure) {
    return std::move(failure.message);
  }
}

}  // namespace zub::cli
