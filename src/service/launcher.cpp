// Finding, starting, stopping and describing the background service.
#include "service/launcher.hpp"

#include <unistd.h>  // geteuid

#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/core_error.hpp"
#include "base/utf8.hpp"
#include "platform/file_lock.hpp"
#include "platform/pinned_process.hpp"
#include "platform/process.hpp"
#include "platform/state_file.hpp"
#include "service/service_lock.hpp"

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

RequestOutcome probe_health(const ServiceEndpoint& endpoint, const LauncherOptions& options) {
  return attempt_service_request(endpoint, "GET", "/api/health", std::nullopt, options.health_limit,
                                 options.connect_limit);
}

bool answers_health(const ServiceEndpoint& endpoint, const LauncherOptions& options) {
  return probe_health(endpoint, options).reply.has_value();
}

// A service holds the lock until its process ends: until then it may still hold the board,
// whatever its state files say. Throws the lock file's CoreError (one that is not a regular
// file, cannot be opened, or whose file system refuses locks).
bool service_lock_held(const fs::path& data_dir) {
  return platform::FileLock::held_elsewhere(platform::lock_path(data_dir));
}

std::string lock_name(const fs::path& data_dir) { return platform::lock_path(data_dir).string(); }

fs::path cache_folder_of(const fs::path& data_dir, const LauncherOptions& options) {
  return platform::cache_dir(platform::EngineOptions{data_dir}, options.env);
}

// Who holds the locks of a data directory's service, as seen from outside.
enum class Holder {
  None,     // nobody: the state files are a dead service's
  Service,  // the lock file's holder: the service the state files name
  // Only the cache folder's, by this data directory's service: its lock file was removed, and it
  // takes it again and writes its state files again within its next look.
  Republishing,
  OtherDataDir,  // only the cache folder's, by the service of another data directory
};

// The lock file first; the cache folder's lock only when that is free. Throws the lock files'
// CoreError.
Holder lock_holder(const fs::path& data_dir, const LauncherOptions& options) {
  if (service_lock_held(data_dir)) return Holder::Service;
  const fs::path cache = cache_folder_of(data_dir, options);
  if (cache.empty()) return Holder::None;
  const fs::path cache_lock = cache / kCacheLockFileName;
  if (!platform::FileLock::held_elsewhere(cache_lock)) return Holder::None;
  // A holder that has not written its note yet is taken for this data directory's; the next
  // look tells.
  const std::optional<std::string> note = platform::read_state_file(cache_lock);
  if (!note || note->empty() || note == data_dir_note(data_dir)) return Holder::Republishing;
  return Holder::OtherDataDir;
}

// The holder once a service that is taking its lock file again has done so, looking until
// `deadline`. Throws the lock files' CoreError.
Holder settled_holder(const fs::path& data_dir, const LauncherOptions& options,
                      std::chrono::steady_clock::time_point deadline) {
  WaitClock& clock = clock_of(options);
  for (;;) {
    const Holder holder = lock_holder(data_dir, options);
    if (holder != Holder::Republishing || clock.now() > deadline) return holder;
    clock.sleep_for(options.poll_interval);
  }
}

// A file system that refuses locks is told before a service is started there, which would only
// fail to take them. Creates the lock files a new service takes at once anyway.
void require_lockable(const fs::path& data_dir, const LauncherOptions& options) {
  (void)platform::FileLock(platform::lock_path(data_dir)).try_lock();
  if (const fs::path cache = cache_folder_of(data_dir, options); !cache.empty()) {
    (void)platform::FileLock(cache / kCacheLockFileName).try_lock();
  }
}

// The service that holds the lock answered, but not as one this command line may use: asking
// again would get the same answer.
CoreError unusable(const fs::path& data_dir, const CoreError& why) {
  return CoreError(ErrorKind::Busy,
                   fmt::format("the service running on {} cannot be used: {}", data_dir.string(), why.message()));
}

CoreError no_endpoint(const fs::path& data_dir) {
  return CoreError(ErrorKind::Busy, fmt::format("a service holds {} but its port or token file is missing or damaged",
                                                lock_name(data_dir)));
}

