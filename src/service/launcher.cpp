// Finding, starting, stopping and describing the background service.
#include "service/launcher.hpp"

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
#include "service/start_log.hpp"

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

// The executables a service of ours may run: the one ZUB_SERVICE_EXE names and the running one.
ServicePrograms programs_of(const LauncherOptions& options) {
  ServicePrograms programs;
  if (const auto from_env = options.env("ZUB_SERVICE_EXE"); from_env && !from_env->empty()) {
    programs.executables.emplace_back(*from_env);
  }
  try {
    programs.executables.push_back(options.current_executable ? options.current_executable()
                                                              : platform::current_executable());
  } catch (const std::system_error&) {
    // Not known: services are still told by their executable's name.
  }
  return programs;
}

using Deadline = std::chrono::steady_clock::time_point;

// A look bounded by its wait's `deadline`, which it looks at inside: it may go on for a poll
// past it, as the wait's last look, after which the wait gives its own error.
LookOptions look_options(const LauncherOptions& options, Deadline deadline) {
  WaitClock& clock = clock_of(options);
  LookOptions look;
  look.lock_list = options.lock_list;
  look.programs = programs_of(options);
  look.expired = [&clock, bound = std::max(deadline, clock.now()) + options.poll_interval] { return clock.now() > bound; };
  return look;
}

LockLook look_of(const fs::path& data_dir, const LauncherOptions& options, Deadline deadline) {
  return look_at_locks(data_dir, cache_folder_of(data_dir, options), look_options(options, deadline));
}

PinnedHolder pinned_holder(const fs::path& data_dir, const LockLook& seen, const LauncherOptions& options,
                           Deadline deadline) {
  return pin_lock_holder(data_dir, cache_folder_of(data_dir, options), seen, look_options(options, deadline));
}

// A holder that only keeps the lock file from its place for a while.
bool holds_only_elsewhere(Holder holder) { return holder == Holder::CacheLockOnly || holder == Holder::RemovedLockFile; }

// The look once a service that is making its lock file again has done so, looking until
// `deadline`; at once when something is in that lock file's way. Throws the lock files'
// CoreError and the Timeout of a look that outlives the deadline.
LockLook settled_look(const fs::path& data_dir, const LauncherOptions& options, Deadline deadline) {
  WaitClock& clock = clock_of(options);
  for (;;) {
    LockLook look = look_of(data_dir, options, deadline);
    if (!holds_only_elsewhere(look.holder) || !lock_file_gap(data_dir).remade_by_service || clock.now() > deadline) {
      return look;
    }
    clock.sleep_for(options.poll_interval);
  }
}

