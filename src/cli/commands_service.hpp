// The commands that manage the service itself or need no board: service start, stop,
// restart, status and logs, web, and list.
#pragma once

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cli_args.hpp"
#include "cli/service_api.hpp"
#include "service/endpoint.hpp"

namespace zub::cli {

// The launcher as the service commands use it, bound to one data directory, so tests put
// fakes in its place. Each may throw the launcher's CoreError.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // A healthy service, started when none answers.
  virtual service::ServiceEndpoint ensure() = 0;
  // Asks the service to stop and waits until it is gone; nothing to do when none runs.
  virtual void stop() = 0;
  // The launcher's status object; never throws.
  virtual nlohmann::json status() = 0;
  // Requests to `endpoint`.
  virtual std::unique_ptr<ServiceApi> api(const service::ServiceEndpoint& endpoint) = 0;
  // Asks the desktop to show `address` in a browser; failures are ignored.
  virtual void open_address(const std::string& address) = 0;
};

// The real launcher for `data_dir`, starting the service from `executable` when needed.
std::unique_ptr<ServiceControl> launcher_control(std::filesystem::path data_dir,
                                                 std::optional<std::filesystem::path> executable);

void service_command(ServiceControl& control, const cmd::Service& args, const std::filesystem::path& data_dir,
                     bool json, std::ostream& out);
void web_command(ServiceControl& control, const cmd::Web& args, std::ostream& out);
void list_command(ServiceApi& api, bool json, std::ostream& out);

// The line of `service status` for the launcher's status object: running, not running, or held
// by a service that cannot be reached ("locked"), with the reason.
std::string service_status_line(const nlohmann::json& status);

// The lines of a log text: split at "\n", a "\r" before it dropped, no empty line after a
// final "\n"; the last `count` of them.
std::vector<std::string_view> last_lines(std::string_view text, uint64_t count);

// The dashboard's address: http://127.0.0.1:{port}/
std::string dashboard_address(uint16_t port);

// Starts xdg-open with `address` in a session of its own, streams on /dev/null, not waited
// for and without a shell. Returns false when it could not be started.
bool open_in_browser(const std::string& address);

}  // namespace zub::cli
