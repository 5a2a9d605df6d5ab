// Ownership and mode of an existing folder, judged as ssh judges its files.
#include "platform/own_folder.hpp"

#include <unistd.h>  // geteuid

#include <fmt/format.h>

#include "base/core_error.hpp"

namespace zub::platform {

void require_own_folder(const std::filesystem::path& path) {
  struct stat st {};
  // The folder reached counts, not a symlink on the way: a link of ours may lead to another
  // user's folder, and one of theirs to ours.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return;
  require_own_folder(path, st);
}

void require_own_folder(const std::filesystem::path& path, const struct stat& info) {
  const uid_t euid = ::geteuid();
  if (info.st_uid == euid && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0) return;
  throw base::CoreError(base::ErrorKind::Config,
                        fmt::format("folder {} is owned by uid {} with mode {:04o}; only a folder owned by uid {} and "
                                    "not writable by group or others is used: change its owner or mode, or choose "
                                    "another folder",
                                    path.string(), info.st_uid, info.st_mode & 07777, euid));
}

}  // namespace zub::platform
