// A folder held open by its descriptor once it was judged the user's own: what the system
// makes in it, it makes relative to the descriptor, so a name swapped after the check (the
// folder renamed away and a symlink to another user's folder put in its place) is never
// followed.
#pragma once

#include <sys/stat.h>   // struct stat
#include <sys/types.h>  // mode_t

#include <filesystem>
#include <string>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/unique_fd.hpp"

namespace zub::base {
class CoreError;
}

namespace zub::platform {

class HeldFolder {
 public:
  // Holds nothing.
  HeldFolder() = default;

  // Opens the folder `path` leads to (symlinks followed: the folder reached is what is judged
  // and held) and judges it as require_own_folder does. Throws CoreError: Io when it cannot be
  // opened (an empty path is "No such file or directory"), Config when it is not the user's own.
  static HeldFolder open(const std::filesystem::path& path);
  // Makes `path` and its missing parents (0700) first, then opens it as open() does. Throws
  // CoreError: Io when a folder cannot be made, and open()'s errors.
  static HeldFolder make(const std::filesystem::path& path);
  // The folder `name` in this one, made (0700) when missing, opened through this descriptor and
  // judged likewise; a symlink at `name` counts as the folder it leads to. Throws CoreError: Io
  // when it cannot be made or opened, Config when it is not the user's own.
  HeldFolder make_child(const std::string& name) const;

  bool holds() const noexcept { return fd_.valid(); }
  int fd() const noexcept { return fd_.get(); }
  // The name it was opened by, for messages: it may lead elsewhere by now.
  const std::filesystem::path& path() const noexcept { return path_; }
  // Where the folder is now: path() while that still leads to it, else the kernel's name for it
  // (/proc/self/fd), or path() when that cannot be told or the folder was deleted.
  std::filesystem::path current_path() const;
  std::filesystem::path path_of(const std::string& name) const { return path_ / name; }

  // openat(2) of `name` in this folder with `flags` and close-on-exec: the descriptor, or none
  // with errno set.
  UniqueFd open_file(const std::string& name, int flags, mode_t mode = kPrivateFileMode) const noexcept;
  // fstatat(2) of `name`, a symlink at it not followed; false with errno set.
  bool stat_file(const std::string& name, struct stat& info) const noexcept;
  // The names in the folder now, "." and ".." left out, in listing order. Throws CoreError (Io)
  // when it cannot be listed.
  std::vector<std::string> names() const;
  // Removes the file `name`; false with errno set.
  bool remove_file(const std::string& name) const noexcept;
  // Whether `name` in this folder leads to the folder `other` holds (symlinks followed).
  bool child_is(const std::string& name, const HeldFolder& other) const noexcept;
  // Whether the folder was deleted since it was opened: nothing can be made in it any more. On
  // NFS the fstat of a folder another client removed may answer ESTALE instead, which counts as
  // deleted too.
  bool removed() const noexcept;
  // Whether `path` leads to this very folder now.
  bool is_at(const std::filesystem::path& path) const noexcept;

  HeldFolder(HeldFolder&&) noexcept = default;
  HeldFolder& operator=(HeldFolder&&) noexcept = default;

 private:
  HeldFolder(std::filesystem::path path, UniqueFd fd) noexcept : path_(std::move(path)), fd_(std::move(fd)) {}
  // Judges the folder open as `fd`, which it closes when it refuses it.
  static HeldFolder judged(std::filesystem::path path, UniqueFd fd);

  std::filesystem::path path_;
  UniqueFd fd_;
};

// The names in the folder open as `dir` now, "." and ".." left out, in listing order. Throws
// CoreError (Io) when it cannot be listed.
std::vector<std::string> folder_names(int dir);

// Whether `error` (of make_child, open_file's caller, ...) is the ESTALE with which NFS answers
// in a folder another client removed.
bool is_stale_folder(const base::CoreError& error) noexcept;

}  // namespace zub::platform
