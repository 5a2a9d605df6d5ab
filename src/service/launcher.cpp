// Finding, starting, stopping and describing the background service.
#include "service/launcher.hpp"

#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/core_error.hpp"
#include "base/utf8.hpp"
#include "platform/file_lock.hpp"
#include "platform/process.hpp"

namespace zub::service {

namespace {

namespace fs = std::filesystem;
using base::CoreError;
using base::ErrorKind;

constexpr std::string_view kExecutableName = "zubra3-cli";
constexpr std::string_view kProductName = "Zubra";

WaitClock& clock_of(const LauncherOptions& options) {
  return options.clock != nullptr ? *options.clock : steady_wait_clock();
}

nlohmann::json probe_health(const ServiceEndpoint& endpoint, const LauncherOptions& options) {
  return service_request(endpoint, "GET", "/api/health", std::nullopt, options.health_limit, options.connect_limit);
}

bool answers_health(const ServiceEndpoint& endpoint, const LauncherOptions& options) {
  try {
    probe_health(endpoint, options);
    return true;
  } catch (const CoreError&) {
    return false;
  }
}

// The endpoint of the state files when it answers; every failure means "no service".
std::optional<ServiceEndpoint> healthy_endpoint(const fs::path& data_dir, const LauncherOptions& options) {
  auto endpoint = read_endpoint(data_dir);
  if (!endpoint || !answers_health(*endpoint, options)) return std::nullopt;
  return endpoint;
}

// A service holds the lock until its process ends: until then it may still hold the board.
// Unreadable counts as held, so the wait decides.
bool service_lock_held(const fs::path& data_dir) {
  try {
    return platform::FileLock::held_elsewhere(platform::lock_path(data_dir));
  } catch (const CoreError&) {
    return true;
  }
}

CoreError not_stopped() { return CoreError(ErrorKind::Timeout, "service did not stop"); }

// Polls until the service lock is free; false once `deadline` has passed first.
bool await_lock_release(const fs::path& data_dir, WaitClock& clock, std::chrono::steady_clock::time_point deadline,
                        const LauncherOptions& options) {
  for (;;) {
    if (clock.now() > deadline) return false;
    if (!service_lock_held(data_dir)) return true;
    clock.sleep_for(options.poll_interval);
  }
}

// A service whose port or token file is gone cannot be asked to stop, yet its lock shows it runs:
// it is stopped as a console interrupt would stop it, when its pid file names the process that
// holds the lock. The lock is proof enough where the name of the executable is not: a stale pid
// file may name another zubra3-cli by now.
void stop_unreachable_service(const fs::path& data_dir, const LauncherOptions& options) {
  const fs::path lock = platform::lock_path(data_dir);
  const std::optional<pid_t> pid = read_service_pid(data_dir);
  if (!pid || !platform::FileLock::held_by(lock, *pid) || !platform::send_stop_signal(*pid)) {
    if (!service_lock_held(data_dir)) return;  // it ended meanwhile
    throw CoreError(ErrorKind::Busy,
                    fmt::format("service is running but its port or token file is missing, and {} does not name its "
                                "process; end the {} --service process that holds {} (kill PID)",
                                platform::pid_path(data_dir).string(), kExecutableName, lock.string()));
  }
  WaitClock& clock = clock_of(options);
  if (!await_lock_release(data_dir, clock, clock.now() + options.exit_deadline, options)) {
    throw not_stopped();
  }
}

bool is_file(const fs::path& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

}  // namespace

fs::path choose_service_executable(const std::optional<fs::path>& given, const LauncherOptions& options) {
  if (given && is_file(*given)) return *given;
  if (const auto from_env = options.env("ZUB_SERVICE_EXE");
      from_env && !from_env->empty() && base::is_valid_utf8(*from_env) && is_file(*from_env)) {
    return fs::path(*from_env);
  }
  fs::path running;
  try {
    running = options.current_executable ? options.current_executable() : platform::current_executable();
  } catch (const std::system_error& error) {
    throw CoreError(ErrorKind::Config, fmt::format("cannot locate current executable: {}", error.code().message()));
  }
  if (base::ascii_lower(running.stem().string()) == kExecutableName) return running;
  const fs::path beside = running.parent_path() / kExecutableName;
  std::error_code ignored;
  if (fs::exists(beside, ignored)) return beside;
  throw CoreError(ErrorKind::NotFound,
                  fmt::format("cannot find the {} executable; set ZUB_SERVICE_EXE", kProductName));
}

ServiceEndpoint ensure_service(const fs::path& data_dir, const std::optional<fs::path>& executable,
                               const LauncherOptions& options) {
  if (auto endpoint = healthy_endpoint(data_dir, options)) return *endpoint;
  platform::ensure_layout(platform::EngineOptions{data_dir}, options.env);
  const fs::path chosen = choose_service_executable(executable, options);
  const std::string log = platform::log_path(data_dir).string();

  std::optional<platform::ChildProcess> child;
  try {
    child = platform::spawn_detached(chosen, {"--service"});
  } catch (const std::system_error& error) {
    throw CoreError(ErrorKind::Busy, fmt::format("cannot start {}: {}", chosen.string(), error.code().message()));
  }

  // The service publishes its state files once it listens; poll them and its health.
  WaitClock& clock = clock_of(options);
  const auto deadline = clock.now() + options.start_deadline;
  for (;;) {
    if (auto endpoint = healthy_endpoint(data_dir, options)) return *endpoint;
    if (const auto status = child->try_wait()) {
      throw CoreError(ErrorKind::Busy, fmt::format("{} exited with {}; see {}", chosen.string(), status->describe(), log));
    }
    if (clock.now() > deadline) {
      child->kill_and_reap();
      throw CoreError(ErrorKind::Timeout, fmt::format("{} did not become ready; see {}", chosen.string(), log));
    }
    clock.sleep_for(options.poll_interval);
  }
}

void stop_service(const fs::path& data_dir, const LauncherOptions& options) {
  const auto endpoint = read_endpoint(data_dir);
  if (!endpoint) {
    if (service_lock_held(data_dir)) stop_unreachable_service(data_dir, options);
    return;
  }
  try {
    service_request(*endpoint, "POST", "/api/service/stop", std::string_view("{}"), options.stop_request_limit,
                    options.connect_limit);
  } catch (const CoreError&) {
    // A failed stop request is not final: whether the service still answers decides.
  }
  WaitClock& clock = clock_of(options);
  const auto quiet_deadline = clock.now() + options.stop_deadline;
  const auto exit_deadline = clock.now() + options.exit_deadline;
  while (answers_health(*endpoint, options)) {
    clock.sleep_for(options.poll_interval);
    if (clock.now() > quiet_deadline) throw not_stopped();
  }
  if (!await_lock_release(data_dir, clock, exit_deadline, options)) {
    throw not_stopped();
  }
}

nlohmann::json service_status(const fs::path& data_dir, const LauncherOptions& options) {
  const auto endpoint = read_endpoint(data_dir);
  if (!endpoint) return {{"running", false}};
  const uint16_t port = endpoint->addr.port();
  try {
    nlohmann::json health = probe_health(*endpoint, options);
    return {{"health", std::move(health)}, {"port", port}, {"running", true}};
  } catch (const CoreError& error) {
    return {{"error", error.display()}, {"port", port}, {"running", false}};
  }
}

}  // namespace zub::service
