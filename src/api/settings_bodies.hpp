// Request bodies of the settings, filter and board routes (cache settings, hardware and
// software filters, speed, LED, IO mask, probe, firmware upgrade, recovery), and the readers
// of the hardware filter and IO window members that the capture and export bodies share.
//
// The parsers check only the shape of a body and the ranges of its JSON types; whether a value
// makes sense (an IO mask above 3, a speed word, nine filter conditions) is the operation's to
// decide. Absent members take the values below, never the service's current settings, so a
// partial body replaces the whole setting. All are stateless and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/api_bodies.hpp"
#include "config/capture_config.hpp"
#include "store/io_windows.hpp"

namespace zub::api {

// POST /api/filter/software: `filter` wins over `expr`; neither clears the saved filter.
// An array must give both (null for none).
struct SwFilterBody {
  std::optional<std::string> filter;
  std::optional<std::string> expr;
  friend bool operator==(const SwFilterBody&, const SwFilterBody&) = default;
};

// POST /api/speed: the speed word as sent; the engine trims it and ignores its case.
struct SpeedBody {
  std::string speed;  // required
  friend bool operator==(const SpeedBody&, const SpeedBody&) = default;
};

// POST /api/io: the IO event mask.
struct IoBody {
  uint8_t mask = 0;  // required
  friend bool operator==(const IoBody&, const IoBody&) = default;
};

// POST /api/probe: the router probes for kDefaultProbeSeconds when `seconds` is none.
struct ProbeBody {
  std::optional<std::string> serial;
  std::optional<double> seconds;  // any JSON number
  friend bool operator==(const ProbeBody&, const ProbeBody&) = default;
};
inline constexpr double kDefaultProbeSeconds = 3.0;

// POST /api/firmware/upgrade: the router passes the empty serial when none.
struct FirmwareBody {
  std::optional<std::string> serial;
  friend bool operator==(const FirmwareBody&, const FirmwareBody&) = default;
};

// POST /api/recover.
struct RecoverBody {
  std::optional<std::string> serial;
  uint8_t level = 0;  // required
  friend bool operator==(const RecoverBody&, const RecoverBody&) = default;
};

// Each parser reads the body bytes (zero bytes count as {}) and gives the request, or the 400
// "bad_request" reply with "invalid JSON body: {}" or "invalid body: {}".
BodyResult<config::CacheConfig> parse_cache_config(std::string_view body);
BodyResult<config::HwFilter> parse_hw_filter(std::string_view body);
BodyResult<SwFilterBody> parse_sw_filter_body(std::string_view body);
BodyResult<SpeedBody> parse_speed_body(std::string_view body);
BodyResult<config::LedConfig> parse_led_config(std::string_view body);
BodyResult<IoBody> parse_io_body(std::string_view body);
BodyResult<ProbeBody> parse_probe_body(std::string_view body);
BodyResult<FirmwareBody> parse_firmware_body(std::string_view body);
BodyResult<RecoverBody> parse_recover_body(std::string_view body);

// An HwFilter from an object or array, conditions in array order and any number of them;
// masks and addresses are not checked. Throws json::DecodeError.
config::HwFilter read_hw_filter(const nlohmann::json& value);

// None for null, an IoWindowQuery for an object or array, its texts as sent (the export checks
// the channel and the edge word when it makes the trigger); anything else fails with "invalid
// type: {}, expected struct IoWindowQuery". Throws json::DecodeError.
std::optional<store::IoWindowQuery> parse_io_window(const nlohmann::json& value);

}  // namespace zub::api
