// Configuration, statistics and software filter replies.
#include "capture/config_replies.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/core_error.hpp"
#include "base/utf8.hpp"
#include "config/config_json.hpp"
#include "config/config_store.hpp"
#include "core/firmware.hpp"
#include "filter/filter.hpp"

namespace zub::capture {

using base::CoreError;
using base::ErrorKind;

// The store's lock is held only while snapshot copies the record; the JSON below is built from
// that copy after the lock is released.
nlohmann::json config_reply(const config::ConfigStore& store) {
  const config::CaptureConfig copy = store.snapshot();
  nlohmann::json expected = nlohmann::json::object();
  expected["capture_version"] = kExpectedCaptureVersion;
  expected["device_version"] = kExpectedDeviceVersion;
  // mcu_version is formatted from the firmware version built into this software, not read from any
  // board.
  expected["mcu_version"] = core::format_fw_version(core::kBuiltInFirmwareVersion);
  nlohmann::json reply = nlohmann::json::object();
  reply["config"] = capture_config_json(copy);
  reply["expected"] = std::move(expected);
  return reply;
}

nlohmann::json parser_stats_reply(const proto::ParserStats& stats) { return proto::parser_stats_json(stats); }

nlohmann::json filter_software(const platform::HeldFolder& data_dir, config::ConfigStore& store,
                               std::optional<std::string_view> text) {
  std::optional<std::string> stored;
  filter::SavedFilter saved;
  if (text) {
    // Trimming first makes whitespace-only text clear the filter, like absent text: stored stays
    // none and saved keeps its default.
    const std::string_view trimmed = base::trim_unicode_space(*text);
    if (!trimmed.empty()) {
      // Compiled here once: queries and exports use this compiled filter as it is.
      try {
        saved.compiled = filter::compile_filter(trimmed);
      } catch (const CoreError& error) {
        // This throws before set_software_filter runs, so the store and config.json keep the
        // previous filter.
        throw CoreError(ErrorKind::Config, fmt::format("software filter: {}", error.message()));
      }
      stored = std::string(trimmed);
      saved.text = stored;
    }
  }
  // The text and its compiled form are set together in one call; stored none clears both.
  store.set_software_filter(stored, std::move(saved));
  // A failed save does not undo the change in the store; note_save_failure only adds "not_saved"
  // to the reply.
  const std::optional<std::string> failure = save_config(data_dir, store);
  nlohmann::json reply = nlohmann::json::object();
  reply["software_filter"] = stored ? nlohmann::json(*stored) : nlohmann::json(nullptr);
  config::note_save_failure(reply, failure);
  return reply;
}

}  // namespace zub::capture
