// Test support for the engine: a data directory, simulated boards on a fake clock, a fixed
// environment, and the threads of the process by name.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/engine.hpp"
#include "core/board_test_support.hpp"
#include "sim/sim_host.hpp"
#include "support/temp_dir.hpp"

namespace zub::test {

// OS names (at most 15 characters) of the process's threads right now.
inline std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

inline bool thread_running(const std::string& os_name) {
  for (const std::string& name : thread_names()) {
    if (name == os_name) return true;
  }
  return false;
}

// Waits up to `limit` for every thread of that name to end; false when one still runs.
inline bool wait_thread_gone(const std::string& os_name, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (thread_running(os_name)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// One engine's surroundings. The clock is touched by the engine thread only while it runs;
// the test reads it before start and after shutdown, or through a reply.
class EngineFixture {
 public:
  explicit EngineFixture(sim::SimConfig config = sim::SimConfig{{zub::test::sim_board("ZUB0001")}, {}})
      : usb_(std::make_shared<sim::SimHost>(std::move(config), zub::test::fake_time_options(clock_))) {}

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& root() const { return temp_.path(); }
  FakeClock& clock() { return clock_; }
  sim::SimHost& sim() { return *usb_; }
  void set_env(const std::string& name, std::string value) { env_[name] = std::move(value); }

  platform::EngineOptions options(bool ignore_cache_dir_env = false) const {
    return platform::EngineOptions{data_dir_, ignore_cache_dir_env};
  }

  capture::EngineEnvironment environment() {
    capture::EngineEnvironment environment;
    environment.usb = usb_;
    // The fixture outlives every engine of a test.
    environment.clock = std::shared_ptr<core::Clock>(std::shared_ptr<core::Clock>(), &clock_);
    environment.env = [env = env_](const char* name) -> std::optional<std::string> {
      auto found = env.find(name);
      if (found == env.end()) return std::nullopt;
      return found->second;
    };
    return environment;
  }

  // The data directory's folders, made and held by the first call.
  const std::shared_ptr<const platform::DataFolders>& folders() {
    if (!folders_) folders_ = platform::hold_layout(options(true)).folders;
    return folders_;
  }

  // Fresh shared objects over the data directory's cache folder.
  capture::EngineObjects objects(const config::CaptureConfig& config = {}) {
    capture::EngineObjects objects;
    objects.cache = std::make_shared<store::Cache>(platform::shared_cache_folder(folders()), config.cache,
                                                   store::CacheState{}, store::system_segment_file_ops());
    objects.ring = std::make_shared<store::LiveRing>(config.live_buffer_bytes);
    objects.config = std::make_shared<config::ConfigStore>(config);
    objects.stats = std::make_shared<capture::SharedParserStats>();
    objects.maintenance_flag = std::make_shared<std::atomic<bool>>(false);
    return objects;
  }

  // An engine state built on the test's own thread, for operations that run on the engine
  // thread; no cache writer listens (nothing is captured).
  capture::CaptureEngine engine_here(const config::CaptureConfig& config = {}) {
    auto [sender, receiver] = store::make_cache_channel();
    platform::EngineOptions held = options();
    held.folders = folders();
    return capture::CaptureEngine(std::move(held), environment(), objects(config), std::move(sender));
  }

  size_t log_size() const { return usb_->log_lines_for_test().size(); }
  std::vector<std::string> log_since(size_t start) const {
    auto lines = usb_->log_lines_for_test();
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(std::min(start, lines.size())));
    return lines;
  }

 private:
  zub::test::TempDir temp_;
  std::filesystem::path data_dir_ = temp_.path() / "data" / "zubra";
  std::map<std::string, std::string> env_;
  std::shared_ptr<const platform::DataFolders> folders_;
  FakeClock clock_;
  std::shared_ptr<sim::SimHost> usb_;
};

}  // namespace zub::test
