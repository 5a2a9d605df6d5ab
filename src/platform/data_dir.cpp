// Data directory location, layout checks and creation, state file paths and writes.
#include "platform/data_dir.hpp"

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "base/core_error.hpp"
#include "platform/atomic_file.hpp"
#include "platform/own_folder.hpp"

namespace zub::platform {

namespace fs = std::filesystem;
using base::CoreError;
using base::ErrorKind;

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

fs::path resolve_data_dir(const EnvLookup& env) {
  std::optional<fs::path> base;
  if (auto v = env("ZUB_DATA_DIR"); v && !v->empty()) {
    base = fs::path(*v);
  } else if (auto local = env("LOCALAPPDATA")) {
    base = fs::path(*local) / "ZUB";
  } else if (auto roaming = env("APPDATA")) {
    base = fs::path(*roaming) / "ZUB";
  } else if (auto xdg = env("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute()) {
    base = fs::path(*xdg) / "ZUB";
  } else if (auto home = env("HOME"); home && !home->empty()) {
    base = fs::path(*home) / ".local" / "share" / "ZUB";
  }
  if (!base) throw CoreError(ErrorKind::Config, "cannot determine a data directory; set ZUB_DATA_DIR");
  return *base / "zubra";
}

fs::path cache_dir(const EngineOptions& options, const EnvLookup& env) {
  if (!options.ignore_cache_dir_env) {
    if (auto v = env("ZUBRA_CACHE_DIR")) return fs::path(*v);
  }
  return options.data_dir / "cache";
}

namespace {

// In the order they are made; exports is made by the first export.
std::vector<fs::path> layout_folders(const EngineOptions& options, const EnvLookup& env) {
  return {options.data_dir, options.data_dir / "state", cache_dir(options, env), options.data_dir / "logs"};
}

}  // namespace

void check_layout(const EngineOptions& options, const EnvLookup& env) {
  for (const fs::path& folder : layout_folders(options, env)) require_own_folder(folder);
  // An empty cache name is no folder, and exports beside it would be one of the working directory.
  if (const fs::path cache = cache_dir(options, env); !cache.empty()) require_own_folder(cache / "exports");
}

void ensure_layout(const EngineOptions& options, const EnvLookup& env) {
  // All are judged before the first is made, so a refusal leaves the data directory as it was.
  check_layout(options, env);
  for (const fs::path& folder : layout_folders(options, env)) {
    try {
      platform::create_private_directories(folder);
    } catch (const CoreError& error) {
      throw CoreError(ErrorKind::Config, fmt::format("create {}: {}", folder.string(), error.message()));
    }
    // One that another user made since is refused as well.
    require_own_folder(folder);
  }
}

fs::path token_path(const fs::path& data_dir) { return data_dir / "state" / "token"; }
fs::path port_path(const fs::path& data_dir) { return data_dir / "state" / "service.port"; }
fs::path pid_path(const fs::path& data_dir) { return data_dir / "state" / "service.pid"; }
fs::path lock_path(const fs::path& data_dir) { return data_dir / "state" / "service.lock"; }
fs::path log_path(const fs::path& data_dir) { return data_dir / "logs" / "service.log"; }

void write_state_file(const fs::path& path, std::string_view value) {
  std::string content(value);
  content += '\n';
  platform::write_file_atomically(path, content);
}

}  // namespace zub::platform
