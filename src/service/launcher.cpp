// Finding, starting, stopping and describing the background service.
#include "service/launcher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/core_error.hpp"
#include "base/utf8.hpp"
#include "platform/file_lock.hpp"
#include "platform/pinned_process.hpp"
#include "platform/process.hpp"
#include "platform/state_file.hpp"
#include "service/lock_holder.hpp"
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

Holder holder_of(const fs::path& data_dir, const LauncherOptions& options) {
  return lock_holder(data_dir, cache_folder_of(data_dir, options));
}

// The holder once a service that is taking its lock file again has done so, looking until
// `deadline`. Throws the lock files' CoreError.
Holder settled_holder(const fs::path& data_dir, const LauncherOptions& options,
                      std::chrono::steady_clock::time_point deadline) {
  WaitClock& clock = clock_of(options);
  for (;;) {
    const Holder holder = holder_of(data_dir, options);
    if (holder != Holder::Republishing || clock.now() > deadline) return holder;
    clock.sleep_for(options.poll_interval);
  }
}

// The service that holds the lock answered, but not as one this command line may use: asking
// again would get the same answer.
CoreError unusable(const fs::path& data_dir, const CoreError& why) {
  return CoreError(ErrorKind::Busy,
                   fmt::format("the service running on {} cannot be used: {}", data_dir.string(), why.message()));
}

// A refusal of the token stands only while the token file still holds the token that was sent:
// a service that started meanwhile has written its own.
bool refusal_stands(const fs::path& data_dir, const ServiceEndpoint& asked, const RequestOutcome& probe) {
  if (!probe.definite) return false;
  if (probe.status != 401) return true;
  const std::optional<ServiceEndpoint> now = read_endpoint(data_dir);
  return now && now->token == asked.token;
}

