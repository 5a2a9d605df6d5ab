// openat(2) and its relatives on a held folder descriptor.
#include "platform/held_folder.hpp"

#include <dirent.h>  // fdopendir, readdir
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/core_error.hpp"
#include "platform/own_folder.hpp"

namespace zub::platform {

namespace {

// The system's error code is kept inside the Io error, so that is_stale_folder can later compare
// it against ESTALE.
base::CoreError errno_error(int error) { return base::CoreError::io(std::error_code(error, std::system_category())); }

// O_DIRECTORY makes an open of anything but a folder fail with ENOTDIR, and O_CLOEXEC keeps the
// descriptor out of child processes.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Device and inode together identify a file whatever name reached it.
bool same_file(const struct stat& a, const struct stat& b) noexcept { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

// The folder object is built first so that its UniqueFd closes the descriptor if fstat or
// require_own_folder throws; judging through fstat checks the very folder that is held, not
// whatever the name leads to now.
HeldFolder HeldFolder::judged(std::filesystem::path path, UniqueFd fd) {
  HeldFolder folder(std::move(path), std::move(fd));  // closes it however this ends
  struct stat info {};
  if (::fstat(folder.fd(), &info) != 0) throw errno_error(errno);
  require_own_folder(folder.path_, info);
  return folder;
}

HeldFolder HeldFolder::open(const std::filesystem::path& path) {
  if (path.empty()) throw errno_error(ENOENT);
  UniqueFd fd(::open(path.c_str(), kFolderFlags));
  if (!fd) throw errno_error(errno);
  return judged(path, std::move(fd));
}

HeldFolder HeldFolder::make(const std::filesystem::path& path) {
  create_private_directories(path);
  return open(path);
}

HeldFolder HeldFolder::make_child(const std::string& name) const {
  // EEXIST is tolerated so that an existing folder is taken as it is; errno is read right after
  // the call, before anything can change it.
  const bool made = ::mkdirat(fd(), name.c_str(), kPrivateDirMode) == 0;
  if (!made && errno != EEXIST) throw errno_error(errno);
  UniqueFd child(::openat(fd(), name.c_str(), kFolderFlags));
  // Something that is no folder holds the name: the folder could not be made.
  if (!child) throw errno_error(!made && errno == ENOTDIR ? EEXIST : errno);
  return judged(path_ / name, std::move(child));
}

std::filesystem::path HeldFolder::current_path() const {
  // Opened as /a and renamed to /b, the folder is no longer at /a, so the kernel's link for the
  // descriptor is read instead.
  if (is_at(path_)) return path_;
  std::error_code error;
  std::filesystem::path now = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd()), error);
  // A deleted folder's link can still read as an absolute path, hence the removed() check.
  if (error || !now.is_absolute() || removed()) return path_;
  return now;
}

UniqueFd HeldFolder::open_file(const std::string& name, int flags, mode_t mode) const noexcept {
  return UniqueFd(::openat(fd(), name.c_str(), flags | O_CLOEXEC, mode));
}

bool HeldFolder::stat_file(const std::string& name, struct stat& info) const noexcept {
  // A symlink is described as itself, not as the file it leads to.
  return ::fstatat(fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

std::vector<std::string> HeldFolder::names() const { return folder_names(fd()); }

// With flags 0 unlinkat refuses a folder, so only non-folders are removed.
bool HeldFolder::remove_file(const std::string& name) const noexcept { return ::unlinkat(fd(), name.c_str(), 0) == 0; }

bool HeldFolder::child_is(const std::string& name, const HeldFolder& other) const noexcept {
  struct stat child {};
  struct stat held {};
  // Flags 0 follow a symlink at `name`.
  return ::fstatat(fd(), name.c_str(), &child, 0) == 0 && ::fstat(other.fd(), &held) == 0 && same_file(child, held);
}

bool HeldFolder::removed() const noexcept {
  struct stat info {};
  if (::fstat(fd(), &info) != 0) return errno == ESTALE;
  // A folder that was deleted while held open keeps no links.
  return info.st_nlink == 0;
}

bool HeldFolder::is_at(const std::filesystem::path& path) const noexcept {
  struct stat named {};
  struct stat held {};
  return ::stat(path.c_str(), &named) == 0 && ::fstat(fd(), &held) == 0 && same_file(named, held);
}

std::vector<std::string> folder_names(int dir) {
  // The listing gets a descriptor of its own: reading it moves an offset that `dir` keeps none of.
  UniqueFd listed(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listed) throw errno_error(errno);
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listed.get()), ::closedir);
  if (!listing) throw errno_error(errno);
  (void)listed.release();  // the listing closes it now
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno, reset before each call,
    // tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) throw errno_error(errno);
  return names;
}

bool is_stale_folder(const base::CoreError& error) noexcept {
  // The whole error_code is compared, category included, so an ESTALE of another category does not
  // match.
  return error.kind() == base::ErrorKind::Io && error.io_code() == std::error_code(ESTALE, std::system_category());
}

}  // namespace zub::platform