CoreError not_answering(const fs::path& data_dir, const ServiceEndpoint& endpoint) {
  return CoreError(ErrorKind::Timeout, fmt::format("a service holds {} but does not answer at {}", lock_name(data_dir),
                                                   endpoint.addr.to_string()));
}

// What the wait for a running service found.
struct Found {
  std::optional<ServiceEndpoint> running;  // the endpoint of the service that answered
  std::optional<ServiceEndpoint> dead;     // else the state files' endpoint, a dead service's
};

// While a service holds the lock, or only its cache folder's (its lock file removed), its
// endpoint once it answers: no second service is started beside it, however slow it is. Once
// no service holds either, no running one, and the state files read last are a dead service's.
// Throws cache_in_use() at once for another data directory's service, unusable() at the first
// definite refusal, and at `deadline` not_answering() or no_endpoint().
Found await_running_service(const fs::path& data_dir, const LauncherOptions& options,
                            std::chrono::steady_clock::time_point deadline) {
  WaitClock& clock = clock_of(options);
  for (;;) {
    // The files before the lock: when no service holds it afterwards, whoever wrote them has
    // ended.
    std::optional<ServiceEndpoint> endpoint = read_endpoint(data_dir);
    const Holder holder = lock_holder(data_dir, options);
    if (holder == Holder::None) return Found{std::nullopt, std::move(endpoint)};
    if (holder == Holder::OtherDataDir) throw cache_in_use(cache_folder_of(data_dir, options));
    if (holder == Holder::Republishing) endpoint.reset();  // not this service's until it holds the lock file
    if (endpoint) {
      const RequestOutcome probe = probe_health(*endpoint, options);
      if (probe.reply) return Found{std::move(endpoint), std::nullopt};
      if (probe.definite) throw unusable(data_dir, *probe.error);
    }
    if (clock.now() > deadline) throw endpoint ? not_answering(data_dir, *endpoint) : no_endpoint(data_dir);
    clock.sleep_for(options.poll_interval);
  }
}

CoreError not_stopped() { return CoreError(ErrorKind::Timeout, "service did not stop"); }

// Polls until the service lets go of both its locks; false once `deadline` has passed first.
bool await_lock_release(const fs::path& data_dir, WaitClock& clock, std::chrono::steady_clock::time_point deadline,
                        const LauncherOptions& options) {
  for (;;) {
    if (clock.now() > deadline) return false;
    const Holder holder = lock_holder(data_dir, options);
    if (holder == Holder::None || holder == Holder::OtherDataDir) return true;
    clock.sleep_for(options.poll_interval);
  }
}

// Sends the stop signal to the process the pid file names, when that process runs as this
// user and holds the lock; false, with nothing sent, otherwise. The lock is proof enough where
// the name of the executable is not: a stale pid file may name another zubra3-cli by now. The
// process is pinned before it is looked at, so that neither the look nor the signal reaches a
// later process that was given its pid.
bool signal_lock_holder(const fs::path& data_dir) {
  const std::optional<pid_t> pid = read_service_pid(data_dir);
  if (!pid) return false;
  const std::optional<platform::PinnedProcess> process = platform::PinnedProcess::pin(*pid);
  if (!process || process->effective_uid() != ::geteuid() ||
      !platform::FileLock::held_by(platform::lock_path(data_dir), *pid) || !process->alive()) {
    return false;
  }
  return process->send_stop_signal();
}

// A signalled service stops as a console interrupt would stop it: its lock goes with its process.
void await_signalled_stop(const fs::path& data_dir, const LauncherOptions& options) {
  WaitClock& clock = clock_of(options);
  if (!await_lock_release(data_dir, clock, clock.now() + options.exit_deadline, options)) {
    throw not_stopped();
  }
}

