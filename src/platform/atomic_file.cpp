// Whole-file writes through a temporary file and rename(2); private folder creation.
#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/core_error.hpp"
#include "platform/held_folder.hpp"
#include "platform/random.hpp"
#include "platform/unique_fd.hpp"

namespace zub::platform {

namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

constexpr std::string_view kTempInfix = ".tmp-";
constexpr size_t kTempRandomBytes = 4;

std::string temp_suffix() { return std::string(kTempInfix) + random_hex(kTempRandomBytes); }

// The failure of any step names the file that was to be written, not its temporary.
base::CoreError write_error(const std::filesystem::path& path, std::error_code code) {
  return base::CoreError::io(code, fmt::format("cannot write {}: {}", path.string(), code.message()));
}

// Whether `entry` is a name this program gives the temporary file of `name`.
bool is_temp_name_of(std::string_view entry, std::string_view name) {
  if (!entry.starts_with(name) || !entry.substr(name.size()).starts_with(kTempInfix)) return false;
  const std::string_view random = entry.substr(name.size() + kTempInfix.size());
  return random.size() == 2 * kTempRandomBytes &&
         std::all_of(random.begin(), random.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Removes the temporary files of `name` that an earlier write left in the folder `dir` (the
// process ended before its rename, or its clean-up failed): the user's own regular files only.
// Each file has one writer at a time, so none of them is being written now. Failures are left
// for the next write.
void remove_stale_temps(int dir, std::string_view name) {
  std::vector<std::string> names;
  try {
    names = folder_names(dir);
  } catch (const base::CoreError&) {
    return;
  }
  for (const std::string& temp : names) {
    if (!is_temp_name_of(temp, name)) continue;
    struct stat info {};
    if (::fstatat(dir, temp.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
        info.st_uid == ::geteuid()) {
      ::unlinkat(dir, temp.c_str(), 0);
    }
  }
}

// The write through the folder `dir`: a temporary file beside `name`, synced, renamed onto it,
// and the folder synced, so that the rename too survives a crash or a disk that fails a moment
// later. `path` names the file in messages.
void write_atomically_at(int dir, const std::string& name, const std::filesystem::path& path,
                         std::string_view content) {
  remove_stale_temps(dir, name);
  const std::string temp = name + temp_suffix();
  UniqueFd fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode));
  if (!fd) throw write_error(path, last_error());
  auto fail = [&](std::error_code code) {
    fd.reset();
    ::unlinkat(dir, temp.c_str(), 0);
    throw write_error(path, code);
  };
  size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd.get(), content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(last_error());
    }
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) fail(last_error());
  if (const int error = fd.close(); error != 0) fail(std::error_code(error, std::system_category()));
  if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) fail(last_error());
  // The new content is in place; only whether it stays there after a crash is in doubt. A file
  // system that cannot sync a folder (EINVAL) has no more to give.
  if (::fsync(dir) != 0 && errno != EINVAL) throw write_error(path, last_error());
}

}  // namespace

void write_file_atomically(const std::filesystem::path& path, std::string_view content) {
  const std::filesystem::path parent = path.parent_path();
  const UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) throw write_error(path, last_error());
  write_atomically_at(dir.get(), path.filename().string(), path, content);
}

void write_file_atomically(const HeldFolder& folder, const std::string& name, std::string_view content) {
  write_atomically_at(folder.fd(), name, folder.path_of(name), content);
}

void create_private_directories(const std::filesystem::path& path) {
  if (path.empty()) return;
  std::error_code code;
  if (std::filesystem::is_directory(path, code)) return;
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty() && parent != path) create_private_directories(parent);
  if (::mkdir(path.c_str(), kPrivateDirMode) == 0) return;
  const int error = errno;
  // Another process may have created it meanwhile.
  if (error == EEXIST && std::filesystem::is_directory(path, code)) return;
  throw base::CoreError::io(std::error_code(error, std::system_category()));
}

}  // namespace zub::platform
