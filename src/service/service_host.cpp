// Start order, the wait for a stop request, and the stop order of the service.
#include "service/service_host.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>  // dup2, getpid

#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/core_error.hpp"
#include "platform/log_line.hpp"
#include "platform/random.hpp"
#include "platform/state_file.hpp"
#include "platform/stop_signals.hpp"
#include "service/endpoint.hpp"
#include "service/request_guard.hpp"

namespace zub::service {

namespace {

namespace fs = std::filesystem;
using base::CoreError;
using base::ErrorKind;
using platform::log_line;

constexpr std::string_view kDisplayName = "Zubra";
constexpr size_t kTokenBytes = kTokenHexDigits / 2;  // two hex digits a byte

// Whether standard error already appends to the file `log` is open on.
bool stderr_appends_to(int log) {
  const int flags = ::fcntl(STDERR_FILENO, F_GETFL);
  struct stat ours {};
  struct stat theirs {};
  return flags >= 0 && (flags & O_APPEND) != 0 && (flags & O_ACCMODE) != O_RDONLY &&
         ::fstat(STDERR_FILENO, &ours) == 0 && ::fstat(log, &theirs) == 0 && ours.st_dev == theirs.st_dev &&
         ours.st_ino == theirs.st_ino;
}

// Standard error becomes the log, appended to and created private when missing. A log that
// cannot be opened leaves standard error as it was: the service still runs. Where standard
// error appends to this log already (the launcher opened it so), it stays as it is: the
// launcher reads this service's last line through its own open of the log.
void redirect_stderr_to_log(const platform::HeldFolder& logs) {
  const platform::UniqueFd fd =
      logs.open_file(platform::kLogFileName, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY);
  if (!fd || stderr_appends_to(fd.get())) return;
  std::fflush(stderr);
  (void)::dup2(fd.get(), STDERR_FILENO);  // the copy on 2 is inherited, unlike fd
}

// A state file that no longer holds what this service wrote belongs to someone else now, and so
// does whatever was put in its place: it is read only as a small regular file, so that a FIFO
// cannot hold up the stop nor an endless file fill the memory.
void remove_if_written(const platform::HeldFolder& state, const char* name, std::string_view value) {
  const std::optional<std::string> content = platform::read_state_file(state, name);
  if (!content || *content != fmt::format("{}\n", value)) return;
  (void)state.remove_file(name);
}

// Runs the engine's shutdown when it goes, unless the service got as far as its own stop order.
// A shutdown that leaves engine threads running keeps the service lock for the rest of the
// process, whose end takes those threads with it: no new service starts beside them.
class EngineStop {
 public:
  EngineStop(const ServiceRole& role, ServiceLock& lock) : role_(role), lock_(lock) {}
  EngineStop(const EngineStop&) = delete;
  EngineStop& operator=(const EngineStop&) = delete;
  ~EngineStop() { now(); }
  void now() {
    if (done_) return;
    done_ = true;
    if (!role_.shutdown_engine()) lock_.keep_until_exit();
  }

 private:
  const ServiceRole& role_;
  ServiceLock& lock_;
  bool done_ = false;
};

// What the service published in the state folder.
struct Published {
  std::string token;
  std::string port;
  std::string pid;

  // Each file with its value, in the order they are written.
  std::array<std::pair<const char*, const std::string*>, 3> files() const {
    return {{{platform::kTokenFileName, &token}, {platform::kPortFileName, &port}, {platform::kPidFileName, &pid}}};
  }
  void write(const platform::HeldFolder& state) const {
    for (const auto& [name, value] : files()) platform::write_state_file(state, name, *value);
  }
  // Those that are missing; one that holds something else now is someone else's.
  void write_missing(const platform::HeldFolder& state) const {
    for (const auto& [name, value] : files()) {
      struct stat info {};
      if (!state.stat_file(name, info) && errno == ENOENT) platform::write_state_file(state, name, *value);
    }
  }
  std::vector<std::string> names() const {
    std::vector<std::string> names;
    for (const auto& file : files()) names.emplace_back(file.first);
    return names;
  }
  // The files that still hold what this service wrote go; those that no longer do are left.
  void remove_own(const platform::HeldFolder& state) const {
    remove_if_written(state, platform::kPortFileName, port);
    remove_if_written(state, platform::kTokenFileName, token);
    remove_if_written(state, platform::kPidFileName, pid);
  }
};

// Keeps the lock file, and the state files with it, where the command line looks for a running
// service. False once another process holds the lock there: this one then stops as a second
// service does. A failure to make them again is logged once and tried again at the next call.
class LockKeeper {
 public:
  LockKeeper(ServiceLock& lock, const Published& published) : lock_(lock), published_(published) {}

