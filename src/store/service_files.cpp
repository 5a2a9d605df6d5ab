// The service's files and the refusal of an export onto one of them.
#include "store/service_files.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/core_error.hpp"
#include "config/config_store.hpp"
#include "platform/data_dir.hpp"
#include "platform/held_folder.hpp"

namespace zub::store {

std::vector<std::filesystem::path> service_files(const std::filesystem::path& data_dir) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  const std::filesystem::path state_folder = platform::token_path(data_dir).parent_path();
  for (const auto& entry : std::filesystem::directory_iterator(state_folder, error)) {
    files.push_back(entry.path());
  }
  files.push_back(data_dir / config::kConfigFileName);
  files.push_back(platform::log_path(data_dir));
  return files;
}

void refuse_service_destination(const std::vector<std::filesystem::path>& files,
                                const platform::HeldFolder& cache_folder, const std::filesystem::path& path) {
  struct stat target {};
  if (::stat(path.c_str(), &target) == 0) refuse_service_file(files, cache_folder, path, target);
}

void refuse_service_file(const std::vector<std::filesystem::path>& files, const platform::HeldFolder& cache_folder,
                         const std::filesystem::path& path, const struct stat& opened) {
  const auto is_opened = [&](const struct stat& info) {
    return info.st_dev == opened.st_dev && info.st_ino == opened.st_ino;
  };
  bool refused = false;
  for (const std::filesystem::path& file : files) {
    struct stat info {};
    if (::stat(file.c_str(), &info) == 0 && is_opened(info)) refused = true;
  }
  // Looked up through the held folder: the cache folder's name may lead elsewhere by now.
  struct stat lock {};
  if (cache_folder.holds() && cache_folder.stat_file(platform::kCacheLockFileName, lock) && is_opened(lock)) {
    refused = true;
  }
  if (refused) {
    throw base::CoreError(base::ErrorKind::Config, fmt::format("export destination `{}` is a service file", path.string()));
  }
}

}  // namespace zub::store
