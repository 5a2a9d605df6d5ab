// Data directory location, layout checks and creation, state file paths and writes.
#include "platform/data_dir.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "base/core_error.hpp"
#include "platform/atomic_file.hpp"
#include "platform/own_folder.hpp"

namespace zub::platform {

namespace fs = std::filesystem;
using base::CoreError;
using base::ErrorKind;

// Copies the value, so the result outlives later changes to the environment; a variable set to the
// empty string gives an empty string, not nullopt.
std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The first matching branch wins, even if later variables are set. Example: ZUB_DATA_DIR empty,
// LOCALAPPDATA and APPDATA unset, XDG_DATA_HOME "data" (relative, skipped), HOME "/home/u" gives
// "/home/u/.local/share/ZUB/zubra".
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
  // "zubra" is appended to every base, including one given by ZUB_DATA_DIR.
  return *base / "zubra";
}

fs::path cache_dir(const EngineOptions& options, const EnvLookup& env) {
  if (!options.ignore_cache_dir_env) {
    // Taken as it stands, even empty; callers treat an empty result as "no cache folder".
    if (auto v = env("ZUBRA_CACHE_DIR")) return fs::path(*v);
  }
  return options.data_dir / kCacheFolderName;
}

void check_layout(const EngineOptions& options, const EnvLookup& env) {
  const fs::path cache = cache_dir(options, env);
  for (const fs::path& folder : {options.data_dir, options.data_dir / kStateFolderName, cache,
                                 options.data_dir / kLogsFolderName}) {
    require_own_folder(folder);
  }
  // An empty cache name is no folder, and exports beside it would be one of the working directory.
  if (!cache.empty()) require_own_folder(cache / kExportsFolderName);
}

namespace {

// Makes and holds one folder of the layout; a folder that cannot be made names itself.
template <typename Make>
HeldFolder held(const fs::path& folder, Make&& make) {
  // Only Io failures are renamed to Config with the folder's path; other errors, such as a
  // refusal, pass through unchanged.
  try {
    return make();
  } catch (const CoreError& error) {
    if (error.kind() != ErrorKind::Io) throw;
    throw CoreError(ErrorKind::Config, fmt::format("create {}: {}", folder.string(), error.message()));
  }
}

}  // namespace

// The held folders are dropped on return, so their descriptors close at once.
void ensure_layout(const EngineOptions& options, const EnvLookup& env) { (void)hold_layout(options, env); }

HeldLayout hold_layout(const EngineOptions& options, const EnvLookup& env) {
  // All are judged before the first is made, so a refusal leaves the data directory as it was.
  check_layout(options, env);
  // Shared so that shared_cache_folder can alias the cache member while keeping every folder open.
  auto folders = std::make_shared<DataFolders>();
  const fs::path& data_dir = options.data_dir;
  folders->data_dir = held(data_dir, [&] { return HeldFolder::make(data_dir); });
  const HeldFolder& base = folders->data_dir;
  HeldLayout layout;
  // Children are made through the held data directory's descriptor, not by path.
  layout.state = held(data_dir / kStateFolderName, [&] { return base.make_child(kStateFolderName); });
  if (const fs::path cache = cache_dir(options, env); !cache.empty()) folders->cache = hold_cache_folder(base, cache);
  folders->logs = held(data_dir / kLogsFolderName, [&] { return base.make_child(kLogsFolderName); });
  layout.folders = std::move(folders);
  return layout;
}

HeldFolder hold_cache_folder(const HeldFolder& data_dir, const fs::path& cache) {
  // An exact path comparison: only data_dir/cache goes through the descriptor; any other spelling,
  // even of the same folder, is made by path with its parents.
  if (cache == data_dir.path() / kCacheFolderName) {
    return held(cache, [&] { return data_dir.make_child(kCacheFolderName); });
  }
  return held(cache, [&] { return HeldFolder::make(cache); });
}

// These only build paths; nothing is created or checked.
fs::path token_path(const fs::path& data_dir) { return data_dir / kStateFolderName / kTokenFileName; }
fs::path port_path(const fs::path& data_dir) { return data_dir / kStateFolderName / kPortFileName; }
fs::path pid_path(const fs::path& data_dir) { return data_dir / kStateFolderName / kPidFileName; }
fs::path lock_path(const fs::path& data_dir) { return data_dir / kStateFolderName / kLockFileName; }
fs::path log_path(const fs::path& data_dir) { return data_dir / kLogsFolderName / kLogFileName; }

void write_state_file(const fs::path& path, std::string_view value) {
  // Example: value "8080" is written as "8080\n".
  std::string content(value);
  content += '\n';
  platform::write_file_atomically(path, content);
}

void write_state_file(const HeldFolder& state, const std::string& name, std::string_view value) {
  std::string content(value);
  content += '\n';
  platform::write_file_atomically(state, name, content);
}

}  // namespace zub::platform
