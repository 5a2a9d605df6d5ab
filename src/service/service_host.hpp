// The service role of the executable: the engine, the log, the state files and the HTTP API,
// started in a fixed order and torn down in a fixed order on a stop request or signal.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/data_dir.hpp"
#include "service/http_request.hpp"
#include "service/http_server.hpp"
#include "service/service_lock.hpp"
#include "service/wait_clock.hpp"

namespace zub::service {

inline constexpr uint16_t kDefaultServicePort = 9231;
inline constexpr std::chrono::milliseconds kStopPollInterval{100};

// What the host runs but does not know: the engine and the router over it. All are called on
// the host's thread.
struct ServiceRole {
  // Starts the capture engine on the folders the host holds, with the host's remake of a
  // deleted cache folder (ServiceLock::remake_cache_folder) for its capture starts. Throws
  // CoreError; nothing of the engine runs after a failure.
  std::function<void(std::shared_ptr<const platform::DataFolders>, platform::CacheFolderRemake)> start_engine;
  // The request handler over the running engine, the service token and the stop flag, which
  // the handler may set.
  std::function<Handler(const std::string& token, std::shared_ptr<std::atomic<bool>> stop)> make_handler;
  // Shuts the engine down and waits for its threads, each within its limit; what it leaves
  // running it names in the log, and the process's exit ends it. Returns whether every
  // thread of the engine ended.
  std::function<bool()> shutdown_engine;
  // Stops at once every write of the engine into its folders, which may be another service's
  // by now: the lock was lost. May be empty.
  std::function<void()> stop_writing;
};

struct ServiceHostOptions {
  std::filesystem::path data_dir;
  std::optional<uint16_t> port;                    // --port; wins over ZUB_SERVICE_PORT
  platform::EnvLookup env = platform::process_env;  // ZUB_SERVICE_PORT and the folder layout
  HttpServerOptions http;
  std::chrono::milliseconds lock_wait = kServiceLockWait;  // for a service on the same cache folder
  WaitClock* clock = nullptr;                               // steady_wait_clock() when null
};

// The port to try first: `flag` unchanged when given, else ZUB_SERVICE_PORT when it is an
// optional "+" and decimal digits that fit 16 bits; 0 and absent become kDefaultServicePort.
uint16_t preferred_port(std::optional<uint16_t> flag, const platform::EnvLookup& env);

// Runs the service until a stop request (POST /api/service/stop, SIGINT, SIGTERM, SIGHUP) and
// returns after an orderly stop, the state files it wrote removed. It makes and holds the data
// directory's folders (hold_layout), then takes the service lock at once or not at all, and the
// lock of its cache folder, waiting up to `lock_wait` for another service to let go of that
// one (ServiceLock), before it starts
// the engine or touches anything else; it holds them until it returns, or, when the engine's
// shutdown left threads running, until the process ends. Everything it writes it writes through
// the folders it holds. While it runs it keeps both lock files and its state files in place
// (ServiceLock::keep): one that was removed is made and locked again, or written again, once
// the folders have settled (nothing is made in a folder a user is emptying), the state files
// written again with the lock file, and when another process holds a lock at its path it stops
// writing at once and stops, leaving every file as it is. From the log step on (after the engine's start)
// standard error is logs/service.log; one that appends to that file already is kept.
// Throws the CoreError of the failing start step (the engine shut down first): Config "create
// {}: {}" or a folder that is not the user's own (hold_layout), Busy kAnotherServiceMessage,
// Busy "another service is using the cache folder {}", the lock file's errors, Io for the state
// files, Busy "cannot bind service socket: {}"; and, after its stop, Busy "another process
// took the lock file {}" when it lost a lock.
void run_service(const ServiceHostOptions& options, const ServiceRole& role);

}  // namespace zub::service
