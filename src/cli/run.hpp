// The run sequence of zubra3-cli: parse, export --data-dir and --port to the environment,
// resolve the data directory, then the service role, the short help or one command (after a
// check of the data directory, but for version).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "args/terminal_style.hpp"
#include "cli/cli_args.hpp"
#include "platform/data_dir.hpp"

namespace zub::service {
struct ServiceEndpoint;  // the address and token of a running service (the service client's)
}

namespace zub::cli {

// Where run writes, and how each stream may be styled.
struct RunOutput {
  std::ostream& out;
  std::ostream& err;
  args::TextStyle out_style;
  args::TextStyle err_style;
};

// Everything the run sequence does beyond the command line itself, so that tests drive it
// with fakes. Each may throw CoreError, which ends the run with exit code 1.
struct RunActions {
  platform::EnvLookup get_env;
  // Sets a variable for this process and every process it starts.
  std::function<void(const char* name, const std::string& value)> set_env;
  std::function<std::filesystem::path(const platform::EnvLookup& env)> resolve_data_dir;
  // Refuses a data directory that is not the user's own, creating nothing: before any command
  // but version starts a service or reads a state file or the log.
  std::function<void(const platform::EngineOptions& options, const platform::EnvLookup& env)> check_data_dir;
  // The running executable's path; nullopt when the system cannot tell.
  std::function<std::optional<std::filesystem::path>()> current_exe;
  // The service role; returns when the service has stopped (the default one ends the process
  // instead).
  std::function<void(const platform::EngineOptions& options, std::optional<uint16_t> port)> serve;
  // Finds a service answering for the data directory or starts one from `exe`.
  std::function<std::shared_ptr<const service::ServiceEndpoint>(const platform::EngineOptions& options,
                                                                 const std::optional<std::filesystem::path>& exe)>
      ensure_service;
  // Runs one command, its output on `out` and its warnings on `err`. `endpoint` is what
  // ensure_service returned for a command that needs a service (needs_service), and null for
  // the others.
  std::function<void(const Commands& command, bool json, const platform::EngineOptions& options,
                      const service::ServiceEndpoint* endpoint, std::ostream& out, std::ostream& err)>
      command;
};

// The process environment, /proc/self/exe, the service role, the launcher and the command
// actions.
RunActions default_actions();

// True for the commands that run ensures a service for before their action; false for
// version, web and the service commands, which need none or manage the service themselves.
bool needs_service(const Commands& command);

// The command's name as typed ("capture", "version").
std::string_view command_name(const Commands& command);

// The run sequence; `args` excludes the program name. Returns 0, or 2 when the parser ended
// the run (its text already written); throws CoreError when a later step fails.
int run(std::span<const std::string> args, const RunActions& actions, RunOutput& output);

// run with failures printed as "error: {}" on standard error: the process exit code.
int run_main(std::span<const std::string> args, const RunActions& actions, RunOutput& output);

}  // namespace zub::cli
