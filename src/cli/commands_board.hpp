// The commands that read or drive the board and the running capture: one request each, the
// reply printed as text or, with --json, as JSON.
#pragma once

#include <ostream>

#include "cli/cli_args.hpp"
#include "cli/service_api.hpp"

namespace zub::cli {

// Each sends its one request and prints the reply; a failed request throws its CoreError
// before anything is printed. `json` selects print_json of the reply. Those that change a
// setting warn on `err` when the service could not save it (print_save_warning).
void status_command(ServiceApi& api, const std::optional<std::string>& serial, bool json, std::ostream& out);
void info_command(ServiceApi& api, const cmd::Info& args, bool json, std::ostream& out);
void capture_command(ServiceApi& api, const cmd::Capture& args, bool json, std::ostream& out, std::ostream& err);
void stats_command(ServiceApi& api, std::ostream& out);
void config_command(ServiceApi& api, std::ostream& out);
void counters_command(ServiceApi& api, bool json, std::ostream& out);
void timestamp_command(ServiceApi& api, bool json, std::ostream& out);
void speed_command(ServiceApi& api, const cmd::Speed& args, bool json, std::ostream& out, std::ostream& err);
void led_command(ServiceApi& api, const cmd::Led& args, std::ostream& out, std::ostream& err);
void io_command(ServiceApi& api, const cmd::Io& args, bool json, std::ostream& out, std::ostream& err);
void probe_command(ServiceApi& api, const cmd::Probe& args, bool json, std::ostream& out);
void firmware_command(ServiceApi& api, const cmd::Firmware& args, bool json, std::ostream& out);
void recover_command(ServiceApi& api, const cmd::Recover& args, bool json, std::ostream& out);

}  // namespace zub::cli
