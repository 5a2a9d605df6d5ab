// config.json: loading with repair, the file layout, and saving from several threads.
#include "config/config_store.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_json.hpp"
#include "platform/held_folder.hpp"
#include "support/files.hpp"
#include "support/loop_mount.hpp"
#include "support/temp_dir.hpp"

namespace zub::config {
namespace {

namespace fs = std::filesystem;

// These are the exact bytes a save of the defaults writes. Keys follow the declaration order of
// the settings rather than the alphabet, indentation is two spaces, and no newline follows the
// closing brace, for 30 lines in all.
constexpr const char* kDefaultFile = R"({
  "cache": {
    "quota_bytes": 53687091200,
    "segment_bytes": 67108864,
    "drop_policy": "oldest",
    "enabled": true
  },
  "speed": "auto",
  "hw_filter": {
    "enabled": false,
    "keep_matching": true,
    "type_mask": 255,
    "resp_mask": 127,
    "stat_mask": 3,
    "conditions": []
  },
  "led": {
    "mode": 0,
    "red": 0,
    "green": 0,
    "red_pattern": 0,
    "green_pattern": 0,
    "period_ms": 0,
    "phase": null
  },
  "io_mask": 0,
  "last_serial": null,
  "sw_filter": null,
  "live_buffer_bytes": 67108864
})";

// Binary mode keeps every byte as written, so the comparisons see the file's exact text.
std::string read_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// dir_ is declared before held_, so the temporary folder exists when held_ opens it. Reversing the
// two members would open a folder that has not been made yet.
class ConfigFileTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir_.path() / "config.json"; }
  const platform::HeldFolder& held() const { return held_; }
  test::TempDir dir_;
  const platform::HeldFolder held_ = platform::HeldFolder::open(dir_.path());
};

