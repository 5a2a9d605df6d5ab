// From the parsed command to its action: which command gets the service's API, which the
// launcher, and which neither.
#pragma once

#include <filesystem>
#include <ostream>

#include "cli/cli_args.hpp"
#include "cli/commands_service.hpp"
#include "cli/service_api.hpp"

namespace zub::cli {

struct CommandServices {
  ServiceApi* api = nullptr;          // the ensured service; set for every command that needs one
  ServiceControl* control = nullptr;  // the launcher; used by web and the service commands
};

// Runs the command's action, its reply on `out` and its warnings on `err`. Throws CoreError
// from the action; a command that needs the API or the launcher while it is missing is a fault
// of the caller (CoreError Unsupported).
void dispatch_command(const Commands& command, bool json, const std::filesystem::path& data_dir,
                      const CommandServices& services, std::ostream& out, std::ostream& err);

}  // namespace zub::cli
