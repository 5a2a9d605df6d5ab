// The service's life as the command line sees it: find a healthy service or start one and wait
// for it, ask it to stop and wait until it is gone, describe it as a status object.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/data_dir.hpp"
#include "platform/proc_locks.hpp"
#include "service/client.hpp"
#include "service/endpoint.hpp"
#include "service/wait_clock.hpp"

namespace zub::service {

struct LauncherOptions {
  std::chrono::milliseconds connect_limit = kConnectLimit;
  std::chrono::milliseconds health_limit{700};         // reply limit of each health probe
  std::chrono::milliseconds poll_interval{100};        // pause between looks and probes
  std::chrono::milliseconds start_deadline{15'000};    // a started service must answer within
  // A service writes its state files within a fraction of a second of taking its lock: a lock
  // holder that has held it this long without readable ones has damaged ones.
  std::chrono::milliseconds publish_window{3'000};
  // A service makes its removed lock file (or state folder, or data directory) again within a
  // stop poll of its own: one that holds only its cache folder's lock or a removed lock file
  // for this long cannot. Shorter than the start deadline.
  std::chrono::milliseconds relock_window{3'000};
  std::chrono::milliseconds stop_request_limit{120'000};
  std::chrono::milliseconds stop_deadline{5'000};      // a stopped service must go quiet within
  // ... and its process end within, from the stop request: longer than the service's own
  // bounded stop, whose longest wait is the engine's 25 s (a capture's stop on a stuck disk
  // and the board requests around it).
  std::chrono::milliseconds exit_deadline{30'000};
  WaitClock* clock = nullptr;                          // steady_wait_clock() when null
  // The kernel's list of locks, read only where the lock files cannot tell (lock_holder.hpp).
  platform::LockListOpener lock_list = platform::open_proc_locks;
  platform::EnvLookup env = platform::process_env;     // ZUB_SERVICE_EXE, ZUBRA_CACHE_DIR and the layout
  // The running executable's path; throws std::system_error when it cannot be told.
  std::function<std::filesystem::path()> current_executable;  // platform::current_executable when empty
};

// The endpoint of a service that answered the health probe, started when none runs.
//
// Looked at first: the data directory's folders (check_layout, before a state file is read)
// and ZUBRA_CACHE_DIR, refused when set but empty. Then the locks (lock_holder): while a
// service holds the lock file, the one its state files name is probed every poll until the
// start deadline, so a slow service is used as soon as it answers and no second service is
// started beside it. One that holds only its cache folder's lock or a removed lock file is
// awaited while it makes its lock file again, within the relock window. Once no process holds
// either lock, a new service is started from choose_service_executable() with `--service`
// (detached, own session, the log in the held logs folder as its standard error, the other
// streams null) and awaited until the start deadline; the state files read while the locks were
// free are a dead service's and are not used. Nothing is signalled. A listener of another user
// gets nothing. Blocks for up to the start deadline plus the last probe, twice when a service
// that held the lock ends meanwhile.
//
// Throws CoreError at once: Config for a refused folder or variable; the lock files' errors
// (platform::FileLock), a file system that refuses locks among them, before a service is
// started; Config for a read-only data directory or cache folder where a service would have to
// start; Busy when the cache folder's lock is another data directory's service's, when the lock
// holder is a process of this user that is not this program's service (seen at two looks),
// when the lock holder's endpoint gives a definite refusal (another user's listener, one whose
// owner the kernel cannot tell, 401 while the token file still holds the token sent, 403, an
// answer that is not this service's), when the holder has held the lock for the publish window
// without readable state files, and when a service that holds only its cache folder's lock or a
// removed lock file cannot have its lock file back (something in the way, or the relock window
// passed). At the deadline: Timeout for a holder that does not answer, Busy for one that has
// not published its endpoint. Of the start: Config for the layout or a running executable that
// cannot be told, NotFound without an executable, Busy when it cannot be started or exits
// first (with the last line this start wrote, when it is an error line), Timeout when it does
// not answer in time (the process is killed first).
ServiceEndpoint ensure_service(const std::filesystem::path& data_dir,
                               const std::optional<std::filesystem::path>& executable,
                               const LauncherOptions& options = {});

// Asks this data directory's service to stop and waits until no process holds either of its
// locks (which a service holds until its process ends), at their names or through removed lock
// files: success at once when none does, whatever the state files say. A service that holds
// only its cache folder's lock or a removed lock file is first awaited while it makes its lock
// file again, within the relock window.
//
// A lock file holder is asked through its endpoint; one that cannot be asked (no readable port
// or token file, a stop request refused or not answered as ours), and a service whose lock file
// is not at its name, are sent the stop signal: only the process /proc/locks names as the
// lock's holder, when it runs as the effective user, holds the lock, is this program's service
// (its executable, also an upgraded one, and the --service role) and is alive, through a pidfd
// taken before it was looked at. No other process is signalled, whatever the pid file says.
// Waits, after a stop request, until the service no longer answers (the stop deadline) and its
// process has ended (the exit deadline, from the request or the signal).
//
// Throws CoreError: Timeout when the service does not stop within those deadlines; Busy at
// once when a service runs but can neither be asked nor signalled, and when the holder is a
// process of this user that is not this program's service (seen at two looks); the lock
// files' errors.
void stop_service(const std::filesystem::path& data_dir, const LauncherOptions& options = {});

// {"running": false}; {"error": text, "port": n, "running": false}; or
// {"health": reply, "port": n, "running": true}. The locks are looked at first: while no
// process holds them the state files' endpoint is not asked at all, and is reported as
// unreachable for that reason. While a service holds the lock file but cannot be reached, or
// holds only its cache folder's lock or a removed lock file (after the same wait as
// stop_service), the object also has "locked": true (and no "port" without a readable
// endpoint) and says in "error" what is wrong. A cache folder held by another data
// directory's service, and a lock holder that is not this program's service, give "running"
// false with the reason. Where the locks cannot be looked at, the object has "unknown": true
// and the reason in "error". Nothing is signalled or started. Never throws.
nlohmann::json service_status(const std::filesystem::path& data_dir, const LauncherOptions& options = {});

// The executable to start as the service: `given` when it is a file, else ZUB_SERVICE_EXE when
// it names a file, else the running executable when its stem is zubra3-cli (any letter case),
// else zubra3-cli beside it when that exists. Throws the Config and NotFound errors above.
std::filesystem::path choose_service_executable(const std::optional<std::filesystem::path>& given,
                                                const LauncherOptions& options = {});

}  // namespace zub::service