TEST_F(ConfigFileTest, LoadRepairsOrFallsBackToDefaults) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(CaptureConfig&)> expect;  // applied to the defaults
  };
  const auto defaults = [](CaptureConfig&) {};
  // A file that fails to parse or to read as a whole gives all defaults. That covers a byte-order
  // mark, a second value, a trailing comma, invalid UTF-8, repeated keys at any depth, a wrong
  // type, an out-of-range integer, nesting 200 deep even under an unknown key, and an array led by
  // a string or with nine elements. A file that reads is then repaired section by section. io_mask
  // above 3 goes back to 0, and failing cache limits or filter checks reset that whole section. A
  // speed that is neither some case of auto nor a name parse_speed knows is reset.
  // live_buffer_bytes is clamped to 4 MiB..512 MiB, and LED mode is not checked.
  const std::vector<Case> cases = {
      {"empty file", "", defaults},
      {"white space only", " \n\t", defaults},
      {"null", "null", defaults},
      {"byte-order mark", "\xEF\xBB\xBF{\"speed\": \"hs\"}", defaults},
      {"two objects", R"({"speed": "hs"} {"speed": "ls"})", defaults},
      {"trailing comma", R"({"speed": "hs",})", defaults},
      {"not UTF-8", "{\"speed\": \"h\xFF\"}", defaults},
      {"repeated key", R"({"speed": "hs", "speed": "ls"})", defaults},
      {"repeated nested key", R"({"led": {"red": 1, "red": 1}, "speed": "hs"})", defaults},
      {"wrong type", R"({"speed": "hs", "io_mask": "1"})", defaults},
      {"io mask beyond 8 bits discards all", R"({"speed": "hs", "io_mask": 300})", defaults},
      {"nested too deep", std::string(R"({"x": )") + std::string(200, '[') + std::string(200, ']') + "}", defaults},
      {"array starting with a text", R"(["hs"])", defaults},
      {"array of nine", R"([{}, "ls", {}, {}, 1, "S", "F", 8388608, 0])", defaults},
      {"surrounding white space", " \r\n{\"speed\": \"ls\"}\n ", [](CaptureConfig& c) { c.speed = "ls"; }},
      {"unknown keys skipped", R"({"foo": [1, {"x": null}], "speed": "ls"})", [](CaptureConfig& c) { c.speed = "ls"; }},
      {"io mask above 3", R"({"speed": "hs", "io_mask": 7})", [](CaptureConfig& c) { c.speed = "hs"; }},
      {"io mask 3 stays", R"({"io_mask": 3})", [](CaptureConfig& c) { c.io_mask = 3; }},
      {"cache limits fail: whole section defaults", R"({"cache": {"quota_bytes": 1048576, "drop_policy": "newest", "enabled": false}})",
       defaults},
      {"valid cache kept", R"({"cache": {"quota_bytes": 8388608, "segment_bytes": 4194304, "drop_policy": "newest"}})",
       [](CaptureConfig& c) {
         // An 8 MiB quota with a 4 MiB segment meets all three cache limits, so the section is
         // kept. enabled was absent and keeps its default.
         c.cache.quota_bytes = 8388608;
         c.cache.segment_bytes = 4194304;
         c.cache.drop_policy = DropPolicy::Newest;
       }},
      {"blank before the speed", R"({"speed": " hs"})", defaults},
      {"empty speed", R"({"speed": ""})", defaults},
      {"unknown speed", R"({"speed": "turbo"})", defaults},
      {"auto in capitals stays", R"({"speed": "AUTO"})", [](CaptureConfig& c) { c.speed = "AUTO"; }},
      {"alias in capitals stays", R"({"speed": "Full"})", [](CaptureConfig& c) { c.speed = "Full"; }},
      {"numeric alias stays", R"({"speed": "480"})", [](CaptureConfig& c) { c.speed = "480"; }},
      {"live buffer 0", R"({"live_buffer_bytes": 0})", [](CaptureConfig& c) { c.live_buffer_bytes = 4194304; }},
      {"live buffer 1 MiB", R"({"live_buffer_bytes": 1048576})", [](CaptureConfig& c) { c.live_buffer_bytes = 4194304; }},
      {"live buffer 1 GiB", R"({"live_buffer_bytes": 1073741824})",
       [](CaptureConfig& c) { c.live_buffer_bytes = 536870912; }},
      {"live buffer 4 MiB stays", R"({"live_buffer_bytes": 4194304})",
       [](CaptureConfig& c) { c.live_buffer_bytes = 4194304; }},
      {"live buffer 512 MiB stays", R"({"live_buffer_bytes": 536870912})",
       [](CaptureConfig& c) { c.live_buffer_bytes = 536870912; }},
      {"status mask 4: default filter", R"({"hw_filter": {"enabled": true, "stat_mask": 4}})", defaults},
      {"condition address 128: default filter", R"({"hw_filter": {"conditions": [[128]]}})", defaults},
      {"valid filter kept", R"({"hw_filter": {"enabled": true, "conditions": [[127, 15]]}})",
       [](CaptureConfig& c) {
         // 127 and 15 are the highest valid address and endpoint, so this filter passes.
         c.hw_filter.enabled = true;
         HwCondition condition;
         condition.addr = 127;
         condition.ep = 15;
         c.hw_filter.conditions = {condition};
       }},
      {"LED mode 9 stays", R"({"led": {"mode": 9}})", [](CaptureConfig& c) { c.led.mode = 9; }},
      {"array of eight", R"([{}, "ls", {}, {}, 1, "ZUB0042", "addr == 3", 8388608])",
       [](CaptureConfig& c) {
         // The eight positions are cache, speed, hw_filter, led, io_mask, last_serial, sw_filter
         // and live_buffer_bytes. The empty objects leave their sections at their defaults.
         c.speed = "ls";
         c.io_mask = 1;
         c.last_serial = "ZUB0042";
         c.sw_filter = "addr == 3";
         c.live_buffer_bytes = 8388608;
       }},
      {"null serial, empty filter", R"({"last_serial": null, "sw_filter": ""})",
       [](CaptureConfig& c) { c.sw_filter = ""; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(file(), c.text);
    CaptureConfig expected;
    c.expect(expected);
    // Every case must yield a complete configuration, compared field by field through the JSON
    // writer.
    EXPECT_EQ(capture_config_json(load_config(held())), capture_config_json(expected));
    // Loading writes nothing back.
    EXPECT_EQ(read_text(file()), c.text);
  }
}

// None of these is an error to the caller: a missing file, a default-constructed HeldFolder, and a
// directory where the file should be all load as the defaults.
TEST_F(ConfigFileTest, MissingOrUnreadableFileGivesDefaults) {
  const nlohmann::json defaults = capture_config_json(CaptureConfig{});
  EXPECT_EQ(capture_config_json(load_config(held())), defaults);
  EXPECT_EQ(capture_config_json(load_config(platform::HeldFolder())), defaults);
  fs::create_directory(file());
  EXPECT_EQ(capture_config_json(load_config(held())), defaults);
}

// Saving the defaults writes kDefaultFile byte for byte and leaves the file readable and writable
// only by its owner (mode 0600).
TEST_F(ConfigFileTest, SaveWritesTheLayoutWithEveryKey) {
  ConfigStore store;
  save_config(held(), store);
  EXPECT_EQ(read_text(file()), kDefaultFile);
  EXPECT_EQ(test::read_lines(file()).size(), 30u);
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The update adds two conditions, a set phase, and a serial holding a quote, a backslash, a
  // control byte, a tab and a two-byte UTF-8 letter, to exercise both nested layout and escaping.
  store.update([](CaptureConfig& c) {
    HwCondition first;
    first.addr = 1;
    HwCondition second;
    second.enabled = true;
    c.hw_filter.conditions = {first, second};
    c.led.phase = 2;
    c.last_serial = "A\"\\\x01\t\xC3\xA9";
  });
  save_config(held(), store);
  const std::string text = read_text(file());
  EXPECT_NE(text.find(R"(    "conditions": [
      {
        "addr": 1,
        "ep": 0,
        "len_nz": false,
        "addr_en": false,
        "ep_en": false,
        "len_en": false,
        "enabled": false
      },
      {
        "addr": 0,)"),
            std::string::npos)
      << text;
  // The second condition's enabled flag is its last key. It is followed by the closings of the
  // condition, the list and hw_filter before led opens.
  EXPECT_NE(text.find("        \"enabled\": true\n      }\n    ]\n  },\n  \"led\": {"), std::string::npos) << text;
  EXPECT_NE(text.find("    \"phase\": 2\n  },"), std::string::npos) << text;
  EXPECT_NE(text.find("  \"last_serial\": \"A\\\"\\\\\\u0001\\t\xC3\xA9\",\n"), std::string::npos) << text;
  // What was saved loads back as it was.
  EXPECT_EQ(capture_config_json(load_config(held())), capture_config_json(store.snapshot()));
}

// Loading repairs in memory only, and the next save writes the repaired settings. AUTO and LED
// mode 9 stay, and io_mask 9 becomes 0. The unknown key extra is gone because the file is written
// from the settings, not from the old text.
TEST_F(ConfigFileTest, RepairedFileReachesDiskWithTheNextSave) {
  test::write_file(file(), R"({"speed": "AUTO", "io_mask": 9, "led": {"mode": 9}, "extra": 1})");
  ConfigStore store(load_config(held()));
  save_config(held(), store);
  const CaptureConfig saved = capture_config_from_text(read_text(file()));
  EXPECT_EQ(saved.speed, "AUTO");
  EXPECT_EQ(saved.io_mask, 0);
  EXPECT_EQ(saved.led.mode, 9);
  EXPECT_EQ(read_text(file()).find("extra"), std::string::npos);
}

// The setting stays in force; the save says why the file could not be written, for the
// command that saved to tell its user.
TEST_F(ConfigFileTest, FailedSaveIsReportedAndKeepsTheSetting) {
  // The HeldFolder keeps the folder it opened, not its name. Once that folder is removed, a save
  // reports the system's error text together with the file's path.
  const fs::path gone = dir_.path() / "data";
  fs::create_directory(gone);
  const platform::HeldFolder removed = platform::HeldFolder::open(gone);
  ConfigStore store;
  fs::remove(gone);
  store.update([](CaptureConfig& c) { c.sw_filter = "addr == 1"; });
  EXPECT_EQ(save_config(removed, store), "cannot write " + (gone / "config.json").string() + ": No such file or directory");
  // The failed save did not make the folder again.
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_EQ(store.snapshot().sw_filter, "addr == 1");
  // A folder made again under the name is another folder: a save there writes the setting.
  fs::create_directory(gone);
  // has_value means an error message came back, because the held handle still refers to the
  // removed folder.
  EXPECT_TRUE(save_config(removed, store).has_value());
  EXPECT_FALSE(fs::exists(gone / "config.json")) << "written through the name, not the held folder";
  // Opening the folder again by name reaches the new one, where saving and loading both work.
  const platform::HeldFolder back = platform::HeldFolder::open(gone);
  EXPECT_EQ(save_config(back, store), std::nullopt);
  EXPECT_EQ(load_config(back).sw_filter, "addr == 1");
}

// A full disk and one without a free inode keep the old file and say so.
TEST(ConfigFullDiskTest, SaveOntoAFullDiskIsReportedAndKeepsTheOldFile) {
  // Each no_room_cases entry fills a fresh loop-mounted disk in its own way. If a disk cannot be
  // made, GTEST_SKIP skips the whole test with the reason.
  for (const test::NoRoom& c : test::no_room_cases()) {
    SCOPED_TRACE(c.name);
    std::string why_not;
    const std::unique_ptr<test::LoopMount> disk = test::LoopMount::make(why_not, c.disk);
    if (!disk) GTEST_SKIP() << why_not;
    const platform::HeldFolder held = platform::HeldFolder::open(disk->path());
    ConfigStore store;
    // The first save, made before the disk is filled, leaves an old file for the failed save to
    // keep.
    ASSERT_EQ(save_config(held, store), std::nullopt);
    ASSERT_TRUE(c.take(*disk));
    // 2 * 1024 * 1024 * 1024ull is 2147483648, one more than the largest 32-bit int. The ull
    // suffix makes the last multiplication unsigned long long.
    store.update([](CaptureConfig& config) { config.cache.quota_bytes = 2 * 1024 * 1024 * 1024ull; });
    EXPECT_EQ(save_config(held, store),
              "cannot write " + (disk->path() / "config.json").string() + ": No space left on device");
    EXPECT_EQ(store.snapshot().cache.quota_bytes, 2 * 1024 * 1024 * 1024ull);
    // The failed save left the old file whole, so loading still gives the default quota while the
    // store holds the new one.
    EXPECT_EQ(load_config(held).cache.quota_bytes, CacheConfig{}.quota_bytes);
    // Once room is made, the same store saves, and the new quota loads back.
    disk->make_room();
    EXPECT_EQ(save_config(held, store), std::nullopt);
    EXPECT_EQ(load_config(held).cache.quota_bytes, 2 * 1024 * 1024 * 1024ull);
  }
}

// Four threads each make 50 changes and save after each one. The jthreads join when the inner
// block ends, so the checks below see every change.
TEST_F(ConfigFileTest, OverlappingSavesEndWithTheNewestSettings) {
  ConfigStore store;
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < kRounds; ++round) {
          store.update([&](CaptureConfig& c) {
            // Incrementing in every update makes the final value count the updates: 67108864 + 4 ×
            // 50 = 67109064.
            c.live_buffer_bytes += 1;
            c.last_serial = "thread " + std::to_string(t) + " round " + std::to_string(round);
          });
          // Saves overlap across threads, and each of them must still succeed.
          EXPECT_EQ(save_config(held(), store), std::nullopt);
        }
      });
    }
  }
  // Every change is followed by a save whose copy was taken after it, and no older copy
  // overwrites a newer one: the file holds the final record.
  const CaptureConfig final_config = store.snapshot();
  EXPECT_EQ(final_config.live_buffer_bytes, 67'108'864u + kThreads * kRounds);
  // config_file_text gives the same text a save writes, so this equality checks the file byte for
  // byte.
  EXPECT_EQ(read_text(file()), config_file_text(final_config));
  // Only config.json may remain in the folder, so no temporary file from any save is left behind.
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().filename(), "config.json") << "left behind: " << entry.path();
  }
}

}  // namespace
}  // namespace zub::config
