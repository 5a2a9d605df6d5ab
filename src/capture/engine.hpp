// The capture engine's parts: what it is given besides its options (USB host, clock,
// environment), the objects it shares with the service's threads, and CaptureEngine, the state
// only the engine thread touches.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "capture/capture_reader.hpp"
#include "capture/capture_session.hpp"
#include "capture/hw_status.hpp"
#include "capture/shared_stats.hpp"
#include "config/config_store.hpp"
#include "core/board.hpp"
#include "core/clock.hpp"
#include "core/firmware.hpp"
#include "core/identity.hpp"
#include "platform/data_dir.hpp"
#include "platform/usb_host.hpp"
#include "store/cache_writer.hpp"
#include "store/live_ring.hpp"
#include "store/segment_cache.hpp"

namespace zub::capture {

struct CaptureEngine;

// What the engine reaches the system through; the service passes the process's USB backend,
// tests the simulator and a test clock. Constant once the engine runs; the host and the clock
// are used by the engine thread alone.
struct EngineEnvironment {
  std::shared_ptr<platform::UsbHost> usb;
  std::shared_ptr<core::Clock> clock;  // times every pause and board wait of the engine
  platform::EnvLookup env = platform::process_env;
  // The cache's file operations; null: the real file system.
  std::shared_ptr<store::SegmentFileOps> segment_ops;
  // How capture start runs its readers. The engine's flush waits for a cache slot as long as a
  // reader does.
  CaptureReaderOptions reader_options;
  // Longest wait for a stopped reader to end; past it the reader is left to end alone.
  std::chrono::milliseconds reader_join_limit = kReaderJoinLimit;
  // Tests: called on the engine thread after each watch of the capture (every kCommandWait).
  std::function<void(const CaptureEngine&)> after_watch_for_test;
  // Tests: called on the engine thread once it has taken a command, before it carries it out.
  std::function<void(const CaptureEngine&)> after_take_for_test;
};

// The process's steady clock, shared without owning it.
std::shared_ptr<core::Clock> shared_system_clock();

// The objects the engine thread shares with the cache writer, the capture readers and the
// connection threads. Each guards itself; nothing holds two of their locks at once.
struct EngineObjects {
  std::shared_ptr<store::Cache> cache;
  std::shared_ptr<store::LiveRing> ring;
  std::shared_ptr<SharedParserStats> stats;
  std::shared_ptr<config::ConfigStore> config;
  // Cache maintenance in progress; changed by atomic swaps only.
  std::shared_ptr<std::atomic<bool>> maintenance_flag;
};

// The engine thread's own state. It holds no EngineHandle: the handle's last release joins
// this thread, which must therefore never be the one releasing it.
struct CaptureEngine {
  CaptureEngine(platform::EngineOptions options, EngineEnvironment environment, EngineObjects objects,
                store::CacheSender cache_sender)
      : options(std::move(options)),
        environment(std::move(environment)),
        cache(std::move(objects.cache)),
        ring(std::move(objects.ring)),
        cache_sender(std::move(cache_sender)),
        stats(std::move(objects.stats)),
        config(std::move(objects.config)),
        maintenance_flag(std::move(objects.maintenance_flag)),
        counters_polled_at(this->environment.clock->now()) {}

  platform::UsbHost& usb() { return *environment.usb; }
  core::Clock& clock() { return *environment.clock; }

  platform::EngineOptions options;  // config.json is saved into its data_dir
  EngineEnvironment environment;
  std::shared_ptr<store::Cache> cache;
  std::shared_ptr<store::LiveRing> ring;
  store::CacheSender cache_sender;  // copied into each capture reader
  std::shared_ptr<SharedParserStats> stats;
  std::shared_ptr<config::ConfigStore> config;
  std::shared_ptr<std::atomic<bool>> maintenance_flag;

  std::optional<core::Board> board;            // the open board
  std::optional<core::DeviceSummary> device;   // the selected board, kept also when left unopened
  std::optional<CaptureSession> session;       // present while a capture runs
  std::optional<std::string> hardware_error;   // display text of the last failed counter read
  std::optional<CaptureSummary> last_summary;  // the last finished capture
  std::optional<std::string> capture_error;
  std::optional<std::string> device_error;     // the last failure to select or open a board
  std::optional<core::FirmwareVersion> app1_version;
  std::optional<HardwareCounters> last_counters;
  core::Clock::Instant counters_polled_at;
  std::optional<core::HardwareIdentity> identity;  // of the logic on the open board
};

}  // namespace zub::capture
