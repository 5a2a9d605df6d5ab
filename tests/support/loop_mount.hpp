// A small ext4 file system on a loop device for one test, to meet a disk that is full, out of
// inodes or turned read-only as a disk error would turn it. Needs root, mkfs.ext4 and a loop
// device; a test skips with the reason when it cannot be had.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace zub::test {

struct LoopMountOptions {
  uint64_t bytes = 16 * 1024 * 1024;  // the image, sparse
  std::optional<uint64_t> inodes;     // mkfs.ext4 -N; at least what ext4 reserves for itself
};

class LoopMount {
 public:
  // Makes, formats (no blocks reserved for root, so that root meets a full disk as anyone
  // would) and mounts the file system with errors=remount-ro. Returns null, with `why_not` set,
  // when it cannot: not root, no mkfs.ext4, no loop device.
  static std::unique_ptr<LoopMount> make(std::string& why_not, LoopMountOptions options = {});
  // Unmounts (lazily when still busy), which frees the loop device, and removes the image.
  ~LoopMount();
  LoopMount(const LoopMount&) = delete;
  LoopMount& operator=(const LoopMount&) = delete;

  // The mounted file system's root.
  const std::filesystem::path& path() const noexcept { return mount_point_; }

  // Fills every free block with the file "filler" in the root; a full disk takes no byte more.
  // Returns false when it could not.
  bool fill();
  // Takes every free inode with empty files "inode-N" in the folder "inodes", made first.
  bool use_up_inodes();
  // Removes the filler and the inode files: room again.
  void make_room();
  // Turns the file system read-only as ext4 does on a disk error (its trigger_fs_error).
  // Returns false when the kernel offers no such switch.
  bool fail_as_read_only();

 private:
  LoopMount() = default;

  TempDir dir_;  // the image and the mount point
  std::filesystem::path image_;
  std::filesystem::path mount_point_;
  bool mounted_ = false;
};

// A way a disk is out of room, for tests that meet each: no free block, or no free inode.
struct NoRoom {
  const char* name;
  LoopMountOptions disk;
  bool (LoopMount::*take_room)();  // fill or use_up_inodes

  bool take(LoopMount& mount) const { return (mount.*take_room)(); }
};
std::vector<NoRoom> no_room_cases();

}  // namespace zub::test
