// mount(2) for the bind view; mkfs.ext4 and mount(8) for the loop image, which mount(8) sets
// up and lets go of on the unmount.
#include "support/read_only_mount.hpp"

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>  // geteuid

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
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

// Runs a command line quietly; why it failed, or empty.
std::string run(const std::string& line) {
  const int status = std::system((line + " >/dev/null 2>&1").c_str());
  if (status == 0) return {};
  return fmt::format("`{}` failed ({})", line, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

// The source of the mount at `target` (/dev/loopN), from this process's mountinfo.
std::string mount_source(const fs::path& target) {
  std::ifstream info("/proc/self/mountinfo");
  std::string line;
  std::string found;
  while (std::getline(info, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (!(fields >> id >> parent >> device >> root >> point) || point != target.string()) continue;
    std::string field;
    while (fields >> field && field != "-") {
    }
    std::string type, source;
    if (fields >> type >> source) found = source;  // the last mount there wins
  }
  return found;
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

LoopExt4::LoopExt4(const fs::path& image, const fs::path& target, unsigned megabytes) : target_(target) {
  std::error_code error;
  fs::create_directories(target, error);
  if (error) {
    error_ = "mkdir: " + error.message();
    return;
  }
  {
    std::ofstream made(image);
  }
  fs::resize_file(image, static_cast<uintmax_t>(megabytes) << 20, error);
  if (error) {
    error_ = "sparse image: " + error.message();
    return;
  }
  error_ = run(fmt::format("mkfs.ext4 -q -F '{}'", image.string()));
  if (!error_.empty()) return;
  error_ = run(fmt::format("mount -o loop,errors=remount-ro '{}' '{}'", image.string(), target.string()));
  mounted_ = error_.empty();
  if (mounted_) fs::permissions(target, fs::perms::owner_all, error);  // a data directory's base of its own
}

LoopExt4::~LoopExt4() {
  if (mounted_) unmount(target_);
}

std::string LoopExt4::fail_disk() {
  const std::string source = mount_source(target_);
  if (!source.starts_with("/dev/")) return "no loop device mounted at " + target_.string();
  const fs::path trigger = fs::path("/sys/fs/ext4") / fs::path(source).filename() / "trigger_fs_error";
  std::ofstream out(trigger);
  out << "test\n";
  out.flush();
  if (!out) return "cannot write " + trigger.string();
  return {};
}

}  // namespace zub::test
