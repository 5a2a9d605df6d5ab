// Engine commands handled on the test's own thread with no board open: the exact refusals,
// what is stored and saved, and the maintenance flag.
#include "capture/engine_commands.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/core_error.hpp"
#include "capture/engine_test_support.hpp"

namespace zub::capture {
namespace {

using test::EngineFixture;

// Runs one command and returns its answer.
template <typename Command>
EngineAnswer run(CaptureEngine& engine, Command command) {
  CommandReply reply = unwithdrawable_reply();
  command.reply_sender = std::move(reply.sender);
  handle_command(engine, EngineCommand(std::move(command)));
  return reply.receiver.future().get();
}

config::LedConfig led_mode(uint8_t mode) {
  config::LedConfig led;
  led.mode = mode;
  return led;
}

struct CommandCase {
  std::string name;
  std::function<EngineAnswer(CaptureEngine&)> run;
  std::optional<nlohmann::json> reply;                            // success
  std::optional<std::pair<base::ErrorKind, std::string>> error;  // refusal
};

TEST(EngineCommands, WithoutABoardSettingsAreStoredAndBoardReadsRefused) {
  EngineFixture fixture(sim::SimConfig{});
  std::filesystem::create_directories(fixture.data_dir());
  CaptureEngine engine = fixture.engine_here();
  const std::vector<CommandCase> cases = {
      {"speed trimmed and lowered", [](CaptureEngine& e) { return run(e, Speed{"  HS ", {}}); },
       nlohmann::json{{"speed", "hs"}, {"register", nullptr}}, std::nullopt},
      {"speed alias kept", [](CaptureEngine& e) { return run(e, Speed{"High", {}}); },
       nlohmann::json{{"speed", "high"}, {"register", nullptr}}, std::nullopt},
      {"empty speed", [](CaptureEngine& e) { return run(e, Speed{"", {}}); }, std::nullopt,
       std::pair{base::ErrorKind::Config, std::string("unknown speed `` (use auto, hs, fs, ls or fs_pre)")}},
      {"io mask without board", [](CaptureEngine& e) { return run(e, IoSet{3, {}}); },
       nlohmann::json{{"io_mask", 3}, {"readback", nullptr}, {"levels", nullptr}}, std::nullopt},
      {"io mask too large", [](CaptureEngine& e) { return run(e, IoSet{4, {}}); }, std::nullopt,
       std::pair{base::ErrorKind::Config, std::string("IO event mask must be 0..3 (bit0 IO0, bit1 IO1)")}},
      {"io get", [](CaptureEngine& e) { return run(e, IoGet{}); },
       nlohmann::json{{"io_mask", 3}, {"readback", nullptr}, {"levels", nullptr}, {"hardware_error", nullptr}},
       std::nullopt},
      {"led mode", [](CaptureEngine& e) { return run(e, Led{led_mode(4), {}}); }, std::nullopt,
       std::pair{base::ErrorKind::Config, std::string("LED mode must be 0..3")}},
      {"timestamp", [](CaptureEngine& e) { return run(e, Timestamp{}); }, std::nullopt,
       std::pair{base::ErrorKind::Usb, std::string("no device open")}},
      {"counters", [](CaptureEngine& e) { return run(e, Counters{}); }, std::nullopt,
       std::pair{base::ErrorKind::Usb, std::string("no device open")}},
      {"maintenance begin", [](CaptureEngine& e) { return run(e, CacheMaintenanceBegin{}); },
       nlohmann::json{{"maintenance", true}}, std::nullopt},
      {"maintenance begin again", [](CaptureEngine& e) { return run(e, CacheMaintenanceBegin{}); }, std::nullopt,
       std::pair{base::ErrorKind::Busy, std::string("another cache operation is in progress")}},
      {"maintenance end", [](CaptureEngine& e) { return run(e, CacheMaintenanceEnd{}); },
       nlohmann::json{{"maintenance", false}}, std::nullopt},
      {"maintenance begin after the end", [](CaptureEngine& e) { return run(e, CacheMaintenanceBegin{}); },
       nlohmann::json{{"maintenance", true}}, std::nullopt},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.name);
    const EngineAnswer answer = c.run(engine);
    if (c.reply) {
      ASSERT_TRUE(std::holds_alternative<nlohmann::json>(answer)) << std::get<base::CoreError>(answer).message();
      EXPECT_EQ(std::get<nlohmann::json>(answer), *c.reply);
    } else {
      ASSERT_TRUE(std::holds_alternative<base::CoreError>(answer));
      EXPECT_EQ(std::get<base::CoreError>(answer).kind(), c.error->first);
      EXPECT_EQ(std::get<base::CoreError>(answer).message(), c.error->second);
    }
  }
  // The last accepted values were stored and saved; the refused ones left no trace.
  const config::CaptureConfig stored = engine.config->snapshot();
  EXPECT_EQ(stored.speed, "high");
  EXPECT_EQ(stored.io_mask, 3);
  EXPECT_EQ(stored.led.mode, 0);
  EXPECT_EQ(config::load_config(platform::HeldFolder::open(fixture.data_dir())).speed, "high");
}

TEST(EngineCommands, DevicesWithNoBoardConnected) {
  EngineFixture fixture(sim::SimConfig{});
  CaptureEngine engine = fixture.engine_here();
  const EngineAnswer answer = run(engine, Devices{});
  ASSERT_TRUE(std::holds_alternative<nlohmann::json>(answer));
  EXPECT_EQ(std::get<nlohmann::json>(answer),
            (nlohmann::json{{"count", 0},
                            {"devices", nlohmann::json::array()},
                            {"open", nullptr},
                            {"summary", {{"unsupported", 0}, {"upgrade_required", 0}}}}));
}

}  // namespace
}  // namespace zub::capture