// Why the lock holder's endpoint cannot be read: its state files are damaged once it has held
// the lock for longer than it takes a service to write them; until then it is starting still.
CoreError no_endpoint(const fs::path& data_dir, const LauncherOptions& options) {
  if (lock_held_for(data_dir, options.publish_window)) {
    if (const std::optional<StateFileProblem> problem = endpoint_problem(data_dir)) {
      return CoreError(ErrorKind::Busy,
                       fmt::format("a service holds {} but its state file {} {}; `{} service stop` ends it",
                                   lock_name(data_dir), problem->file.string(), problem->what, kExecutableName));
    }
  }
  return CoreError(ErrorKind::Busy,
                   fmt::format("a service holds {} but has not published its port and token yet", lock_name(data_dir)));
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
// refusal that stands, no_endpoint() at once for damaged state files, and at `deadline`
// not_answering() or no_endpoint().
Found await_running_service(const fs::path& data_dir, const LauncherOptions& options,
                            std::chrono::steady_clock::time_point deadline) {
  WaitClock& clock = clock_of(options);
  for (;;) {
    // The files before the lock: when no service holds it afterwards, whoever wrote them has
    // ended.
    std::optional<ServiceEndpoint> endpoint = read_endpoint(data_dir);
    const Holder holder = holder_of(data_dir, options);
    if (holder == Holder::None) return Found{std::nullopt, std::move(endpoint)};
    if (holder == Holder::OtherDataDir) throw cache_in_use(cache_folder_of(data_dir, options));
    if (holder == Holder::Republishing) endpoint.reset();  // not this service's until it holds the lock file
    if (endpoint) {
      const RequestOutcome probe = probe_health(*endpoint, options);
      if (probe.reply) return Found{std::move(endpoint), std::nullopt};
      if (refusal_stands(data_dir, *endpoint, probe)) throw unusable(data_dir, *probe.error);
    } else if (holder == Holder::Service && lock_held_for(data_dir, options.publish_window) &&
               endpoint_problem(data_dir)) {
      throw no_endpoint(data_dir, options);
    }
    if (clock.now() > deadline) throw endpoint ? not_answering(data_dir, *endpoint) : no_endpoint(data_dir, options);
    clock.sleep_for(options.poll_interval);
  }
}

CoreError not_stopped() { return CoreError(ErrorKind::Timeout, "service did not stop"); }

// Polls until the service lets go of both its locks; false once `deadline` has passed first.
bool await_lock_release(const fs::path& data_dir, WaitClock& clock, std::chrono::steady_clock::time_point deadline,
                        const LauncherOptions& options) {
  for (;;) {
    if (clock.now() > deadline) return false;
    const Holder holder = holder_of(data_dir, options);
    if (holder == Holder::None || holder == Holder::OtherDataDir) return true;
    clock.sleep_for(options.poll_interval);
  }
}

// A service that cannot be asked to stop (`cause`) is sent the stop signal, as a console
// interrupt would stop it, and awaited: the process the kernel names as the lock's holder, when
// it runs as this user, holds the lock and is alive after that look. The lock is proof enough
// where the name of the executable is not, and the process is pinned before it is looked at, so
// that neither the look nor the signal reaches a later process given its pid. Throws Busy with
// `cause` and why nothing could be signalled, or not_stopped().
void stop_through_process(const fs::path& data_dir, const std::string& cause, const LauncherOptions& options) {
  const PinnedHolder holder = pin_lock_holder(data_dir);
  // alive() cannot be staged cheaply in a test: the process would have to end between the look
  // at its descriptors and this call.
  if (!holder.process || !holder.process->alive() || !holder.process->send_stop_signal()) {
    if (holder_of(data_dir, options) != Holder::Service) return;  // it ended meanwhile
    throw CoreError(ErrorKind::Busy, fmt::format("service is running but {}, and {}; end the {} --service process "
                                                 "that holds {} (kill PID)",
                                                 cause, holder.process ? "it has ended" : holder.why, kExecutableName,
                                                 lock_name(data_dir)));
  }
  WaitClock& clock = clock_of(options);
  if (!await_lock_release(data_dir, clock, clock.now() + options.exit_deadline, options)) throw not_stopped();
}

// The log the service writes from its start: its standard error, opened here in the held logs
// folder (appended to, 0600) so that an error before its own log step reaches it too.
struct StartLog {
  platform::UniqueFd fd;
  off_t start = 0;  // where this service's lines begin
};

void open_start_log(const platform::HeldFolder& logs, StartLog& log) {
  log.fd = logs.open_file(platform::kLogFileName, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY);
  if (!log.fd) return;  // the service then starts without it, as before
  struct stat info {};
  if (::fstat(log.fd.get(), &info) == 0) log.start = info.st_size;
}

// The last "error: " line a service that ended wrote into its log, without that prefix.
std::optional<std::string> last_error_line(const fs::path& log, off_t from) {
  const int fd = ::open(log.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  constexpr size_t kTail = 64 * 1024;  // an error line is near the end
  struct stat info {};
  std::string text;
  if (::fstat(fd, &info) == 0 && info.st_size > from) {
    const off_t begin = std::max<off_t>(from, info.st_size - static_cast<off_t>(kTail));
    text.resize(static_cast<size_t>(info.st_size - begin));
    const ssize_t got = ::pread(fd, text.data(), text.size(), begin);
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  }
  ::close(fd);
  std::optional<std::string> found;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = std::string_view(text).substr(at, end - at);
    if (line.starts_with("error: ") && base::is_valid_utf8(line)) found = std::string(line.substr(7));
    at = end + 1;
  }
  return found;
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
  const platform::HeldLayout layout = platform::hold_layout(platform::EngineOptions{data_dir}, options.env);
  require_lockable(data_dir, cache_folder_of(data_dir, options));
  const fs::path chosen = choose_service_executable(executable, options);
  const fs::path log = platform::log_path(data_dir);
  StartLog start_log;
  open_start_log(layout.folders->logs, start_log);

  // The new service takes the lock before it replaces the state files: until then they still
  // name the service that died, and whatever listens on their port now.
  std::optional<platform::ChildProcess> child;
  try {
    child = platform::spawn_detached(chosen, {"--service"}, start_log.fd.get());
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
      if (refusal_stands(data_dir, *endpoint, probe)) throw unusable(data_dir, *probe.error);
    }
    if (const auto status = child->try_wait()) {
      if (const std::optional<std::string> why = last_error_line(log, start_log.start)) {
        throw CoreError(ErrorKind::Busy, fmt::format("{} exited with {}: {}", chosen.string(), status->describe(), *why));
      }
      throw CoreError(ErrorKind::Busy,
                      fmt::format("{} exited with {}; see {}", chosen.string(), status->describe(), log.string()));
    }
    if (clock.now() > deadline) {
      child->kill_and_reap();
      throw CoreError(ErrorKind::Timeout, fmt::format("{} did not become ready; see {}", chosen.string(), log.string()));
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
    stop_through_process(data_dir, "its port or token file is missing or damaged", options);
    return;
  }
  try {
    service_request(*endpoint, "POST", "/api/service/stop", std::string_view("{}"), options.stop_request_limit,
                    options.connect_limit);
  } catch (const CoreError& error) {
    // Refused, or not answered as ours: the token or port file no longer names this service
    // (overwritten, or its port taken by another process), or it is stuck. Its process can
    // still be told; one that is stopping already takes the signal for the same stop.
    stop_through_process(data_dir, fmt::format("it cannot be asked to stop ({})", error.message()), options);
    return;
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
  if (!endpoint) return not_running(no_endpoint(data_dir, options), true);
  RequestOutcome probe = probe_health(*endpoint, options);
  if (!probe.reply) return not_running(*probe.error, true);
  return {{"health", std::move(*probe.reply)}, {"port", endpoint->addr.port()}, {"running", true}};
}

}  // namespace zub::service
