// Request bodies of the settings, filter and board routes: one field table per body type.
#include "api/settings_bodies.hpp"

#include "config/config_json.hpp"
#include "json/decode.hpp"

namespace zub::api {

namespace {

using json::Presence;
using json::Record;

// The table is a function-local static, built on the first parse and reused by every later one.
// Both members are RequiredInArray, so an array body must give two elements (null for none), while
// an object body may leave either out as nullopt.
const Record<SwFilterBody>& sw_filter_body_record() {
  static const Record<SwFilterBody> kRecord =
      Record<SwFilterBody>("SwFilterBody")
          .field("filter", &SwFilterBody::filter, Presence::RequiredInArray)
          .field("expr", &SwFilterBody::expr, Presence::RequiredInArray);
  return kRecord;
}

// `speed` is Required: a body without it gets the 400 reply rather than an empty word.
const Record<SpeedBody>& speed_body_record() {
  static const Record<SpeedBody> kRecord =
      Record<SpeedBody>("SpeedBody").field("speed", &SpeedBody::speed, Presence::Required);
  return kRecord;
}

// The mask is read into a uint8_t, so only numbers that fit that type pass; a mask of 4 or more
// still passes here and is refused, if at all, by the operation.
const Record<IoBody>& io_body_record() {
  static const Record<IoBody> kRecord = Record<IoBody>("IoBody").field("mask", &IoBody::mask, Presence::Required);
  return kRecord;
}

// Neither member is required, so {} yields two nullopts; the router then probes for
// kDefaultProbeSeconds and picks the serial itself.
const Record<ProbeBody>& probe_body_record() {
  static const Record<ProbeBody> kRecord =
      Record<ProbeBody>("ProbeBody").field("serial", &ProbeBody::serial).field("seconds", &ProbeBody::seconds);
  return kRecord;
}

const Record<FirmwareBody>& firmware_body_record() {
  static const Record<FirmwareBody> kRecord =
      Record<FirmwareBody>("FirmwareBody").field("serial", &FirmwareBody::serial);
  return kRecord;
}

// Only `level` is required; the serial may be absent and stays nullopt.
const Record<RecoverBody>& recover_body_record() {
  static const Record<RecoverBody> kRecord = Record<RecoverBody>("RecoverBody")
                                                 .field("serial", &RecoverBody::serial)
                                                 .field("level", &RecoverBody::level, Presence::Required);
  return kRecord;
}

// All four members are optional and their texts are kept as sent; the export checks the channel
// and the edge word later.
const Record<store::IoWindowQuery>& io_window_record() {
  using store::IoWindowQuery;
  static const Record<IoWindowQuery> kRecord = Record<IoWindowQuery>("IoWindowQuery")
                                                   .field("before_us", &IoWindowQuery::before_us)
                                                   .field("after_us", &IoWindowQuery::after_us)
                                                   .field("channel", &IoWindowQuery::channel)
                                                   .field("edge", &IoWindowQuery::edge);
  return kRecord;
}

}  // namespace

// The cache settings, hardware filter and LED settings read as config.json reads them: the
// same fields, defaults and messages.

BodyResult<config::CacheConfig> parse_cache_config(std::string_view body) {
  // The cache and LED settings reuse config.json's own tables, so a route body and the file accept
  // the same fields with the same defaults and messages.
  return decode_body<config::CacheConfig>(body, config::cache_config_record());
}

BodyResult<config::HwFilter> parse_hw_filter(std::string_view body) {
  // decode_body takes a reader function here instead of a Record table; the same reader serves the
  // capture and export bodies through read_hw_filter.
  return decode_body<config::HwFilter>(body, read_hw_filter);
}

BodyResult<SwFilterBody> parse_sw_filter_body(std::string_view body) {
  return decode_body<SwFilterBody>(body, sw_filter_body_record());
}

BodyResult<SpeedBody> parse_speed_body(std::string_view body) {
  return decode_body<SpeedBody>(body, speed_body_record());
}

BodyResult<config::LedConfig> parse_led_config(std::string_view body) {
  return decode_body<config::LedConfig>(body, config::led_config_record());
}

BodyResult<IoBody> parse_io_body(std::string_view body) { return decode_body<IoBody>(body, io_body_record()); }

BodyResult<ProbeBody> parse_probe_body(std::string_view body) {
  return decode_body<ProbeBody>(body, probe_body_record());
}

BodyResult<FirmwareBody> parse_firmware_body(std::string_view body) {
  return decode_body<FirmwareBody>(body, firmware_body_record());
}

BodyResult<RecoverBody> parse_recover_body(std::string_view body) {
  return decode_body<RecoverBody>(body, recover_body_record());
}

config::HwFilter read_hw_filter(const nlohmann::json& value) { return config::hw_filter_record()(value); }

std::optional<store::IoWindowQuery> parse_io_window(const nlohmann::json& value) {
  // Null is checked before the table is applied, because the table would refuse null as a wrong
  // type; null therefore means "no window".
  if (value.is_null()) return std::nullopt;
  return io_window_record()(value);
}

}  // namespace zub::api
