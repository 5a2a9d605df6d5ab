// Replies answered straight from the shared objects on a connection thread: the saved
// configuration with the versions this software expects, the parser statistics, and the
// setting of the saved software filter.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/held_folder.hpp"
#include "proto/parser_stats.hpp"

namespace zub::config {
class ConfigStore;
}

namespace zub::capture {

// The capture and device image versions the identity check accepts.
inline constexpr uint64_t kExpectedCaptureVersion = 2;
inline constexpr uint64_t kExpectedDeviceVersion = 1;

// {"config": the saved configuration as capture_config_json writes it, "expected":
// {"capture_version", "device_version", "mcu_version"}}. Holds the store's lock for one copy.
nlohmann::json config_reply(const config::ConfigStore& store);

// The statistics object of parser_stats_json. The caller passes one consistent copy, taken
// under the statistics' own lock.
nlohmann::json parser_stats_reply(const proto::ParserStats& stats);

// Stores the trimmed expression as the saved software filter, or clears it when `text` is
// absent or blank, then saves config.json into `data_dir`. Returns {"software_filter": the
// stored text or null}, and "not_saved" (config::note_save_failure) when the save failed: the
// filter holds all the same.
// Throws CoreError (Config) "software filter: {}" with the compile error's text; then nothing
// is stored or saved. Compiles before it takes the store's lock and saves after releasing it.
nlohmann::json filter_software(const platform::HeldFolder& data_dir, config::ConfigStore& store,
                               std::optional<std::string_view> text);

}  // namespace zub::capture
