// A small ext4 file system on a loop device, mounted for one test: a disk that fills or turns
// read-only as a real one does. Needs root, mkfs.ext4 and a free loop device; a test without
// them skips with the reason make() gives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "support/temp_dir.hpp"

namespace zub::test {

class Ext4Mount {
 public:
  // A sparse image of `bytes`, formatted with no blocks kept for root (root meets a full disk
  // as anyone would) and mounted with errors=remount-ro. Null, `why_not` set, when it cannot be.
  static std::unique_ptr<Ext4Mount> make(std::string& why_not, uint64_t bytes = 8 * 1024 * 1024);
  // Unmounts (lazily when something still holds it; the loop device goes with the mount) and
  // removes the image.
  ~Ext4Mount();
  Ext4Mount(const Ext4Mount&) = delete;
  Ext4Mount& operator=(const Ext4Mount&) = delete;

  // The mounted file system's root.
  const std::filesystem::path& path() const noexcept { return mount_point_; }
  // Turns it read-only as ext4 does on a disk error. False when the kernel has no such switch.
  bool fail_as_read_only();

 private:
  Ext4Mount() = default;

  TempDir dir_;  // holds the image and the mount point
  std::filesystem::path mount_point_;
  bool mounted_ = false;
};

}  // namespace zub::test