// A service whose port or token file is gone cannot be asked to stop, yet its lock shows it runs:
// it is stopped through its process when its pid file names the process that holds the lock.
void stop_unreachable_service(const fs::path& data_dir, const LauncherOptions& options) {
  if (!signal_lock_holder(data_dir)) {
    if (!service_lock_held(data_dir)) return;  // it ended meanwhile
    throw CoreError(ErrorKind::Busy,
                    fmt::format("service is running but its port or token file is missing, and {} does not name its "
                                "process; end the {} --service process that holds {} (kill PID)",
                                platform::pid_path(data_dir).string(), kExecutableName, lock_name(data_dir)));
  }
  await_signalled_stop(data_dir, options);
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
  platform::check_layout(platform::EngineOptions{data_dir}, options.env);  // before a state file is read
  WaitClock& clock = clock_of(options);
  const Found found = await_running_service(data_dir, options, clock.now() + options.start_deadline);
  if (found.running) return *found.running;
  const std::optional<ServiceEndpoint>& stale = found.dead;
  platform::ensure_layout(platform::EngineOptions{data_dir}, options.env);
  require_lockable(data_dir, options);
  const fs::path chosen = choose_service_executable(executable, options);
  const std::string log = platform::log_path(data_dir).string();

  // The new service takes the lock before it replaces the state files: until then they still
  // name the service that died, and whatever listens on their port now.
  std::optional<platform::ChildProcess> child;
  try {
    child = platform::spawn_detached(chosen, {"--service"});
  } catch (const std::system_error& error) {
    throw CoreError(ErrorKind::Busy, fmt::format("cannot start {}: {}", chosen.string(), error.code().message()));
  }

  // The service publishes its state files once it listens; poll them and its health.
  const auto deadline = clock.now() + options.start_deadline;
  for (;;) {
    const std::optional<ServiceEndpoint> endpoint = read_endpoint(data_dir);
    if (endpoint && !(stale && endpoint->token == stale->token) && service_lock_held(data_dir)) {
      const RequestOutcome probe = probe_health(*endpoint, options);
      if (probe.reply) return *endpoint;
      if (probe.definite) throw unusable(data_dir, *probe.error);
    }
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
  WaitClock& clock = clock_of(options);
  // No service runs here, whatever the state files say; one taking its lock file again is
  // waited for.
  if (settled_holder(data_dir, options, clock.now() + options.start_deadline) != Holder::Service) return;
  const auto endpoint = read_endpoint(data_dir);
  if (!endpoint) {
    stop_unreachable_service(data_dir, options);
    return;
  }
  try {
    service_request(*endpoint, "POST", "/api/service/stop", std::string_view("{}"), options.stop_request_limit,
                    options.connect_limit);
  } catch (const CoreError&) {
    // Refused, or not answered as ours: the token or port file no longer names this service
    // (overwritten, or its port taken by another process). Its process can still be told.
    if (signal_lock_holder(data_dir)) {
      await_signalled_stop(data_dir, options);
      return;
    }
    // Otherwise whether the service still answers decides: it may be stopping already.
  }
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
  const auto not_running = [&endpoint](const CoreError& error, bool locked) {
    nlohmann::json status{{"error", error.display()}, {"running", false}};
    if (endpoint) status["port"] = endpoint->addr.port();
    if (locked) status["locked"] = true;
    return status;
  };
  try {
    // The lock first: without it the files are a dead service's, and whoever listens on their
    // port now is sent nothing, not even a look with the old token.
    const Holder holder = settled_holder(data_dir, options, clock_of(options).now() + options.start_deadline);
    if (holder == Holder::OtherDataDir) return not_running(cache_in_use(cache_folder_of(data_dir, options)), false);
    if (holder != Holder::Service) {
      if (!endpoint) return {{"running", false}};
      return not_running(CoreError(ErrorKind::Busy, fmt::format("cannot reach service at {}: no service holds {}",
                                                                endpoint->addr.to_string(), lock_name(data_dir))),
                         false);
    }
  } catch (const CoreError& error) {
    return not_running(error, false);
  }
  if (!endpoint) return not_running(no_endpoint(data_dir), true);
  RequestOutcome probe = probe_health(*endpoint, options);
  if (!probe.reply) return not_running(*probe.error, true);
  return {{"health", std::move(*probe.reply)}, {"port", endpoint->addr.port()}, {"running", true}};
}

}  // namespace zub::service
