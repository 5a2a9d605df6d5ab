// Loop-mounted ext4 file systems for tests of full and failing disks.
#include "support/loop_mount.hpp"

#include <fcntl.h>
#include <sys/mount.h>      // umount2
#include <sys/stat.h>
#include <sys/sysmacros.h>  // major, minor
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace zub::test {

namespace {

namespace fs = std::filesystem;

// Runs `argv` with its output dropped; true when it exits 0.
bool run_quietly(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Writes `block` to `fd` until the disk takes no more; true when it ended on a full disk.
bool write_until_full(int fd, size_t block) {
  const std::vector<char> bytes(block, 'f');
  for (;;) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == ENOSPC;
  }
}

}  // namespace

std::unique_ptr<LoopMount> LoopMount::make(std::string& why_not, LoopMountOptions options) {
  if (::geteuid() != 0) {
    why_not = "mounting a loop device needs root";
    return nullptr;
  }
  std::unique_ptr<LoopMount> mount(new LoopMount());
  mount->image_ = mount->dir_.path() / "disk.img";
  mount->mount_point_ = mount->dir_.path() / "mnt";
  std::error_code error;
  fs::create_directory(mount->mount_point_, error);
  if (!error) std::ofstream(mount->image_).close();
  if (!error) fs::resize_file(mount->image_, options.bytes, error);
  if (error) {
    why_not = "cannot make the disk image: " + error.message();
    return nullptr;
  }
  std::vector<std::string> mkfs = {"mkfs.ext4", "-q", "-F", "-m", "0"};
  if (options.inodes) {
    mkfs.push_back("-N");
    mkfs.push_back(std::to_string(*options.inodes));
  }
  mkfs.push_back(mount->image_.string());
  if (!run_quietly(mkfs)) {
    why_not = "mkfs.ext4 failed or is missing";
    return nullptr;
  }
  if (!run_quietly({"mount", "-o", "loop,errors=remount-ro", mount->image_.string(), mount->mount_point_.string()})) {
    why_not = "cannot mount a loop device";
    return nullptr;
  }
  mount->mounted_ = true;
  // The root of a fresh file system is 0755; the data folders want their owner's alone.
  ::chmod(mount->mount_point_.c_str(), 0700);
  return mount;
}

LoopMount::~LoopMount() {
  if (!mounted_) return;
  // A loop device set up by mount(8) goes with the last unmount.
  if (::umount2(mount_point_.c_str(), 0) != 0) ::umount2(mount_point_.c_str(), MNT_DETACH);
}

bool LoopMount::fill() {
  const fs::path filler = mount_point_ / "filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Large blocks first, then single bytes for the last partly used block.
  const bool full = write_until_full(fd, 1024 * 1024) && write_until_full(fd, 4096) && write_until_full(fd, 1);
  ::fsync(fd);
  ::close(fd);
  return full;
}

bool LoopMount::use_up_inodes() {
  const fs::path folder = mount_point_ / "inodes";
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  for (int i = 0;; ++i) {
    const int fd = ::open((folder / ("inode-" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      continue;
    }
    if (errno == EEXIST) continue;
    return errno == ENOSPC;
  }
}

void LoopMount::make_room() {
  std::error_code ignored;
  fs::remove(mount_point_ / "filler", ignored);
  fs::remove_all(mount_point_ / "inodes", ignored);
  ::sync();
}

bool LoopMount::fail_as_read_only() {
  struct stat info {};
  if (::stat(mount_point_.c_str(), &info) != 0) return false;
  std::error_code error;
  const fs::path device = fs::read_symlink(
      fs::path("/sys/dev/block") / (std::to_string(major(info.st_dev)) + ":" + std::to_string(minor(info.st_dev))), error);
  if (error) return false;
  std::ofstream trigger(fs::path("/sys/fs/ext4") / device.filename() / "trigger_fs_error");
  if (!trigger) return false;
  trigger << "test";
  trigger.flush();
  return static_cast<bool>(trigger);
}

std::vector<NoRoom> no_room_cases() {
  LoopMountOptions few_inodes;
  few_inodes.inodes = 64;
  return {{"no room", {}, &LoopMount::fill}, {"no inode", few_inodes, &LoopMount::use_up_inodes}};
}

}  // namespace zub::test
