// A forked child as another user, its locks taken with plain system calls.
#include "support/lock_hoarder.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>      // flock
#include <sys/prctl.h>     // PR_SET_DUMPABLE
#include <sys/resource.h>  // setrlimit
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace zub::test {

namespace {

constexpr int kRangesPerFile = 1000;

}  // namespace

std::unique_ptr<LockHoarder> LockHoarder::start(const std::filesystem::path& folder, int flocks, int ranges,
                                                std::string& why_not, uint32_t uid) {
  if (::geteuid() != 0) {
    why_not = "only root can hold locks as another user";
    return nullptr;
  }
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    why_not = "cannot make " + folder.string() + ": " + error.message();
    return nullptr;
  }
  // Everything the child needs is made here: it runs plain system calls only, the test process
  // having threads.
  std::vector<std::string> names;
  for (int i = 0; i < flocks; ++i) {
    std::string name = "f";
    name += std::to_string(i);
    names.push_back((folder / name).string());
  }
  // The kernel keeps a file's byte-range locks in one list and walks it for each new one: a
  // thousand a file keeps taking them quick.
  std::vector<std::string> ranged;
  for (int i = 0; i < ranges; i += kRangesPerFile) {
    std::string name = "ranges";
    name += std::to_string(i / kRangesPerFile);
    ranged.push_back((folder / name).string());
  }
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    why_not = std::strerror(errno);
    return nullptr;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    rlimit files {};
    bool held = ::getrlimit(RLIMIT_NOFILE, &files) == 0;
    files.rlim_cur = files.rlim_max;
    held = held && ::setrlimit(RLIMIT_NOFILE, &files) == 0;
    // Taken before it becomes that user, who may not reach the folder: they are its locks all
    // the same.
    for (int i = 0; held && i < flocks; ++i) {
      const int fd = ::open(names[static_cast<size_t>(i)].c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    }
    int fd = -1;
    for (int i = 0; held && i < ranges; ++i) {
      if (i % kRangesPerFile == 0) {
        fd = ::open(ranged[static_cast<size_t>(i / kRangesPerFile)].c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        held = fd >= 0;
        if (!held) break;
      }
      // Every other byte, so that the kernel keeps them apart.
      struct flock range {};
      range.l_type = F_WRLCK;
      range.l_whence = SEEK_SET;
      range.l_start = 2 * static_cast<off_t>(i % kRangesPerFile);
      range.l_len = 1;
      held = ::fcntl(fd, F_SETLK, &range) == 0;
    }
    held = held && ::setgid(uid) == 0 && ::setuid(uid) == 0;
    // As after an exec: its /proc entries belong to that user, not to root.
    held = held && ::prctl(PR_SET_DUMPABLE, 1) == 0;
    const char byte = held ? 1 : 0;
    (void)!::write(ready[1], &byte, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  const bool held = child > 0 && ::read(ready[0], &byte, 1) == 1 && byte == 1;
  ::close(ready[0]);
  if (child > 0 && !held) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  if (!held) {
    why_not = "the child could not take " + std::to_string(flocks) + " flocks and " + std::to_string(ranges) +
              " byte-range locks as uid " + std::to_string(uid);
    return nullptr;
  }
  return std::unique_ptr<LockHoarder>(new LockHoarder(child));
}

LockHoarder::~LockHoarder() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace zub::test
