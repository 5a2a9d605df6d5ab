// Board and capture commands: request, then the reply as lines, a renderer or JSON.
#include "cli/commands_board.hpp"

#include <cmath>
#include <variant>

#include <fmt/format.h>

#include "cli/json_print.hpp"
#include "cli/output.hpp"
#include "cli/render_devices.hpp"
#include "cli/render_misc.hpp"
#include "cli/render_status.hpp"
#include "config/capture_config.hpp"
#include "config/config_json.hpp"
#include "service/percent_encode.hpp"

namespace zub::cli {

namespace {

using nlohmann::json;

// An absent value becomes an explicit JSON null, not a missing key, so every request body carries
// all of its keys.
json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

json optional_number(const std::optional<uint8_t>& number) { return number ? json(*number) : json(nullptr); }

// The reply as JSON, or the text the command prints without --json.
template <typename Text>
void print_reply(const json& reply, bool as_json, std::ostream& out, Text&& text) {
  if (as_json) {
    print_json(out, reply);
  } else {
    text();
  }
}

// The serial is percent-encoded, so characters such as '&', '=' or spaces cannot split the query.
// With no serial, the plain path asks for the default board.
std::string status_path(const std::optional<std::string>& serial) {
  if (!serial) return "/api/status";
  return "/api/status?serial=" + service::encode_query_component(*serial);
}

// The body always holds the four keys in alphabetical order; each absent option goes as null.
void capture_start(ServiceApi& api, const CaptureStart& args, bool as_json, std::ostream& out, std::ostream& err) {
  // The command line never sends live_data true: null leaves the choice to the service.
  const json body = {
      {"io", optional_number(args.io)},
      {"live_data", args.no_live_data ? json(false) : json(nullptr)},
      {"serial", optional_text(args.serial)},
      {"speed", optional_text(args.speed)},
  };
  const json reply = post_json(api, "/api/capture/start", body, service::kChangeLimit);
  // The save warning goes to `err` before anything is written to `out`, whichever form the reply
  // takes.
  print_save_warning(reply, err);
  print_reply(reply, as_json, out, [&] {
    out << "capture started\n";
    print_status(out, reply);
  });
}

void capture_stop(ServiceApi& api, bool as_json, std::ostream& out) {
  const json reply = post_json(api, "/api/capture/stop", json::object(), service::kChangeLimit);
  print_reply(reply, as_json, out, [&] {
    out << "capture stopped\n";
    print_status(out, reply);
  });
}

}  // namespace

// Serves both the top-level `status` command and `capture status`, so the two print identically.
void status_command(ServiceApi& api, const std::optional<std::string>& serial, bool as_json, std::ostream& out) {
  const json reply = get_json(api, status_path(serial), service::kReadLimit);
  print_reply(reply, as_json, out, [&] { print_status(out, reply); });
}

void info_command(ServiceApi& api, const cmd::Info& args, bool as_json, std::ostream& out) {
  // The serial is checked here against the board the service reports, never sent.
  const json reply = get_json(api, "/api/status", service::kReadLimit);
  // select_device picks the board from the status reply using the optional serial. The JSON output
  // is that one device, not the whole reply.
  const json device = select_device(reply, args.serial);
  if (as_json) {
    print_json(out, device);
  } else {
    print_info(out, device);
  }
}

// Dispatches on the subcommand variant at compile time. The final branch takes the remaining
// alternative, the status subcommand, and reuses status_command.
void capture_command(ServiceApi& api, const cmd::Capture& args, bool as_json, std::ostream& out, std::ostream& err) {
  std::visit(
      [&](const auto& sub) {
        using Sub = std::decay_t<decltype(sub)>;
        if constexpr (std::is_same_v<Sub, CaptureStart>) {
          capture_start(api, sub, as_json, out, err);
        } else if constexpr (std::is_same_v<Sub, CaptureStop>) {
          capture_stop(api, as_json, out);
        } else {
          status_command(api, sub.serial, as_json, out);
        }
      },
      args.command);
}

// Stats and config take no JSON flag: their reply is always printed as indented JSON.
void stats_command(ServiceApi& api, std::ostream& out) {
  print_json(out, get_json(api, "/api/stats", service::kReadLimit));
}

void config_command(ServiceApi& api, std::ostream& out) {
  print_json(out, get_json(api, "/api/config", service::kReadLimit));
}

void counters_command(ServiceApi& api, bool as_json, std::ostream& out) {
  const json reply = get_json(api, "/api/counters", service::kReadLimit);
  print_reply(reply, as_json, out, [&] { print_counters(out, reply); });
}

void timestamp_command(ServiceApi& api, bool as_json, std::ostream& out) {
  const json reply = get_json(api, "/api/timestamp", service::kReadLimit);
  // An empty prefix prints the timestamp reply as a tree from its top level.
  print_reply(reply, as_json, out, [&] { print_tree(out, reply, ""); });
}

void speed_command(ServiceApi& api, const cmd::Speed& args, bool as_json, std::ostream& out, std::ostream& err) {
  // The speed goes as typed, for example "fs_pre". The printed value is the one the service echoes
  // back, not the argument.
  const json reply = post_json(api, "/api/speed", json{{"speed", args.speed}}, service::kChangeLimit);
  print_save_warning(reply, err);
  print_reply(reply, as_json, out, [&] { out << fmt::format("speed set to {}\n", text_field(reply, "speed")); });
}

// Copies the parsed fields one by one into the LED config; `period` becomes `period_ms`. The reply
// is always printed as JSON, and this command takes no JSON flag.
void led_command(ServiceApi& api, const cmd::Led& args, std::ostream& out, std::ostream& err) {
  config::LedConfig led;
  led.mode = args.args.mode;
  led.red = args.args.red;
  led.green = args.args.green;
  led.red_pattern = args.args.red_pattern;
  led.green_pattern = args.args.green_pattern;
  led.period_ms = args.args.period;
  led.phase = args.args.phase;
  const json reply = post_json(api, "/api/led", config::led_config_json(led), service::kReadLimit);
  print_save_warning(reply, err);
  print_json(out, reply);
}

void io_command(ServiceApi& api, const cmd::Io& args, bool as_json, std::ostream& out, std::ostream& err) {
  // A given mask, including 0, is set with a POST. An absent mask only reads the current state
  // with a GET. Both replies pass through the save warning.
  const json reply = args.mask ? post_json(api, "/api/io", json{{"mask", *args.mask}}, service::kReadLimit)
                               : get_json(api, "/api/io", service::kReadLimit);
  print_save_warning(reply, err);
  print_reply(reply, as_json, out, [&] { print_io_status(out, reply); });
}

void probe_command(ServiceApi& api, const cmd::Probe& args, bool as_json, std::ostream& out) {
  // Seconds are normalised by probe_seconds first. A non-finite result is sent as null, and the
  // request's time limit comes from the same value, so a longer probe waits longer.
  const double seconds = service::probe_seconds(args.args.seconds);
  const json body = {
      {"seconds", std::isfinite(seconds) ? json(seconds) : json(nullptr)},
      {"serial", optional_text(args.args.serial)},
  };
  const json reply = post_json(api, "/api/probe", body, service::probe_limit(seconds));
  print_reply(reply, as_json, out, [&] { print_probe_report(out, reply); });
}

void firmware_command(ServiceApi& api, const cmd::Firmware& args, bool as_json, std::ostream& out) {
  // Upgrade is the grammar's only firmware subcommand, so std::get always finds this alternative.
  const FirmwareUpgrade& upgrade = std::get<FirmwareUpgrade>(args.command);
  const json reply = post_json(api, "/api/firmware/upgrade", json{{"serial", upgrade.serial}}, service::kBoardLimit);
  print_reply(reply, as_json, out, [&] {
    out << fmt::format("firmware {} -> {}\n", text_field(reply, "before"), text_field(reply, "after"));
    // The board's own message, possibly not English, shown as received.
    if (const json* message = find_member(reply, "message"); message != nullptr && message->is_string()) {
      out << message->get_ref<const std::string&>() << '\n';
    }
    // The image error is printed only when the reply carries it as a string; other types are
    // ignored.
    if (const json* error = find_member(reply, "image_error"); error != nullptr && error->is_string()) {
      out << fmt::format("hardware image preparation: {}\n", error->get_ref<const std::string&>());
    }
  });
}

void recover_command(ServiceApi& api, const cmd::Recover& args, bool as_json, std::ostream& out) {
  // Level always has a value (its default is 1); the serial goes as null when absent.
  const json body = {{"level", args.args.level}, {"serial", optional_text(args.args.serial)}};
  const json reply = post_json(api, "/api/recover", body, service::kBoardLimit);
  print_reply(reply, as_json, out, [&] {
    // The serial is the board's own text: printed without control characters.
    out << fmt::format("device {} recovered (level {})\n", device_field(reply, "serial"), count_field(reply, "level"));
  });
}

}  // namespace zub::cli
