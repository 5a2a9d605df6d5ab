// The per-user data directory both processes derive alike, its layout and the state files.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zub::platform {

// Looks up an environment variable; nullopt when it is not defined at all.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
std::optional<std::string> process_env(const char* name);

struct EngineOptions {
  std::filesystem::path data_dir;
  // When true the cache folder is always `cache` in the data directory; the system builds
  // this with false everywhere, so ZUBRA_CACHE_DIR is honoured.
  bool ignore_cache_dir_env = false;
};

// The base folder is the first usable of ZUB_DATA_DIR (set, not empty), LOCALAPPDATA/ZUB and
// APPDATA/ZUB (present, even empty), XDG_DATA_HOME/ZUB (absolute), HOME/.local/share/ZUB
// (not empty); the data directory is base/zubra. Throws CoreError (Config) when none is usable.
std::filesystem::path resolve_data_dir(const EnvLookup& env = process_env);

// ZUBRA_CACHE_DIR unchanged when present and not ignored, else data_dir/cache.
std::filesystem::path cache_dir(const EngineOptions& options, const EnvLookup& env = process_env);

// Refuses, with require_own_folder's CoreError (Config), a data directory whose existing
// folders (the data directory, state, the cache folder, its exports and logs) are not all the
// user's own. Creates and changes nothing, so a missing data directory passes.
void check_layout(const EngineOptions& options, const EnvLookup& env = process_env);

// check_layout, then creates, in order, the data directory, state, the cache folder and logs
// (mode 0700, with missing parents, which are not judged) and checks each. Stops at the first
// failure with CoreError (Config) "create {}: {}" or the refusal.
void ensure_layout(const EngineOptions& options, const EnvLookup& env = process_env);

std::filesystem::path token_path(const std::filesystem::path& data_dir);
std::filesystem::path port_path(const std::filesystem::path& data_dir);
std::filesystem::path pid_path(const std::filesystem::path& data_dir);
// The file whose lock a service holds for its whole life, so one data directory has one service.
std::filesystem::path lock_path(const std::filesystem::path& data_dir);
std::filesystem::path log_path(const std::filesystem::path& data_dir);

// Writes one value and a line feed, whole (temporary file renamed into place), mode 0600.
// Throws CoreError (Io).
void write_state_file(const std::filesystem::path& path, std::string_view value);

}  // namespace zub::platform
