// Every operation that saves a setting: when config.json cannot be written the setting holds
// for the running service, and the reply says that it was not saved and why.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/capture_test_support.hpp"
#include "config/config_store.hpp"
#include "platform/held_folder.hpp"

namespace zub::capture {
namespace {

namespace fs = std::filesystem;
using test::CaptureFixture;

struct SavingOperation {
  const char* name;
  std::function<nlohmann::json(EngineHandle&)> run;
  std::function<bool(const config::CaptureConfig&)> holds;
};

std::vector<SavingOperation> saving_operations() {
  config::HwFilter filter;
  filter.enabled = true;
  config::LedConfig led;
  led.mode = 2;
  config::CacheConfig cache;
  cache.quota_bytes = 2ull * 1024 * 1024 * 1024;
  return {
      {"software filter", [](EngineHandle& h) { return h.filter_software("addr == 3"); },
       [](const config::CaptureConfig& c) { return c.sw_filter == "addr == 3"; }},
      {"hardware filter", [filter](EngineHandle& h) { return h.filter_hardware(filter); },
       [](const config::CaptureConfig& c) { return c.hw_filter.enabled; }},
      {"speed", [](EngineHandle& h) { return h.speed("fs"); },
       [](const config::CaptureConfig& c) { return c.speed == "fs"; }},
      {"led", [led](EngineHandle& h) { return h.led(led); },
       [](const config::CaptureConfig& c) { return c.led.mode == 2; }},
      {"io", [](EngineHandle& h) { return h.io_set(2); }, [](const config::CaptureConfig& c) { return c.io_mask == 2; }},
      {"cache settings", [cache](EngineHandle& h) { return h.cache_config(cache); },
       [](const config::CaptureConfig& c) { return c.cache.quota_bytes == 2ull * 1024 * 1024 * 1024; }},
      {"capture start", [](EngineHandle& h) { return h.capture_start(StartRequest{}); },
       [](const config::CaptureConfig& c) { return c.last_serial == "ZUB0001"; }},
  };
}

TEST(SettingSaves, ASettingThatCannotBeSavedHoldsAndTheReplySaysSo) {
  CaptureFixture fixture;
  EngineHandle& handle = fixture.start();
  // A folder where the file belongs: the new file cannot take its place.
  const fs::path file = fixture.data_dir() / config::kConfigFileName;
  fs::create_directories(file / "in-the-way");
  const std::string expected = "cannot write " + file.string() + ": Is a directory";
  for (const SavingOperation& operation : saving_operations()) {
    SCOPED_TRACE(operation.name);
    const nlohmann::json reply = operation.run(handle);
    EXPECT_EQ(reply.value("not_saved", nlohmann::json()), expected) << reply.dump();
    EXPECT_TRUE(operation.holds(handle.config()->snapshot()));
  }
  handle.capture_stop();

  // Once the file can be written again, a reply carries no such member.
  fs::remove_all(file);
  for (const SavingOperation& operation : saving_operations()) {
    SCOPED_TRACE(operation.name);
    EXPECT_FALSE(operation.run(handle).contains("not_saved"));
  }
  handle.capture_stop();
  EXPECT_EQ(config::load_config(platform::HeldFolder::open(fixture.data_dir())).last_serial, "ZUB0001");
}

}  // namespace
}  // namespace zub::capture
