// Real read-only file systems for tests, mounted as root: a read-only view of a folder (a bind
// mount remounted read-only), and a small ext4 image on a loop device that a disk error turns
// read-only under whoever writes there. Each is unmounted, its loop device let go, when it goes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zub::test {

// Why a test cannot mount file systems here (not root), or nullopt.
std::optional<std::string> why_no_mount();

class ReadOnlyView {
 public:
  // Makes the folder `target` and mounts `source` there, read-only. Check error() before use:
  // a test skips with it where mounting is refused.
  ReadOnlyView(const std::filesystem::path& source, const std::filesystem::path& target);
  ~ReadOnlyView();
  ReadOnlyView(const ReadOnlyView&) = delete;
  ReadOnlyView& operator=(const ReadOnlyView&) = delete;

  const std::string& error() const { return error_; }  // empty once mounted
  const std::filesystem::path& path() const { return target_; }

 private:
  std::filesystem::path target_;
  bool mounted_ = false;
  std::string error_;
};

class LoopExt4 {
 public:
  // Makes a sparse image of `megabytes` at `image`, ext4 on it (mkfs.ext4), and mounts it at
  // the folder `target`, made here, with errors=remount-ro. Check error() before use.
  LoopExt4(const std::filesystem::path& image, const std::filesystem::path& target, unsigned megabytes = 64);
  ~LoopExt4();
  LoopExt4(const LoopExt4&) = delete;
  LoopExt4& operator=(const LoopExt4&) = delete;

  const std::string& error() const { return error_; }  // empty once mounted
  const std::filesystem::path& path() const { return target_; }
  // Makes the file system read-only as a disk error would (ext4's trigger_fs_error): writes
  // fail with EROFS from then on, what is open stays open. Returns why it could not, or empty.
  std::string fail_disk();

 private:
  std::filesystem::path target_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace zub::test
