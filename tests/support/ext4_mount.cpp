// A loop-mounted ext4 image, made with the system's mkfs.ext4 and mount.
#include "support/ext4_mount.hpp"

#include <fcntl.h>     // open
#include <spawn.h>     // posix_spawnp
#include <sys/stat.h>  // stat, major, minor
#include <sys/sysmacros.h>
#include <sys/wait.h>  // waitpid
#include <unistd.h>    // geteuid, truncate

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace zub::test {

namespace {

// Runs `argv` with its output on /dev/null; true when it exits 0.
bool run_quietly(std::vector<std::string> argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t child = -1;
  const int spawned = ::posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::unique_ptr<Ext4Mount> Ext4Mount::make(std::string& why_not, uint64_t bytes) {
  if (::geteuid() != 0) {
    why_not = "mounting a file system needs root";
    return nullptr;
  }
  std::unique_ptr<Ext4Mount> mount(new Ext4Mount());
  const std::filesystem::path image = mount->dir_.path() / "disk.img";
  mount->mount_point_ = mount->dir_.path() / "mnt";
  std::filesystem::create_directory(mount->mount_point_);
  { std::ofstream(image.string()).close(); }
  if (::truncate(image.c_str(), static_cast<off_t>(bytes)) != 0) {
    why_not = "cannot make the image";
    return nullptr;
  }
  if (!run_quietly({"mkfs.ext4", "-q", "-F", "-m", "0", image.string()})) {
    why_not = "mkfs.ext4 failed or is missing";
    return nullptr;
  }
  if (!run_quietly({"mount", "-o", "loop,errors=remount-ro", image.string(), mount->mount_point_.string()})) {
    why_not = "cannot loop-mount an ext4 image here";
    return nullptr;
  }
  mount->mounted_ = true;
  return mount;
}

Ext4Mount::~Ext4Mount() {
  if (mounted_ && !run_quietly({"umount", mount_point_.string()})) run_quietly({"umount", "-l", mount_point_.string()});
}

bool Ext4Mount::fail_as_read_only() {
  struct stat info {};
  if (::stat(mount_point_.c_str(), &info) != 0) return false;
  // sysfs names the file system by its block device: loopN.
  std::ifstream uevent("/sys/dev/block/" + std::to_string(major(info.st_dev)) + ":" +
                       std::to_string(minor(info.st_dev)) + "/uevent");
  std::string device;
  for (std::string line; std::getline(uevent, line);) {
    if (line.rfind("DEVNAME=", 0) == 0) device = line.substr(8);
  }
  if (device.empty()) return false;
  std::ofstream trigger("/sys/fs/ext4/" + device + "/trigger_fs_error");
  if (!trigger) return false;
  trigger << "test\n";
  trigger.close();
  return static_cast<bool>(trigger);
}

}  // namespace zub::test
