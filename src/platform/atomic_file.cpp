// Whole-file writes through a temporary file and rename(2); private folder creation.
#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/core_error.hpp"
#include "platform/held_folder.hpp"
#include "platform/random.hpp"
#include "platform/unique_fd.hpp"

namespace zub::platform {

namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

std::string temp_suffix() { return ".tmp-" + random_hex(4); }

// The failure of any step names the file that was to be written, not its temporary.
base::CoreError write_error(const std::filesystem::path& path, std::error_code code) {
  return base::CoreError::io(code, fmt::format("cannot write {}: {}", path.string(), code.message()));
}

// The write through `dir` (a folder descriptor, or AT_FDCWD for a path); `path` names the file.
void write_atomically_at(int dir, const std::string& name, const std::filesystem::path& path,
                         std::string_view content) {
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
}

}  // namespace

void write_file_atomically(const std::filesystem::path& path, std::string_view content) {
  write_atomically_at(AT_FDCWD, path.string(), path, content);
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