// The service of this data directory runs on in the folder it was moved to.
CoreError moved_away(const fs::path& data_dir, const LockLook& look) {
  return CoreError(ErrorKind::Busy, fmt::format("the service of {} holds its lock file at {}, where it was moved; "
                                                "`{} service stop` ends it",
                                                data_dir.string(), look.held_lock_file.string(), kExecutableName));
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

// Why the lock holder's endpoint cannot be read: `damaged`, the state files' problem once it has
// held the lock for longer than it takes a service to write them; until then it is starting.
CoreError no_endpoint(const fs::path& data_dir, const std::optional<StateFileProblem>& damaged) {
  if (damaged) {
    return CoreError(ErrorKind::Busy,
                     fmt::format("a service holds {} but its state file {} {}; `{} service stop` ends it",
                                 lock_name(data_dir), damaged->file.string(), damaged->what, kExecutableName));
  }
  return CoreError(ErrorKind::Busy,
                   fmt::format("a service holds {} but has not published its port and token yet", lock_name(data_dir)));
}

// The state files' problem when the lock holder has held the lock for the publish window.
std::optional<StateFileProblem> damaged_files(const fs::path& data_dir, const PinnedHolder& holder,
                                              const LauncherOptions& options) {
  if (!holder.process || !lock_held_for(data_dir, *holder.process, options.publish_window)) return std::nullopt;
  return endpoint_problem(data_dir);
}

CoreError not_answering(const fs::path& data_dir, const ServiceEndpoint& endpoint) {
  return CoreError(ErrorKind::Timeout, fmt::format("a service holds {} but does not answer at {}", lock_name(data_dir),
                                                   endpoint.addr.to_string()));
}

// A process of this user that is not our service holds `lock`: no service can run here.
CoreError held_by_other_program(const PinnedHolder& holder, const fs::path& data_dir, const fs::path& lock) {
  return CoreError(ErrorKind::Busy, fmt::format("{}: no service runs on {} while it holds {}", holder.why,
                                                data_dir.string(), lock.string()));
}

// The lock file `holder` does not hold at its name: a service holds only its cache folder's
// lock, or a removed lock file, and cannot have it back (`gap`).
CoreError lock_file_out_of_place(const fs::path& data_dir, const LauncherOptions& options, Holder holder,
                                 const LockFileGap& gap) {
  const std::string held =
      holder == Holder::CacheLockOnly
          ? fmt::format("the lock of its cache folder {} but not {}",
                        cache_folder_of(data_dir, options).string(), lock_name(data_dir))
          : fmt::format("the lock of {}, which was removed", lock_name(data_dir));
  return CoreError(ErrorKind::Busy, fmt::format("a service holds {}: {}; `{} service stop` ends it", held, gap.what,
                                                kExecutableName));
}

// Remembers a lock holder that is not our service across looks: a command line that looks at
// the lock holds it for a moment too, so only one seen again at the next look counts.
class OtherProgramSeen {
 public:
  // Whether `holder` names the same other program as the look before.
  bool again(const PinnedHolder& holder) {
    const bool same = holder.other_program && previous_ == holder.other_program;
    previous_ = holder.other_program;
    return same;
  }

 private:
  std::optional<pid_t> previous_;
};

// What the wait for a running service found.
struct Found {
  std::optional<ServiceEndpoint> running;  // the endpoint of the service that answered
  std::optional<ServiceEndpoint> dead;     // else the state files' endpoint, a dead service's
};

// Whether a state file the holder published is missing, not damaged: its service writes it
// again at its next keep.
bool only_missing(const StateFileProblem& problem) { return problem.what == "is missing"; }

// While a process holds the lock file, its service's endpoint once it answers: no second
// service is started beside it, however slow it is. While a service holds only its cache
// folder's lock or a removed lock file, the same once it holds its lock file again, within the
// relock window; a state file of the holder's that is missing is awaited as long. Once no
// process holds either lock, no running one, and the state files read last are a dead
// service's. Throws cache_in_use() at once for another data directory's service, moved_away()
// at once for this one's that was moved, unusable() at the first refusal that stands,
// held_by_other_program() at the second look that sees one, no_endpoint() for damaged state
// files, lock_file_out_of_place() when the lock file cannot come back, and at `deadline`
// not_answering() or no_endpoint(); the Timeout of a look that outlives it.
Found await_running_service(const fs::path& data_dir, const LauncherOptions& options, Deadline deadline) {
  WaitClock& clock = clock_of(options);
  const auto relock_deadline = std::min(deadline, clock.now() + options.relock_window);
  std::optional<Deadline> missing_until;
  OtherProgramSeen other;
  for (;;) {
    // The files before the lock: when no service holds it afterwards, whoever wrote them has
    // ended.
    std::optional<ServiceEndpoint> endpoint = read_endpoint(data_dir);
    const LockLook look = look_of(data_dir, options, deadline);
    const Holder holder = look.holder;
    if (holder == Holder::None) return Found{std::nullopt, std::move(endpoint)};
    if (holder == Holder::OtherDataDir) throw cache_in_use(cache_folder_of(data_dir, options));
    if (holder == Holder::MovedLockFile) throw moved_away(data_dir, look);
    if (holds_only_elsewhere(holder)) {
      endpoint.reset();  // not this service's until it holds the lock file
      const LockFileGap gap = lock_file_gap(data_dir);
      if (!gap.remade_by_service || clock.now() > relock_deadline) {
        const PinnedHolder pinned = pinned_holder(data_dir, look, options, deadline);
        if (pinned.other_program) throw held_by_other_program(pinned, data_dir, lock_name(data_dir));
        throw lock_file_out_of_place(data_dir, options, holder, gap);
      }
    } else {
      if (endpoint) {
        const RequestOutcome probe = probe_health(*endpoint, options);
        if (probe.reply) return Found{std::move(endpoint), std::nullopt};
        if (refusal_stands(data_dir, *endpoint, probe)) throw unusable(data_dir, *probe.error);
      }
      // No answer: the holder may be no service at all, or one whose files are damaged.
      const PinnedHolder pinned = pinned_holder(data_dir, look, options, deadline);
      if (other.again(pinned)) throw held_by_other_program(pinned, data_dir, platform::lock_path(data_dir));
      if (!endpoint) {
        if (const std::optional<StateFileProblem> damaged = damaged_files(data_dir, pinned, options)) {
          if (!only_missing(*damaged)) throw no_endpoint(data_dir, damaged);
          if (!missing_until) missing_until = std::min(deadline, clock.now() + options.relock_window);
          if (clock.now() > *missing_until) throw no_endpoint(data_dir, damaged);
        }
      }
    }
    if (clock.now() > deadline) {
      throw endpoint ? not_answering(data_dir, *endpoint) : no_endpoint(data_dir, std::nullopt);
    }
    clock.sleep_for(options.poll_interval);
  }
}

CoreError not_stopped() { return CoreError(ErrorKind::Timeout, "service did not stop"); }

// Polls until no process holds either lock of this data directory; false once `deadline` has
// passed first.
bool await_lock_release(const fs::path& data_dir, Deadline deadline, const LauncherOptions& options) {
  WaitClock& clock = clock_of(options);
  for (;;) {
    if (clock.now() > deadline) return false;
    const Holder holder = look_of(data_dir, options, deadline).holder;
    if (holder == Holder::None || holder == Holder::OtherDataDir) return true;
    clock.sleep_for(options.poll_interval);
  }
}

// Polls until no process holds the lock of the open file `held` any more; false once
// `deadline` has passed first.
bool await_file_release(const platform::UniqueFd& held, Deadline deadline, const LauncherOptions& options) {
  WaitClock& clock = clock_of(options);
  for (;;) {
    if (!platform::FileLock::held_through(held.get())) return true;
    if (clock.now() > deadline) return false;
    clock.sleep_for(options.poll_interval);
  }
}

// A service that cannot be asked to stop (`cause`) is sent the stop signal, as a console
// interrupt would stop it, and awaited: the holder of the lock `seen` names, pinned before it is
// looked at, when it is our service, runs as this user, holds the lock and is alive after that
// look, so that neither the look nor the signal reaches a later process given its pid. A holder
// that is another program is looked at once more a poll later. One whose lock file was removed
// or moved is awaited through that file. Throws Busy with `cause` and why nothing could be
// signalled, held_by_other_program(), or not_stopped().
void stop_through_process(const fs::path& data_dir, LockLook seen, const std::string& cause,
                          const LauncherOptions& options) {
  WaitClock& clock = clock_of(options);
  const Deadline deadline = clock.now() + options.exit_deadline;
  OtherProgramSeen other;
  std::optional<PinnedHolder> signalled;
  for (;;) {
    PinnedHolder holder = pinned_holder(data_dir, seen, options, deadline);
    // alive() cannot be staged cheaply in a test: the process would have to end between the
    // look at its descriptors and this call.
    if (holder.process && holder.process->alive() && holder.process->send_stop_signal()) {
      signalled.emplace(std::move(holder));
      break;
    }
    LockLook now = look_of(data_dir, options, deadline);
    if (now.holder == Holder::None || now.holder == Holder::OtherDataDir) return;  // it ended meanwhile
    const fs::path lock = seen.holder == Holder::CacheLockOnly ? cache_folder_of(data_dir, options) / kCacheLockFileName
                          : seen.holder == Holder::MovedLockFile ? seen.held_lock_file
                                                                 : platform::lock_path(data_dir);
    if (other.again(holder)) throw held_by_other_program(holder, data_dir, lock);
    if (!holder.other_program) {
      throw CoreError(ErrorKind::Busy, fmt::format("service is running but {}, and {}; end the {} --service process "
                                                   "that holds {} (kill PID)",
                                                   cause, holder.process ? "it has ended" : holder.why,
                                                   kExecutableName, lock.string()));
    }
    clock.sleep_for(options.poll_interval);
    seen = std::move(now);
  }
  const bool released = signalled->held_file ? await_file_release(signalled->held_file, deadline, options)
                                             : await_lock_release(data_dir, deadline, options);
  if (!released) throw not_stopped();
}

// A variable set to nothing would name the working folder as the cache.
void refuse_empty_cache_dir(const LauncherOptions& options) {
  if (const auto cache = options.env("ZUBRA_CACHE_DIR"); cache && cache->empty()) {
    throw CoreError(ErrorKind::Config, "ZUBRA_CACHE_DIR is set but empty; set it to a folder, or unset it to keep "
                                       "the cache in the data directory");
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
  platform::check_layout(platform::EngineOptions{data_dir}, options.env);  // before a state file is read
  refuse_empty_cache_dir(options);
  WaitClock& clock = clock_of(options);
  const Found found = await_running_service(data_dir, options, clock.now() + options.start_deadline);
  if (found.running) return *found.running;
  const std::optional<ServiceEndpoint>& stale = found.dead;
  const platform::HeldLayout layout = platform::hold_layout(platform::EngineOptions{data_dir}, options.env);
  require_lockable(data_dir, cache_folder_of(data_dir, options));
  const fs::path chosen = choose_service_executable(executable, options);
  const fs::path log = platform::log_path(data_dir);
  // The service's standard error from its first line, so that an error before its own log
  // step reaches the log too.
  const StartLog start_log = StartLog::open(layout.folders->logs);

  // The new service takes the lock before it replaces the state files: until then they still
  // name the service that died, and whatever listens on their port now.
  std::optional<platform::ChildProcess> child;
  try {
    child = platform::spawn_detached(chosen, {"--service"}, start_log.fd());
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
      // Another command's service took the lock first, and this one left it to that one.
      if (service_lock_held(data_dir)) {
        const Found other = await_running_service(data_dir, options, deadline);
        if (other.running) return *other.running;
      }
      if (const std::optional<std::string> why = start_log.last_error_line()) {
        throw CoreError(ErrorKind::Busy, fmt::format("{} exited with {}: {}", chosen.string(), status->describe(), *why));
      }
      // Its error could not reach the log: saying "see" it would send the user to nothing.
      if (const std::optional<std::string> why = start_log.why_unwritable()) {
        throw CoreError(ErrorKind::Busy, fmt::format("{} exited with {}; {}", chosen.string(), status->describe(), *why));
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
  // No service runs here, whatever the state files say; one making its lock file again is
  // waited for.
  const LockLook look = settled_look(data_dir, options, clock.now() + options.relock_window);
  const Holder holder = look.holder;
  if (holder == Holder::None || holder == Holder::OtherDataDir) return;
  if (holder == Holder::MovedLockFile) {
    stop_through_process(data_dir, look, fmt::format("its lock file was moved to {}", look.held_lock_file.string()),
                         options);
    return;
  }
  if (holds_only_elsewhere(holder)) {
    stop_through_process(data_dir, look, fmt::format("its lock file is not in place ({})", lock_file_gap(data_dir).what),
                         options);
    return;
  }
  const auto endpoint = read_endpoint(data_dir);
  if (!endpoint) {
    stop_through_process(data_dir, look, "its port or token file is missing or damaged", options);
    return;
  }
  try {
    service_request(*endpoint, "POST", "/api/service/stop", std::string_view("{}"), options.stop_request_limit,
                    options.connect_limit);
  } catch (const CoreError& error) {
    // Refused, or not answered as ours: the token or port file no longer names this service
    // (overwritten, or its port taken by another process), or it is stuck. Its process can
    // still be told; one that is stopping already takes the signal for the same stop.
    stop_through_process(data_dir, look, fmt::format("it cannot be asked to stop ({})", error.message()), options);
    return;
  }
  const auto quiet_deadline = clock.now() + options.stop_deadline;
  const auto exit_deadline = clock.now() + options.exit_deadline;
  while (answers_health(*endpoint, options)) {
    clock.sleep_for(options.poll_interval);
    if (clock.now() > quiet_deadline) throw not_stopped();
  }
  if (!await_lock_release(data_dir, exit_deadline, options)) throw not_stopped();
}

namespace {

nlohmann::json status_of(const fs::path& data_dir, const LauncherOptions& options) {
  WaitClock& clock = clock_of(options);
  const Deadline deadline = clock.now() + options.relock_window;
  std::optional<ServiceEndpoint> endpoint = read_endpoint(data_dir);
  const auto not_running = [&endpoint](const CoreError& error, bool locked) {
    nlohmann::json status{{"error", error.display()}, {"running", false}};
    if (endpoint) status["port"] = endpoint->addr.port();
    if (locked) status["locked"] = true;
    return status;
  };
  // The lock first: without it the files are a dead service's, and whoever listens on their
  // port now is sent nothing, not even a look with the old token.
  const LockLook look = settled_look(data_dir, options, deadline);
  const Holder holder = look.holder;
  if (holder == Holder::OtherDataDir) return not_running(cache_in_use(cache_folder_of(data_dir, options)), false);
  if (holder == Holder::None) {
    if (!endpoint) return {{"running", false}};
    return not_running(CoreError(ErrorKind::Busy, fmt::format("cannot reach service at {}: no service holds {}",
                                                              endpoint->addr.to_string(), lock_name(data_dir))),
                       false);
  }
  if (holder == Holder::MovedLockFile) {
    return {{"error", moved_away(data_dir, look).display()}, {"locked", true}, {"running", false}};
  }
  if (holds_only_elsewhere(holder)) {
    const PinnedHolder pinned = pinned_holder(data_dir, look, options, deadline);
    if (pinned.other_program) return not_running(held_by_other_program(pinned, data_dir, lock_name(data_dir)), false);
    return {{"error", lock_file_out_of_place(data_dir, options, holder, lock_file_gap(data_dir)).display()},
            {"locked", true},
            {"running", false}};
  }
  // The holder may have written them since they were read (a service that made its lock file
  // again), and one that is missing it writes again: awaited within the window.
  if (!endpoint) endpoint = read_endpoint(data_dir);
  for (std::optional<StateFileProblem> problem; !endpoint && (problem = endpoint_problem(data_dir)) &&
                                                only_missing(*problem) && clock.now() <= deadline &&
                                                service_lock_held(data_dir);) {
    clock.sleep_for(options.poll_interval);
    endpoint = read_endpoint(data_dir);
  }
  RequestOutcome probe;
  if (endpoint) {
    probe = probe_health(*endpoint, options);
    if (probe.reply) return {{"health", std::move(*probe.reply)}, {"port", endpoint->addr.port()}, {"running", true}};
    if (probe.definite) return not_running(*probe.error, true);
  }
  // No answer at all: the holder may be no service.
  const PinnedHolder pinned = pinned_holder(data_dir, look, options, clock.now() + options.relock_window);
  if (pinned.other_program) {
    return not_running(held_by_other_program(pinned, data_dir, platform::lock_path(data_dir)), false);
  }
  if (!endpoint) return not_running(no_endpoint(data_dir, damaged_files(data_dir, pinned, options)), true);
  return not_running(*probe.error, true);
}

}  // namespace

nlohmann::json service_status(const fs::path& data_dir, const LauncherOptions& options) {
  try {
    return status_of(data_dir, options);
  } catch (const CoreError& error) {
    return {{"error", error.display()}, {"running", false}, {"unknown", true}};
  }
}

}  // namespace zub::service
