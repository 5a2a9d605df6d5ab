// mount(2) for the bind view.
#include "support/read_only_view.hpp"

#include <sys/mount.h>
#include <unistd.h>  // geteuid

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace zub::test {

namespace {

namespace fs = std::filesystem;

std::string errno_text(const char* step) { return fmt::format("{}: {}", step, std::strerror(errno)); }

// Unmounts `target`, lazily when something there is still open.
void unmount(const fs::path& target) {
  if (::umount2(target.c_str(), 0) != 0) (void)::umount2(target.c_str(), MNT_DETACH);
}

}  // namespace

std::optional<std::string> why_no_mount() {
  if (::geteuid() == 0) return std::nullopt;
  return "needs root to mount a file system";
}

ReadOnlyView::ReadOnlyView(const fs::path& source, const fs::path& target) : target_(target) {
  std::error_code error;
  fs::create_directories(target, error);
  if (error) {
    error_ = "mkdir: " + error.message();
    return;
  }
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    error_ = errno_text("bind mount");
    return;
  }
  mounted_ = true;
  if (::mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    error_ = errno_text("remount read-only");
  }
}

ReadOnlyView::~ReadOnlyView() {
  if (mounted_) unmount(target_);
}

}  // namespace zub::test