  bool keep() {
    try {
      switch (lock_.keep()) {
        case ServiceLock::Check::Kept:
        case ServiceLock::Check::Pending: break;
        case ServiceLock::Check::StateFilesMissing:
          published_.write_missing(lock_.state());
          log_line(fmt::format("a state file in {} was removed; it is written again", lock_.state().path().string()));
          break;
        case ServiceLock::Check::Retaken:
          published_.write(lock_.state());
          log_line(fmt::format("{} was removed; its lock is held again and the state files are written again",
                               lock_.lock_file().string()));
          break;
        case ServiceLock::Check::CacheRetaken:
          log_line(fmt::format("{} was removed; its lock is held again", lock_.cache_lock_file().string()));
          break;
        case ServiceLock::Check::Lost:
          log_line(fmt::format("another process took the lock file {}; stopping", lock_.lost_file().string()));
          return false;
      }
      failing_ = false;
    } catch (const CoreError& error) {
      if (!failing_) log_line(fmt::format("cannot restore {}: {}", lock_.restoring().string(), error.message()));
      failing_ = true;
    }
    return true;
  }

 private:
  ServiceLock& lock_;
  const Published& published_;
  bool failing_ = false;
};

// The engine's way to make its deleted cache folder again through the lock, which an engine
// left running after the stop may still try once the lock has gone with this function's end.
platform::CacheFolderRemake remake_through(const std::shared_ptr<ServiceLock>& lock) {
  return [held = std::weak_ptr<ServiceLock>(lock)] {
    const std::shared_ptr<ServiceLock> lock = held.lock();
    if (!lock) throw CoreError(ErrorKind::Busy, "the service is stopping");
    return lock->remake_cache_folder();
  };
}

HttpServer bind_service(uint16_t port, const Handler& handler, const HttpServerOptions& http) {
  const auto serve = [&](uint16_t on) { return http_serve(SocketAddress::loopback(on), guard_requests(handler), http, guard_peers()); };
  try {
    return serve(port);
  } catch (const CoreError& error) {
    if (error.kind() != ErrorKind::Io || error.io_code() != std::errc::address_in_use) {
      throw CoreError(ErrorKind::Busy, fmt::format("cannot bind service socket: {}", error.message()));
    }
  }
  log_line(fmt::format("port {} is busy; falling back to an ephemeral port", port));
  try {
    return serve(0);
  } catch (const CoreError& error) {
    throw CoreError(ErrorKind::Busy, fmt::format("cannot bind service socket: {}", error.message()));
  }
}

}  // namespace

uint16_t preferred_port(std::optional<uint16_t> flag, const platform::EnvLookup& env) {
  std::optional<uint16_t> port = flag;
  if (!port) {
    if (const auto text = env("ZUB_SERVICE_PORT")) port = parse_port_text(*text);
  }
  return port.value_or(0) == 0 ? kDefaultServicePort : *port;
}

void run_service(const ServiceHostOptions& options, const ServiceRole& role) {
  const fs::path& data_dir = options.data_dir;
  const uint16_t port = preferred_port(options.port, options.env);

  // Taken before anything else of the data directory is touched: a second service leaves the
  // cache, the state files and the log of the first alone. Released last, however this
  // function leaves: a service that waits for the lock finds the state files removed and the
  // engine, with its board and cache, stopped.
  platform::HeldLayout layout = platform::hold_layout(platform::EngineOptions{data_dir}, options.env);
  const std::shared_ptr<const platform::DataFolders> folders = layout.folders;
  const auto held = std::make_shared<ServiceLock>(hold_service_lock(
      data_dir, folders, std::move(layout.state), options.lock_wait,
      options.clock != nullptr ? *options.clock : steady_wait_clock()));
  ServiceLock& lock = *held;
  role.start_engine(folders, remake_through(held));
  EngineStop engine_stop(role, lock);
  auto shutdown_requested = std::make_shared<std::atomic<bool>>(false);
  redirect_stderr_to_log(folders->logs);
  // No error dialogs to switch off on Linux.

  const platform::HeldFolder& state = lock.state();
  (void)state.remove_file(platform::kPortFileName);
  (void)state.remove_file(platform::kTokenFileName);
  Published published;
  published.token = platform::random_hex(kTokenBytes);
  platform::write_state_file(state, platform::kTokenFileName, published.token);

  Handler handler = role.make_handler(published.token, shutdown_requested);
  HttpServer server = bind_service(port, handler, options.http);
  published.port = std::to_string(server.port());
  published.pid = std::to_string(::getpid());
  platform::write_state_file(state, platform::kPortFileName, published.port);
  platform::write_state_file(state, platform::kPidFileName, published.pid);
  log_line(fmt::format("{} service listening on {}", kDisplayName, server.local_addr().to_string()));
  (void)platform::install_stop_signals(shutdown_requested.get());

  lock.watch_state_files(published.names());
  LockKeeper keeper(lock, published);
  bool lock_lost = false;
  while (!shutdown_requested->load()) {
    std::this_thread::sleep_for(kStopPollInterval);
    lock_lost = !keeper.keep();
    if (lock_lost) break;
  }

  // A lost lock's folders may be the new holder's: nothing more is written into them, and the
  // state files there are its business now.
  if (lock_lost && role.stop_writing) role.stop_writing();
  server.stop();
  if (!lock_lost) published.remove_own(lock.state());
  server = HttpServer();
  handler = nullptr;
  published.token.clear();
  engine_stop.now();
  platform::remove_stop_signals();
  if (lock_lost) {
    throw CoreError(ErrorKind::Busy, fmt::format("another process took the lock file {}", lock.lost_file().string()));
  }
}

}  // namespace zub::service
