// A read-only view of a folder for tests, mounted as root (a bind mount remounted read-only):
// the folder's files as a read-only file system shows them. Unmounted when it goes. A disk
// that a disk error turns read-only is a LoopMount (support/loop_mount.hpp).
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

}  // namespace zub::test
