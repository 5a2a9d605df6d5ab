// The arguments of records and export and the subcommands of filter.
#include <utility>
#include <variant>

#include "args/value_parsers.hpp"
#include "cli/cli_grammar.hpp"

namespace zub::cli {

// The grammar is written in the argument parser's own declarations.
using namespace args;

namespace {

// Wraps parse_duration in a custom argument shown as DURATION: a parsed uint64_t becomes the
// ArgValue, and otherwise the string that parse_duration returned goes back as the variant's
// string alternative.
ArgDecl duration_arg(std::string id, std::string help) {
  return custom_arg(std::move(id), "DURATION",
                    [](std::string_view text) -> std::variant<ArgValue, std::string> {
                      std::variant<uint64_t, std::string> parsed = parse_duration(text);
                      if (auto* micros = std::get_if<uint64_t>(&parsed)) return ArgValue(*micros);
                      // The message is moved out of `parsed`, which is not used after this return.
                      return std::get<std::string>(std::move(parsed));
                    },
                    std::move(help));
}

// The four IO-window options, shared by records and export.
void add_io_window(std::vector<ArgDecl>& args) {
  // io_channel is range-checked here to 0 or 1, but io_edge is plain text: the parser does not
  // check the edge word, and IoWindowQuery carries it untrimmed for the engine to judge.
  args.push_back(duration_arg("io_before", "Include records up to this long before each selected IO edge"));
  args.push_back(duration_arg("io_after", "Include records up to this long after each selected IO edge"));
  args.push_back(integer_arg("io_channel", "0|1", 0, 1, "Use only IO0 or IO1 edges as anchors"));
  args.push_back(text_arg("io_edge", "rising|falling|any", "Use only rising or falling edges as anchors"));
}

}  // namespace

// The records query in the RecordsArgs group; when not given, the limit is 100 records and
// max_data is 32 payload bytes per packet.
CommandDecl records_command() {
  CommandDecl records = command("records", "Query live records retained in memory");
  records.group = "RecordsArgs";
  std::vector<ArgDecl>& args = records.args;
  // since is a sequence number, unlike export's since_ts, which is a hardware timestamp.
  args.push_back(count_arg("since", "SINCE", "Return records with this sequence number or later"));
  args.push_back(switch_arg("tail", "Return the newest records instead of the oldest retained ones"));
  args.push_back(with_default(count_arg("limit", "LIMIT", "Maximum records to return"), "100"));
  args.push_back(text_arg("filter", "FILTER", "Software filter expression, e.g. `addr == 5 && ep == 1`"));
  args.push_back(switch_arg("events", "Include sync, IO, bus and overflow events"));
  add_io_window(args);
  args.push_back(with_default(count_arg("max_data", "MAX_DATA", "Maximum payload bytes per packet"), "32"));
  return records;
}

// Export in the ExportArgs group, with defaults of jsonl and 256 payload bytes per packet, far
// more than the 32 that records uses; no_events and max_data are declared without help text.
CommandDecl export_command() {
  CommandDecl exp = command("export", "Export cached records to a file");
  exp.group = "ExportArgs";
  std::vector<ArgDecl>& args = exp.args;
  args.push_back(with_default(text_arg("format", "FORMAT", "raw or jsonl"), "jsonl"));
  args.push_back(text_arg("dest", "PATH", "Destination file (default: under <cache>/exports)"));
  args.push_back(text_arg("filter", "FILTER", "Software filter expression (JSONL only)"));
  // Ticks run at 60 MHz, so one second after tick zero is a since_ts of 60000000.
  args.push_back(count_arg("since_ts", "SINCE_TS", "Only records at or after this hardware timestamp (60 MHz ticks)"));
  args.push_back(switch_arg("no_events"));
  add_io_window(args);
  args.push_back(with_default(count_arg("max_data", "MAX_DATA"), "256"));
  return exp;
}

// Filter takes no action of its own: subcommand_required makes the parser demand one of show,
// software or hardware.
CommandDecl filter_command() {
  CommandDecl filter = command("filter", "Show or program capture filters");
  filter.group = "Filter";
  filter.subcommand_required = true;

  CommandDecl software = command("software", "Set or clear the software filter");
  // expr is positional and optional, so `filter software` on its own clears the software filter.
  software.args = {positional(text_arg("expr", "EXPR", "Filter expression; omit to clear"))};

  CommandDecl hardware = command("hardware", "Program the hardware transaction filter");
  hardware.group = "HwArgs";
  ArgDecl enable = switch_arg("enable", "Program conditions and enable filtering");
  // The conflict is declared on both switches, so each one's declaration names the other.
  ArgDecl disable = switch_arg("disable", "Disable filtering (conditions left in place)");
  disable.conflicts_with = {"enable"};
  enable.conflicts_with = {"disable"};
  // The integer bounds follow the field widths named in the help: a device address of 0..127, an
  // endpoint of 0..15, and one byte (0..255) for each mask.
  hardware.args = {
      std::move(enable),
      std::move(disable),
      with_default(text_arg("mode", "MODE", "drop or keep"), "drop"),
      integer_arg("addr", "ADDR", 0, 127, "Match this device address (0..127)"),
      integer_arg("ep", "EP", 0, 15, "Match this endpoint number (0..15)"),
      switch_arg("len_nz", "Match packets with a non-zero length"),
      integer_arg("type_mask", "MASK", 0, 255),
      integer_arg("resp_mask", "MASK", 0, 255),
      integer_arg("stat_mask", "MASK", 0, 255),
      switch_arg("clear", "Replace the configuration with a disabled filter"),
  };

  // The subcommands are listed in this order: show, software and hardware.
  filter.subcommands = {command("show", "Show the saved filter configuration"), std::move(software), std::move(hardware)};
  return filter;
}

}  // namespace zub::cli
