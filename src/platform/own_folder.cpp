// Ownership and mode of an existing folder, judged as ssh judges its files.
#include "platform/own_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>  // geteuid

#include <fmt/format.h>

#include "base/core_error.hpp"

namespace zub::platform {

void require_own_folder(const std::filesystem::path& path) {
  struct stat st {};
  // The folder reached counts, not a symlink on the way: a link of ours may lead to another
  // user's folder, and one of theirs to ours.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return;
  const uid_t euid = ::geteuid();
  if (st.st_uid == euid && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return;
  throw base::CoreError(base::ErrorKind::Config,
                        fmt::format("folder {} is owned by uid {} with mode {:04o}; only a folder owned by uid {} and "
                                    "not writable by group or others is used: change its owner or mode, or choose "
                                    "another folder",
                                    path.string(), st.st_uid, st.st_mode & 07777, euid));
}

}  // namespace zub::platform
