// The root command, its global options and the commands other than records, export and filter.
#include "cli/cli_grammar.hpp"

#include <utility>

#include "base/ascii.hpp"
#include "base/version.hpp"

namespace zub::cli {

// The grammar is written in the argument parser's own declarations.
using namespace args;

namespace {

constexpr const char* kBoardSerialHelp = "Board serial number (required when several boards are attached)";

// Returns the declaration with `global` set. Declarations go in by value and come back out, so
// these helpers can nest inside initializer lists; only the root's options use this one.
ArgDecl global(ArgDecl arg) {
  arg.global = true;
  return arg;
}

// Sets the group label on a copy of the command. The label is moved in, so each caller's temporary
// string is not copied again.
CommandDecl with_group(CommandDecl node, std::string group) {
  node.group = std::move(group);
  return node;
}

// With `subcommand_required` set, a command line that stops at this command fails in
// cli_from_matches with "a subcommand is required but one was not provided".
CommandDecl needing_subcommand(CommandDecl node) {
  node.subcommand_required = true;
  return node;
}

// `capture` must be followed by start, stop or status. `stop` takes no arguments and carries no
// group.
CommandDecl capture_command() {
  CommandDecl capture = needing_subcommand(with_group(command("capture", "Start or stop a capture session"), "Capture"));
  // Speed is plain text here and is checked by the service, not by the parser. The io range 0..3
  // covers only the two enable bits.
  CommandDecl start = with_group(command("start", "Start capturing"), "Start");
  start.args = {
      text_arg("serial", "SERIAL", "Device serial number (required when several boards are attached)"),
      text_arg("speed", "SPEED", "auto, hs, fs, ls or fs_pre (default: saved setting)"),
      integer_arg("io", "IO", 0, 3, "Enable IO edge events: bit0 = IO0, bit1 = IO1 (default: saved setting)"),
      switch_arg("no_live_data", "Do not copy packet payloads into the live ring"),
  };
  // Uses the shared serial help, so `capture status` and the top-level `status` read alike.
  CommandDecl status = with_group(command("status", "Show the current capture status"), "Status");
  status.args = {text_arg("serial", "SERIAL", kBoardSerialHelp)};
  // The subcommands are listed in help order: start, stop, status.
  capture.subcommands = {std::move(start), command("stop", "Stop the current capture"), std::move(status)};
  return capture;
}

// Builds six byte-sized options in a loop. Each value name is the id upper-cased, so "red_pattern"
// becomes "RED_PATTERN", and each default of "0" means the field always has a value.
CommandDecl led_command() {
  CommandDecl led = with_group(command("led", "Configure the board LEDs"), "LedArgs");
  for (const char* id : {"mode", "red", "green", "red_pattern", "green_pattern", "period"}) {
    std::string value_name = id;
    // Converts one ASCII character at a time; the ids are plain lowercase ASCII with underscores,
    // and those underscores stay as they are.
    for (char& c : value_name) c = base::ascii_upper(c);
    led.args.push_back(with_default(integer_arg(id, value_name, 0, 255), "0"));
  }
  // `phase` is declared after the loop with the same 0..255 range but no default, so it may be
  // absent.
  led.args.push_back(integer_arg("phase", "PHASE", 0, 255));
  return led;
}

// The cache command needs show, config or clear. All config options are optional; both --enable
// and --disable are accepted here, and apply_cache_args decides between them.
CommandDecl cache_command() {
  CommandDecl cache = needing_subcommand(with_group(command("cache", "Inspect or configure the record cache"), "Cache"));
  CommandDecl config = with_group(command("config", "Change the cache quota, segment size or drop policy"), "Config");
  // Quota and segment stay text here; apply_cache_args parses them with parse_size, so a bad size
  // such as "5X" fails there, not in the parser.
  config.args = {
      text_arg("quota", "SIZE", "Total cache quota, e.g. 50G"),
      text_arg("segment", "SIZE", "Segment file size, e.g. 64M"),
      text_arg("drop", "POLICY", "oldest or newest"),
      switch_arg("disable", "Stop accepting new records into the cache"),
      switch_arg("enable", "Enable caching"),
  };
  cache.subcommands = {command("show", "Show cache usage and configuration"), std::move(config),
                       command("clear", "Delete all cached records and reset the live ring")};
  return cache;
}

// `upgrade` is the only subcommand, and one is required; firmware_command relies on this when it
// reads the command with std::get<FirmwareUpgrade>.
CommandDecl firmware_command() {
  CommandDecl firmware = needing_subcommand(
      with_group(command("firmware", "Show firmware state or upgrade the board firmware"), "Firmware"));
  CommandDecl upgrade = with_group(command("upgrade", "Upgrade the board firmware to the bundled version"), "Upgrade");
  ArgDecl serial = text_arg("serial", "SN", "Serial number of the board to upgrade (required)");
  // A missing --serial fails in cli_from_matches with "the following required argument was not
  // provided: serial".
  serial.required = true;
  upgrade.args = {std::move(serial)};
  firmware.subcommands = {std::move(upgrade)};
  return firmware;
}

// Five service subcommands; only `logs` takes an argument.
CommandDecl service_command() {
  CommandDecl service = needing_subcommand(with_group(command("service", "Manage the background service"), "Service"));
  CommandDecl logs = with_group(command("logs", "Print the tail of the service log"), "Logs");
  // A count with a default of "80", so `service logs` without --lines still sends a line count.
  logs.args = {with_default(count_arg("lines", "LINES"), "80")};
  service.subcommands = {
      command("start", "Start the background service if it is not running"),
      command("stop", "Stop the background service"),
      command("restart", "Restart the background service"),
      command("status", "Show service health and port"),
      std::move(logs),
  };
  return service;
}

}  // namespace

// Takes the root by value and returns it, so build_cli can move the root through. The push order
// is the order of the help listing: 21 commands from `list` to `version`.
CommandDecl add_subcommands(CommandDecl root) {
  std::vector<CommandDecl>& commands = root.subcommands;
  commands.push_back(command("list", "List connected capture devices"));

  CommandDecl status = with_group(command("status", "Show device, firmware and capture status"), "Status");
  status.args = {text_arg("serial", "SERIAL", kBoardSerialHelp)};
  commands.push_back(std::move(status));

  CommandDecl info = with_group(command("info", "Show detailed device identity"), "Info");
  // Info's serial has no help text; info_command matches it against the service's reply itself.
  info.args = {text_arg("serial", "SERIAL")};
  commands.push_back(std::move(info));

  commands.push_back(capture_command());
  commands.push_back(records_command());
  commands.push_back(command("stats", "Show parser and cache statistics"));
  commands.push_back(command("counters", "Read the hardware packet counters"));
  commands.push_back(command("timestamp", "Read the hardware capture timestamp"));
  commands.push_back(export_command());
  commands.push_back(filter_command());

  CommandDecl speed = with_group(command("speed", "Change the capture link speed"), "Speed");
  // The speed is positional and required, as in `speed hs`; omitting it fails in cli_from_matches.
  ArgDecl speed_value = positional(text_arg("speed", "SPEED", "auto, hs, fs, ls or fs_pre"));
  speed_value.required = true;
  speed.args = {std::move(speed_value)};
  commands.push_back(std::move(speed));

  commands.push_back(led_command());

  CommandDecl io = with_group(command("io", "Show or set IO edge-event enable (bit 0 = IO0, bit 1 = IO1)"), "Io");
  // The mask is positional and optional. Without it, io_command sends a GET instead of a POST.
  io.args = {positional(integer_arg("mask", "MASK", 0, 3, "New enable mask; omit to show the current mask and pin levels"))};
  commands.push_back(std::move(io));

  CommandDecl probe = with_group(command("probe", "Run the hardware throughput probe"), "ProbeArgs");
  // Seconds is a real number with a default of "3"; probe_command passes it through
  // service::probe_seconds before sending it.
  probe.args = {text_arg("serial", "SERIAL"), with_default(real_arg("seconds", "SECONDS"), "3")};
  commands.push_back(std::move(probe));

  commands.push_back(cache_command());
  commands.push_back(firmware_command());

  CommandDecl recover = with_group(command("recover", "Recover a capture board after a hardware problem"), "RecoverArgs");
  recover.args = {
      text_arg("serial", "SERIAL", kBoardSerialHelp),
      with_default(integer_arg("level", "LEVEL", 1, 3, "Recovery level: 1 is quickest, 3 is the most thorough (default 1)"), "1"),
  };
  commands.push_back(std::move(recover));

  commands.push_back(service_command());
  commands.push_back(command("config", "Show the effective configuration"));

  CommandDecl web = with_group(command("web", "Open the web dashboard"), "WebArgs");
  web.args = {switch_arg("no_open", "Print the URL without launching a browser")};
  commands.push_back(std::move(web));

  commands.push_back(command("version", "Print version and protocol information"));
  return root;
}

CommandDecl build_cli() {
  CommandDecl root;
  root.name = kProgramName;
  root.group = "Cli";
  // Three options are global and one is not. The port range 0..65535 is the full 16-bit port
  // space.
  root.args = {
      global(switch_arg("json", "Print machine-readable JSON instead of a table")),
      global(path_arg("data_dir", "DIR", "Data directory (default: the per-user ZUB folder)")),
      global(integer_arg("port", "PORT", 0, 65535, "Preferred loopback service port (default 9231)")),
      switch_arg("service", "Internal: run the background service in the foreground"),
  };
  // Hides the last option. This relies on --service being declared last; moving another option to
  // the end would hide that one instead.
  root.args.back().hidden = true;
  // Adds the commands after the root's own options are in place.
  root = add_subcommands(std::move(root));
  root.version = base::kVersion;
  root.about = "Zubra \xE2\x80\x94 capture, query and export USB traffic";
  root.long_about =
      "Controls the USB capture board through a background service. The service is started automatically; use "
      "`zubra3-cli service` to manage it.  Add --json to any command for machine output.";
  return root;
}

}  // namespace zub::cli
