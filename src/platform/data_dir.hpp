// The per-user data directory both processes derive alike, its layout and the state files.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/held_folder.hpp"

namespace zub::platform {

// The names in the data directory.
inline constexpr const char* kStateFolderName = "state";
inline constexpr const char* kLogsFolderName = "logs";
inline constexpr const char* kCacheFolderName = "cache";
inline constexpr const char* kExportsFolderName = "exports";
inline constexpr const char* kTokenFileName = "token";
inline constexpr const char* kPortFileName = "service.port";
inline constexpr const char* kPidFileName = "service.pid";
inline constexpr const char* kLockFileName = "service.lock";
inline constexpr const char* kLogFileName = "service.log";
// In the cache folder: the lock a service holds on its cache, its note naming the data directory.
inline constexpr const char* kCacheLockFileName = "cache.lock";

// Looks up an environment variable; nullopt when it is not defined at all.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
std::optional<std::string> process_env(const char* name);

// The folders of a data directory that the engine writes in, each held once judged: the data
// directory (config.json), logs and the cache folder (which holds nothing when its name is empty).
struct DataFolders {
  HeldFolder data_dir;
  HeldFolder logs;
  HeldFolder cache;
};

// The cache folder of `folders`, sharing its ownership: it keeps all of them open.
inline std::shared_ptr<const HeldFolder> shared_cache_folder(const std::shared_ptr<const DataFolders>& folders) {
  return std::shared_ptr<const HeldFolder>(folders, &folders->cache);
}

// Makes a cache folder that was deleted under the service again at its name and holds it, the
// service's lock taken in it: the folder held from then on. Throws CoreError when it cannot be
// made, is not the user's own or another service holds its lock.
using CacheFolderRemake = std::function<std::shared_ptr<const HeldFolder>()>;

struct EngineOptions {
  std::filesystem::path data_dir;
  // When true the cache folder is always `cache` in the data directory; the system builds
  // this with false everywhere, so ZUBRA_CACHE_DIR is honoured.
  bool ignore_cache_dir_env = false;
  // The folders the service holds; when null, the engine makes and holds them itself.
  std::shared_ptr<const DataFolders> folders = nullptr;
  // The service's, called by a capture start that finds the cache folder deleted; empty: it
  // stays deleted (an engine without a service).
  CacheFolderRemake remake_cache_folder = nullptr;
};

// What hold_layout made and holds: the engine's folders, and the state folder, which is the
// service's alone (it makes it again when it is removed).
struct HeldLayout {
  std::shared_ptr<const DataFolders> folders = nullptr;
  HeldFolder state;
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
// ensure_layout, each folder held once judged, and those in the data directory made and opened
// through the held data directory, so that what is made later is made in the folders judged
// here. An empty cache name holds no cache folder. The same errors.
HeldLayout hold_layout(const EngineOptions& options, const EnvLookup& env = process_env);

// The cache folder `cache` of the data directory held as `data_dir`, made (0700) when missing,
// judged and held: through the held data directory when it is `cache` in it, else with its
// missing parents. Throws CoreError (Config): "create {cache}: {reason}" when it cannot be
// made or opened (a file at its name: "File exists"), or the refusal of a folder that is not
// the user's own.
HeldFolder hold_cache_folder(const HeldFolder& data_dir, const std::filesystem::path& cache);

std::filesystem::path token_path(const std::filesystem::path& data_dir);
std::filesystem::path port_path(const std::filesystem::path& data_dir);
std::filesystem::path pid_path(const std::filesystem::path& data_dir);
// The file whose lock a service holds for its whole life, so one data directory has one service.
std::filesystem::path lock_path(const std::filesystem::path& data_dir);
std::filesystem::path log_path(const std::filesystem::path& data_dir);

// Writes one value and a line feed, whole (temporary file renamed into place), mode 0600.
// Throws CoreError (Io).
void write_state_file(const std::filesystem::path& path, std::string_view value);
void write_state_file(const HeldFolder& state, const std::string& name, std::string_view value);

}  // namespace zub::platform
