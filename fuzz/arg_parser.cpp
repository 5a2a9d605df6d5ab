// Fuzz target of the argument parser: the input is a command line, arguments separated by
// NUL bytes, matched against the real command tree. The first byte picks the colour and the
// width. Every outcome must be matches that read into Cli, or help (code 0, standard output)
// or an error (code 2, standard error, starting "error: " unless it is a command's help).
// Each argument also goes through the size and duration parsers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "args/arg_parser.hpp"
#include "args/value_parsers.hpp"
#include "base/core_error.hpp"
#include "cli/cli_from_matches.hpp"
#include "cli/cli_grammar.hpp"

namespace {

void check_value_parsers(std::string_view text) {
  try {
    if (zub::args::parse_size(text) == 0) std::abort();  // a size is at least one byte
  } catch (const zub::base::CoreError& error) {
    if (error.kind() != zub::base::ErrorKind::Config) std::abort();
  }
  const auto duration = zub::args::parse_duration(text);
  if (const auto* message = std::get_if<std::string>(&duration)) {
    if (message->find("duration") == std::string::npos) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t shape = data[0];
  const zub::args::TextStyle style{(shape & 1) != 0, zub::args::kMinWidth + shape / 2};
  std::vector<std::string> args;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t start = 0;
  while (start <= rest.size() && args.size() < 64) {
    size_t end = rest.find('\0', start);
    if (end == std::string_view::npos) end = rest.size();
    args.emplace_back(rest.substr(start, end - start));
    start = end + 1;
  }
  if (rest.empty()) args.clear();
  for (const std::string& arg : args) check_value_parsers(arg);

  static const zub::args::CommandDecl root = zub::cli::build_cli();
  auto parsed = zub::args::parse_args(root, args, style, style);
  if (auto* exit = std::get_if<zub::args::ParseExit>(&parsed)) {
    if (exit->code == 0 && exit->to_stderr) std::abort();
    if (exit->code == zub::args::kUsageExitCode && !exit->to_stderr) std::abort();
    if (exit->code != 0 && exit->code != zub::args::kUsageExitCode) std::abort();
    if (exit->text.empty()) std::abort();
    return 0;
  }
  auto& matches = std::get<zub::args::ArgMatches>(parsed);
  zub::args::matched_path(root, matches);
  // With this grammar every accepted line reads into Cli; an ArgFault here aborts.
  auto cli = zub::cli::cli_from_matches(matches);
  if (!std::holds_alternative<zub::cli::Cli>(cli)) std::abort();
  return 0;
}
