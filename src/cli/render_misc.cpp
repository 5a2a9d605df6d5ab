// Short text forms of the cache, throughput probe, board counters and IO replies.
#include "cli/render_misc.hpp"

#include <string>

#include <fmt/format.h>

#include "cli/output.hpp"

namespace zub::cli {

namespace {

// The caller passes a non-null array. An index past its end or a non-boolean element gives "?", so
// [true] prints "IO0=1 IO1=?".
std::string_view level_text(const nlohmann::json* levels, size_t index) {
  if (index >= levels->size()) return "?";
  const nlohmann::json& level = (*levels)[index];
  if (!level.is_boolean()) return "?";
  return level.get<bool>() ? "1" : "0";
}

}  // namespace

void print_cache_status(std::ostream& out, const nlohmann::json& reply) {
  const nlohmann::json* cache_member = find_member(reply, "cache");
  // With no "cache" member the reply itself is read as the cache object, so both the wrapped and
  // the bare forms print the same lines.
  const nlohmann::json& cache = cache_member ? *cache_member : reply;
  out << fmt::format("used {1} / {2}{0}{3} segments{0}{4}%\n", kSeparator, format_bytes(count_field(cache, "bytes")),
                     format_bytes(count_field(cache, "quota_bytes")), count_field(cache, "segments"),
                     whole_percent(find_member(cache, "usage_pct")));
  // "enabled" reads as true when absent or not a boolean. The byte counts read as 0 when absent.
  out << fmt::format("segment size {1}{0}drop policy {2}{0}enabled {3}{0}dropped {4}\n", kSeparator,
                     format_bytes(count_field(cache, "segment_bytes")), text_field(cache, "drop_policy"),
                     flag_field(cache, "enabled", true) ? "true" : "false",
                     format_bytes(count_field(cache, "dropped_bytes")));
  const nlohmann::json* directory = find_member(cache, "directory");
  if (directory != nullptr && directory->is_string()) out << "directory: " << directory->get<std::string>() << '\n';
  print_cache_last_error(out, cache);
  // The ring is looked up in the reply, not in the cache object. It is skipped when it is absent
  // or null, as in a bare cache status.
  if (const nlohmann::json* ring = find_member(reply, "ring"); ring != nullptr && !ring->is_null()) {
    out << fmt::format("ring: {} records{}{}\n", count_field(*ring, "count"), kSeparator,
                       format_bytes(count_field(*ring, "bytes")));
  }
}

void print_cache_last_error(std::ostream& out, const nlohmann::json& cache) {
  const nlohmann::json* error = find_member(cache, "last_error");
  if (error != nullptr && error->is_string()) out << "cache: last error: " << error->get_ref<const std::string&>() << '\n';
}

// The rate goes through format_real1, so 12 prints "12.0 MB/s". Counts that are missing or not
// unsigned integers print 0.
void print_probe_report(std::ostream& out, const nlohmann::json& reply) {
  out << fmt::format("verdict: {1}{0}{2} MB/s{0}{3} packets{0}{4} drops\n", kSeparator, text_field(reply, "verdict"),
                     format_real1(real_field(reply, "mbps")), count_field(reply, "packets"),
                     count_field(reply, "drops"));
  out << fmt::format("hardware bytes {1}{0}host bytes {2}{0}seq {3}\n", kSeparator,
                     count_field(reply, "hardware_bytes"), count_field(reply, "host_bytes"), count_field(reply, "seq"));
  const nlohmann::json* checks = find_member(reply, "checks");
  if (checks == nullptr || !checks->is_object()) return;
  std::string line = "checks: ";
  bool first = true;
  // Each named check passes only on the boolean true. Anything else, 1 included, prints "=fail",
  // so {"a":true,"b":1} gives "checks: a=ok b=fail".
  for (const auto& [name, passed] : checks->items()) {
    if (!first) line.push_back(' ');
    first = false;
    line += name;
    line += passed.is_boolean() && passed.get<bool>() ? "=ok" : "=fail";
  }
  out << line << '\n';
}

void print_counters(std::ostream& out, const nlohmann::json& reply) {
  const nlohmann::json* hardware_member = find_member(reply, "hardware");
  const nlohmann::json none;
  const nlohmann::json& hardware = hardware_member ? *hardware_member : none;
  out << fmt::format("packets {1}{0}bytes {2}{0}drops {3}{0}seq {4}\n", kSeparator, count_field(hardware, "packets"),
                     count_field(hardware, "bytes"), count_field(hardware, "drops"), count_field(hardware, "seq"));
  out << fmt::format("capture packets {1}{0}SDRAM drops {2}{0}events {3}\n", kSeparator,
                     count_field(hardware, "capture_packets"), count_field(hardware, "sdram_drops"),
                     count_field(hardware, "events"));
}

void print_io_status(std::ostream& out, const nlohmann::json& reply) {
  // Only the two low bits are shown. An io_mask of 6 keeps 2 and prints "IO1 (2)"; an io_mask of 4
  // keeps 0 and prints "disabled".
  const uint64_t mask = count_field(reply, "io_mask") & 3;
  if (mask == 0) {
    out << "IO edge events: disabled\n";
  } else {
    const char* names = mask == 3 ? "IO0+IO1" : mask == 1 ? "IO0" : "IO1";
    out << fmt::format("IO edge events: {} ({})\n", names, mask);
  }
  const nlohmann::json* levels = find_member(reply, "levels");
  // Without a "levels" array the line reports that no board is open, whatever else the reply
  // holds.
  if (levels != nullptr && levels->is_array()) {
    out << fmt::format("IO levels: IO0={} IO1={}\n", level_text(levels, 0), level_text(levels, 1));
  } else {
    out << "IO levels: unavailable (no open board)\n";
  }
  if (!reply.is_object()) return;
  // The readback prints only when it is an unsigned integer, 0 included. A negative or fractional
  // value is skipped.
  if (const auto readback = as_count(find_member(reply, "readback"))) {
    out << "hardware IO_EN readback: " << *readback << '\n';
  }
  const nlohmann::json* error = find_member(reply, "hardware_error");
  if (error != nullptr && error->is_string()) out << "hardware read error: " << error->get<std::string>() << '\n';
}

}  // namespace zub::cli
