// One action per command variant.
#include "cli/dispatch.hpp"

#include <variant>

#include "base/core_error.hpp"
#include "cli/commands_board.hpp"
#include "cli/commands_data.hpp"
#include "cli/version_command.hpp"

namespace zub::cli {

namespace {

// A false value that depends on the type, so the static_assert in the last branch fires only when
// a Commands alternative with no matching branch is instantiated; a plain false would fail every
// build.
template <typename>
constexpr bool kNoAction = false;

// Turns a missing service pointer into a CoreError of kind Unsupported, with `what` as its
// message, and otherwise hands back the object.
template <typename T>
T& require(T* service, const char* what) {
  if (service == nullptr) throw base::CoreError(base::ErrorKind::Unsupported, what);
  return *service;
}

}  // namespace

// Version needs nothing, service and web need the launcher, and every other command needs the API.
// Only service_command gets data_dir, which it uses to read the log locally; only the commands
// that warn get `err`, and stats, led and config get no json flag.
void dispatch_command(const Commands& command, bool json, const std::filesystem::path& data_dir,
                      const CommandServices& services, std::ostream& out, std::ostream& err) {
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, cmd::Version>) {
          print_version(json, out);
        } else if constexpr (std::is_same_v<C, cmd::Service>) {
          service_command(require(services.control, "no service launcher"), c, data_dir, json, out);
        } else if constexpr (std::is_same_v<C, cmd::Web>) {
          web_command(require(services.control, "no service launcher"), c, out);
        } else {
          // The API is required once, before the action is chosen, so any board or data command
          // fails here with Unsupported when services.api is null.
          ServiceApi& api = require(services.api, "no service to send the command to");
          if constexpr (std::is_same_v<C, cmd::List>) list_command(api, json, out);
          else if constexpr (std::is_same_v<C, cmd::Status>) status_command(api, c.serial, json, out);
          else if constexpr (std::is_same_v<C, cmd::Info>) info_command(api, c, json, out);
          else if constexpr (std::is_same_v<C, cmd::Capture>) capture_command(api, c, json, out, err);
          else if constexpr (std::is_same_v<C, cmd::Records>) records_command(api, c, json, out);
          else if constexpr (std::is_same_v<C, cmd::Stats>) stats_command(api, out);
          else if constexpr (std::is_same_v<C, cmd::Counters>) counters_command(api, json, out);
          else if constexpr (std::is_same_v<C, cmd::Timestamp>) timestamp_command(api, json, out);
          else if constexpr (std::is_same_v<C, cmd::Export>) export_command(api, c, json, out);
          else if constexpr (std::is_same_v<C, cmd::Filter>) filter_command(api, c, json, out, err);
          else if constexpr (std::is_same_v<C, cmd::Speed>) speed_command(api, c, json, out, err);
          else if constexpr (std::is_same_v<C, cmd::Led>) led_command(api, c, out, err);
          else if constexpr (std::is_same_v<C, cmd::Io>) io_command(api, c, json, out, err);
          else if constexpr (std::is_same_v<C, cmd::Probe>) probe_command(api, c, json, out);
          else if constexpr (std::is_same_v<C, cmd::Cache>) cache_command(api, c, json, out, err);
          else if constexpr (std::is_same_v<C, cmd::Firmware>) firmware_command(api, c, json, out);
          else if constexpr (std::is_same_v<C, cmd::Recover>) recover_command(api, c, json, out);
          else if constexpr (std::is_same_v<C, cmd::Config>) config_command(api, out);
          else static_assert(kNoAction<C>, "every command has an action");
        }
      },
      command);
}

}  // namespace zub::cli
