// The service's life as the command line sees it: find a healthy service or start one and wait
// for it, ask it to stop and wait until it is gone, describe it as a status object.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/data_dir.hpp"
#include "service/client.hpp"
#include "service/endpoint.hpp"
#include "service/wait_clock.hpp"

namespace zub::service {

struct LauncherOptions {
  std::chrono::milliseconds connect_limit = kConnectLimit;
  std::chrono::milliseconds health_limit{700};         // reply limit of each health probe
  std::chrono::milliseconds poll_interval{100};        // pause between probes
  std::chrono::milliseconds start_deadline{15'000};    // a started service must answer within
  // A service writes its state files within a fraction of a second of taking its lock: a lock
  // holder that has held it this long without readable ones has damaged ones.
  std::chrono::milliseconds publish_window{3'000};
  std::chrono::milliseconds stop_request_limit{120'000};
  std::chrono::milliseconds stop_deadline{5'000};      // a stopped service must go quiet within
  // ... and its process end within, from the stop request: longer than the service's own
  // bounded stop, whose longest wait is the engine's 25 s (a capture's stop on a stuck disk
  // and the board requests around it).
  std::chrono::milliseconds exit_deadline{30'000};
  WaitClock* clock = nullptr;                          // steady_wait_clock() when null
  platform::EnvLookup env = platform::process_env;     // ZUB_SERVICE_EXE and the layout
  // The running executable's path; throws std::system_error when it cannot be told.
  std::function<std::filesystem::path()> current_executable;  // platform::current_executable when empty
};

// The endpoint of a service that answered the health probe. While a service holds the data
// directory's lock, the one its state files name: it is probed until the start deadline, so a
// slow service is used as soon as it answers, and no second service is started beside it. A
// service that holds only its cache folder's lock (its lock file was removed, and it takes it
// again within its next look) is waited for alike. Once no service holds either, a new one
// started from the chosen executable with `--service` (detached, own session, its log as its
// standard error, the other streams null) and awaited; the state files read while the lock was
// free are a dead service's and are not used. A listener of another user gets nothing. Blocks
// for up to the start deadline plus the last probe, twice when a service that held the lock
// ends meanwhile.
// Throws CoreError: Config for a data directory that is not the user's own (check_layout,
// before a state file is read or anything started); Config "cannot lock {file}: ..." at once
// for a file system that refuses locks (platform::FileLock), before a service is started; Busy
// cache_in_use() at once when the cache folder's lock is held by another data directory's
// service; Busy "the service running on {data dir} cannot be used: {why}" at once when
// the lock holder's endpoint gives a definite refusal (another user's listener, one whose owner
// the kernel cannot tell, 401 while the token file still holds the token sent, 403, an answer
// that is not this service's); Busy "a service holds {lock file} but its state file {file}
// {what is wrong}; `zubra3-cli service stop` ends it" at once once the holder has held the lock
// for the publish window; Timeout "a service holds {lock file} but does not answer at
// {address}" and Busy "a service holds {lock file} but has not published its port and token
// yet" at the deadline; the lock file's errors (platform::FileLock); Config "create {}: {}",
// Config "cannot locate current executable: {}", NotFound "cannot find the Zubra executable;
// set ZUB_SERVICE_EXE", Busy "cannot start {}: {}", Busy "{} exited with {}: {the service's
// last error line}" or, when it wrote none, "{} exited with {}; see {log}", Timeout "{} did
// not become ready; see {log}" (the process is killed first).
ServiceEndpoint ensure_service(const std::filesystem::path& data_dir,
                               const std::optional<std::filesystem::path>& executable,
                               const LauncherOptions& options = {});

// Asks the known service to stop and waits until it no longer answers and its process has ended
// (both its locks released); success at once when no service of this data directory holds a
// lock, whatever the state files say; one that is taking its removed lock file again is waited
// for within the start deadline. A service that holds it but cannot be asked (no readable port
// or token file, a stop request refused or not answered as ours) is sent the stop signal, when
// the process the kernel names as the lock's holder (/proc/locks) runs as the effective user,
// holds the lock and is alive, through a pidfd taken before it was looked at; and awaited
// likewise. No other process is signalled, whatever the pid file says. Throws CoreError:
// Timeout "service did not stop"; Busy "service is running but {why it cannot be asked}, and
// {why it cannot be signalled}; end the zubra3-cli --service process that holds {lock file}
// (kill PID)" at once; the lock file's errors.
void stop_service(const std::filesystem::path& data_dir, const LauncherOptions& options = {});

// {"running": false}; {"error": text, "port": n, "running": false}; or
// {"health": reply, "port": n, "running": true}. The lock is looked at first: while no service
// holds it the state files' endpoint is not asked at all, and is reported as "busy: cannot
// reach service at {}: no service holds {lock file}". While a service holds it but cannot be
// reached, the object also has "locked": true (and no "port" without a readable endpoint).
// A cache folder held by another data directory's service gives cache_in_use()'s text.
// Never throws.
nlohmann::json service_status(const std::filesystem::path& data_dir, const LauncherOptions& options = {});

// The executable to start as the service: `given` when it is a file, else ZUB_SERVICE_EXE when
// it names a file, else the running executable when its stem is zubra3-cli (any letter case),
// else zubra3-cli beside it when that exists. Throws the Config and NotFound errors above.
std::filesystem::path choose_service_executable(const std::optional<std::filesystem::path>& given,
                                                const LauncherOptions& options = {});

}  // namespace zub::service
