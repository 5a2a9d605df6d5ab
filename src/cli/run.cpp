// The run sequence and the actions it is wired with by default.
#include "cli/run.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "api/service_role.hpp"
#include "args/arg_parser.hpp"
#include "base/core_error.hpp"
#include "capture/engine.hpp"
#include "cli/cli_from_matches.hpp"
#include "cli/cli_grammar.hpp"
#include "cli/dispatch.hpp"
#include "cli/usb_backend.hpp"
#include "service/launcher.hpp"

namespace zub::cli {

namespace {

using base::CoreError;
using base::ErrorKind;

// Indexed by the position of the command in Commands.
constexpr std::string_view kCommandNames[] = {
    "list",   "status", "info",    "capture",  "records", "stats",   "counters", "timestamp", "export", "filter", "speed",
    "led",    "io",     "probe",   "cache",    "firmware", "recover", "service", "config",    "web",    "version",
};
// The table's length must match the number of Commands alternatives, so adding a command without a
// name here fails to compile. The order must also follow the variant's order.
static_assert(std::size(kCommandNames) == std::variant_size_v<Commands>);

void write_parser_exit(const args::ParseExit& exit, RunOutput& output) {
  // The parser decides the stream. Its text is written as given and flushed at once, so it appears
  // before the process exits.
  std::ostream& stream = exit.to_stderr ? output.err : output.out;
  stream << exit.text;
  stream.flush();
}

void set_process_env(const char* name, const std::string& value) {
  // An existing value is overwritten. A failure is reported as an IO error built from errno.
  if (::setenv(name, value.c_str(), 1) != 0) throw CoreError::io(std::error_code(errno, std::generic_category()));
}

// The composition root's choice for the engine: the USB backend the environment asks for.
capture::EngineEnvironment engine_environment() {
  capture::EngineEnvironment environment;
  environment.usb = make_usb_host();
  return environment;
}

std::optional<std::filesystem::path> process_exe() {
  std::error_code error;
  // This reads the Linux /proc link to the running binary. Any failure gives no path rather than
  // an error.
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return path;
}

}  // namespace

// The variant's index selects the name, so this relies on the order checked by the static_assert.
std::string_view command_name(const Commands& command) { return kCommandNames[command.index()]; }

bool needs_service(const Commands& command) {
  // Only version, web and service run without a service being ensured first.
  return !std::holds_alternative<cmd::Version>(command) && !std::holds_alternative<cmd::Web>(command) &&
         !std::holds_alternative<cmd::Service>(command);
}

RunActions default_actions() {
  // Each member is a callable that run() calls through RunActions, so the run sequence can be
  // driven with other actions.
  RunActions actions;
  actions.get_env = platform::process_env;
  actions.set_env = set_process_env;
  actions.resolve_data_dir = [](const platform::EnvLookup& env) { return platform::resolve_data_dir(env); };
  actions.check_data_dir = [](const platform::EngineOptions& options, const platform::EnvLookup& env) {
    platform::check_layout(options, env);
  };
  actions.current_exe = process_exe;
  actions.serve = [](const platform::EngineOptions& options, std::optional<uint16_t> port) {
    api::serve_and_exit(options, port, engine_environment);
  };
  actions.ensure_service = [](const platform::EngineOptions& options, const std::optional<std::filesystem::path>& exe)
      -> std::shared_ptr<const service::ServiceEndpoint> {
    return std::make_shared<const service::ServiceEndpoint>(service::ensure_service(options.data_dir, exe));
  };
  actions.command = [](const Commands& command, bool json, const platform::EngineOptions& options,
                       const service::ServiceEndpoint* endpoint, std::ostream& out, std::ostream& err) {
    // The API exists only when there is an endpoint. The service control is built anew for each
    // command from the data directory and the binary's path.
    std::optional<EndpointApi> api;
    if (endpoint != nullptr) api.emplace(*endpoint);
    const std::unique_ptr<ServiceControl> control = launcher_control(options.data_dir, process_exe());
    dispatch_command(command, json, options.data_dir, CommandServices{api ? &*api : nullptr, control.get()}, out,
                     err);
  };
  return actions;
}

namespace {

// Step 1 of the run: the parsed command line, or the exit code of a run the parser ended.
std::variant<Cli, int> parse_command_line(const args::CommandDecl& root, std::span<const std::string> args,
                                          RunOutput& output) {
  // The path starts at the root, so a fault raised before matching reports its usage error against
  // the root command.
  args::CommandPath path{&root};
  try {
    std::variant<args::ArgMatches, args::ParseExit> parsed = parse_args(root, args, output.out_style, output.err_style);
    if (auto* exit = std::get_if<args::ParseExit>(&parsed)) {
      write_parser_exit(*exit, output);
      // The parser ended the run itself, for example with help or a syntax error, and its own exit
      // code is returned.
      return exit->code;
    }
    args::ArgMatches& matches = std::get<args::ArgMatches>(parsed);
    path = matched_path(root, matches);
    std::variant<Cli, std::string> extracted = cli_from_matches(matches);
    if (auto* message = std::get_if<std::string>(&extracted)) {
      // Matches that cannot be turned into a Cli are reported like a syntax error, with the usage
      // exit code.
      write_parser_exit(usage_error(path, *message, output.err_style), output);
      return args::kUsageExitCode;
    }
    return std::get<Cli>(std::move(extracted));
  } catch (const args::ArgFault& fault) {
    // The grammar and the record disagree: a fault of this program, reported like a syntax
    // error so that nothing runs.
    write_parser_exit(usage_error(path, fmt::format("internal error: {}", fault.what()), output.err_style), output);
    return args::kUsageExitCode;
  }
}

}  // namespace

int run(std::span<const std::string> args, const RunActions& actions, RunOutput& output) {
  const args::CommandDecl root = build_cli();
  std::variant<Cli, int> parsed = parse_command_line(root, args, output);
  if (const int* code = std::get_if<int>(&parsed)) return *code;
  const Cli& cli = std::get<Cli>(parsed);

  // Both are put into the environment before the data directory is resolved, which reads through
  // get_env.
  if (cli.data_dir) actions.set_env("ZUB_DATA_DIR", cli.data_dir->string());
  if (cli.port) actions.set_env("ZUB_SERVICE_PORT", fmt::format("{}", *cli.port));

  const platform::EngineOptions options{actions.resolve_data_dir(actions.get_env), false};

  // Service mode only serves. It skips the data directory check and the command dispatch, and
  // returns 0 when serve returns.
  if (cli.service) {
    actions.serve(options, cli.port);
    return 0;
  }
  if (!cli.command) {
    output.out << render_help(args::CommandPath{&root}, args::HelpLength::Short, output.out_style) << '\n';
    output.out.flush();
    // A failed write of the help becomes a Config error with errno's text, or EIO's when errno is
    // 0.
    if (!output.out) throw CoreError(ErrorKind::Config, std::strerror(errno != 0 ? errno : EIO));
    return 0;
  }
  // Only version runs without checking the data directory.
  if (!std::holds_alternative<cmd::Version>(*cli.command)) actions.check_data_dir(options, actions.get_env);
  std::shared_ptr<const service::ServiceEndpoint> endpoint;
  // Commands without a service get a null endpoint, and the command action then builds no API.
  if (needs_service(*cli.command)) endpoint = actions.ensure_service(options, actions.current_exe());
  actions.command(*cli.command, cli.json, options, endpoint.get(), output.out, output.err);
  output.out.flush();
  output.err.flush();
  return 0;
}

// A CoreError prints its display text and any other std::exception its what(). Both exit with 1,
// while exceptions of other types are not caught here.
int run_main(std::span<const std::string> args, const RunActions& actions, RunOutput& output) {
  try {
    return run(args, actions, output);
  } catch (const CoreError& error) {
    output.err << "error: " << error.display() << '\n';
  } catch (const std::exception& error) {
    // Anything else escaping an action is still a failed command, not a crash.
    output.err << "error: " << error.what() << '\n';
  }
  output.err.flush();
  return 1;
}

}  // namespace zub::cli
