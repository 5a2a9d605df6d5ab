// Text form of the status reply: board, firmware, capture and parser counters, cache, live
// ring and the cache maintenance flag.
#include "cli/render_status.hpp"

#include <string>

#include <fmt/format.h>

#include "cli/output.hpp"
#include "cli/render_misc.hpp"

namespace zub::cli {

namespace {

// A null pointer, a non-object or {} all count as unusable.
bool non_empty_object(const nlohmann::json* value) { return value != nullptr && value->is_object() && !value->empty(); }

// The last sequence number in use: next_seq - 1, 0 for an empty numbering.
uint64_t last_seq(const nlohmann::json& ring) {
  // The guard keeps 0 from wrapping to 2^64-1. A next_seq of 101 gives 100.
  const uint64_t next = count_field(ring, "next_seq");
  return next == 0 ? 0 : next - 1;
}

void print_device(std::ostream& out, const nlohmann::json& reply) {
  const nlohmann::json* device = find_member(reply, "device");
  // A missing or null device prints "not connected". The service's "device_error" follows,
  // indented, when it is a string.
  if (device == nullptr || device->is_null()) {
    out << "device: not connected\n";
    const nlohmann::json* error = find_member(reply, "device_error");
    if (error != nullptr && error->is_string()) out << "  " << error->get<std::string>() << '\n';
    return;
  }
  // device_field gives "—" when the serial is missing, so the line always prints.
  out << "device: " << device_field(*device, "serial") << '\n';
  // A non-object device stops after the serial line.
  if (!device->is_object()) return;

  // Each block prints only when its member exists. The bcdDevice value is read from the device,
  // not from the summary.
  if (const nlohmann::json* summary = find_member(*device, "summary")) {
    out << "  link: " << text_field(*summary, "speed") << '\n';
    out << fmt::format("  descriptor: {} {} (bcdDevice {})\n", text_field(*summary, "vid"), text_field(*summary, "pid"),
                       text_field(*device, "bcd_device"));
  }
  if (const nlohmann::json* identity = find_member(*device, "identity")) {
    out << "  image: " << text_field(*identity, "firmware") << '\n';
  }
  if (const nlohmann::json* firmware = find_member(*device, "firmware")) {
    out << fmt::format("  firmware: {} (bundled {})\n", text_field(*firmware, "version"),
                       text_field(*firmware, "bundled"));
    out << fmt::format("  firmware status: {} ({})\n", text_field(*firmware, "message"),
                       text_field(*firmware, "status"));
    const nlohmann::json* command = find_member(*firmware, "upgrade_command");
    // The command carries the board's serial.
    if (command != nullptr && command->is_string()) {
      out << "  upgrade with: " << device_text(command->get<std::string>()) << '\n';
    }
  }
  const nlohmann::json* firmware_error = find_member(*device, "firmware_error");
  if (firmware_error != nullptr && firmware_error->is_string()) {
    out << "  firmware error: " << firmware_error->get<std::string>() << '\n';
  }
}

void print_capture(std::ostream& out, const nlohmann::json& reply) {
  const nlohmann::json* capture = find_member(reply, "capture");
  // A missing, non-object or empty capture reads as the empty object. Every field below is then
  // missing, and the output is "capture: stopped" and a counts line of zeros.
  const bool usable = non_empty_object(capture);
  const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json& fields = usable ? *capture : empty;

  // "running" must be the boolean true. Anything else shows as stopped.
  if (usable && flag_field(fields, "running", false)) {
    out << fmt::format("capture: running on {} at {} ({}s)\n", device_field(fields, "serial"),
                       text_field(fields, "speed"), format_real1(real_field(fields, "elapsed_s")));
  } else {
    out << "capture: stopped\n";
    const nlohmann::json* last = find_member(fields, "last");
    // The previous run prints only when "last" is present and not null. A "last" without "stats"
    // shows 0 records.
    if (last != nullptr && !last->is_null()) {
      const nlohmann::json* last_stats = find_member(*last, "stats");
      out << fmt::format("  last: {}{}{} records{}{}\n", device_field(*last, "serial"), kSeparator,
                         last_stats ? count_field(*last_stats, "records") : 0, kSeparator, text_field(*last, "reason"));
    }
  }

  // The counts line prints in both branches. It uses the current "stats", which are zero when
  // absent.
  const nlohmann::json* stats_member = find_member(fields, "stats");
  const nlohmann::json& stats = stats_member ? *stats_member : empty;
  out << fmt::format("  records {1}{0}transactions {2}{0}packets {3}{0}{4} in{0}drops {5}{0}junk {6} B\n", kSeparator,
                     count_field(stats, "records"), count_field(stats, "transactions"), count_field(stats, "packets"),
                     format_bytes(count_field(stats, "bytes_in")), count_field(stats, "dropped_packets"),
                     count_field(stats, "junk_bytes"));

  const nlohmann::json* error = find_member(fields, "error");
  if (error != nullptr && error->is_string()) out << "  error: " << error->get<std::string>() << '\n';
}

// A shorter cache line than print_cache_status. It shares the last-error line through
// print_cache_last_error.
void print_closing(std::ostream& out, const nlohmann::json& reply) {
  if (const nlohmann::json* cache = find_member(reply, "cache"); cache != nullptr && !cache->is_null()) {
    out << fmt::format("cache: {} / {} ({} segments, {}% used)\n", format_bytes(count_field(*cache, "bytes")),
                       format_bytes(count_field(*cache, "quota_bytes")), count_field(*cache, "segments"),
                       whole_percent(find_member(*cache, "usage_pct")));
    print_cache_last_error(out, *cache);
  }
  if (const nlohmann::json* ring = find_member(reply, "ring"); ring != nullptr && !ring->is_null()) {
    out << fmt::format("ring: {1} records{0}{2}{0}seq {3}..{4}\n", kSeparator, count_field(*ring, "count"),
                       format_bytes(count_field(*ring, "bytes")), count_field(*ring, "first_seq"), last_seq(*ring));
  }
  // Printed only when "maintenance" is the boolean true.
  if (flag_field(reply, "maintenance", false)) out << "maintenance: cache export/clear in progress\n";
}

}  // namespace

void print_status(std::ostream& out, const nlohmann::json& reply) {
  print_device(out, reply);
  print_capture(out, reply);
  // Device and capture always print. The closing lines need a non-empty object reply.
  if (non_empty_object(&reply)) print_closing(out, reply);
}

}  // namespace zub::cli
