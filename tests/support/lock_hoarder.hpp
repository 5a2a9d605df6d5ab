// Another user's process that holds many locks on files of its own, as any user may: the
// machine's list of locks (/proc/locks) grows with them, and so does whatever reads it.
#pragma once

#include <sys/types.h>  // pid_t

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace zub::test {

class LockHoarder {
 public:
  // Makes `folder` and forks a child that takes `flocks` flocks (one open file each) and
  // `ranges` byte-range locks (fcntl, a thousand on each of its files) in it, then becomes user `uid`, returning once
  // it holds them all. Null, with `why_not`, when that cannot be had (not root,
  // no such user, too few descriptors).
  static std::unique_ptr<LockHoarder> start(const std::filesystem::path& folder, int flocks, int ranges,
                                            std::string& why_not, uint32_t uid = 65534);
  // Kills and reaps the child.
  ~LockHoarder();
  LockHoarder(const LockHoarder&) = delete;
  LockHoarder& operator=(const LockHoarder&) = delete;

  pid_t pid() const { return pid_; }

 private:
  explicit LockHoarder(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

}  // namespace zub::test
