// The holders of a flock as /proc shows them: the lock lines of a file, and a lock found by the
// name of its file after that file, or its folder, was removed.
#include "platform/proc_locks.hpp"

#include <fcntl.h>
#include <sys/mman.h>  // memfd_create
#include <sys/sysmacros.h>  // makedev
#include <unistd.h>  // getpid

#include <algorithm>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "platform/file_lock.hpp"
#include "support/expect_core_error.hpp"
#include "support/temp_dir.hpp"

namespace zub::platform {
namespace {

namespace fs = std::filesystem;

bool lists_this_process(const std::vector<pid_t>& pids) {
  return std::find(pids.begin(), pids.end(), ::getpid()) != pids.end();
}

// A stand-in for /proc/locks holding `text`.
LockListOpener list_of(std::string text) {
  return [text = std::move(text)] {
    UniqueFd fd(::memfd_create("locks", MFD_CLOEXEC));
    if (fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
      (void)::lseek(fd.get(), 0, SEEK_SET);
    }
    return fd;
  };
}

TEST(ProcLocks, HolderOfARemovedLockFileIsFoundByItsName) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "state";
  fs::create_directories(folder);
  const fs::path path = folder / "service.lock";
  const fs::path name = kernel_name(path);
  FileLock held(path);
  ASSERT_TRUE(held.try_lock());
  EXPECT_TRUE(holds_flock(::getpid(), path));
  const FileLock unlocked(dir.path() / "service.lock");  // open, not locked
  struct Row {
    const char* name;
    std::function<void()> change;
    bool removed;
  };
  const Row rows[] = {
      {"at its name", [] {}, false},
      {"the file removed", [&] { fs::remove(path); }, true},
      {"its folder removed", [&] { fs::remove_all(folder); }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.change();
    const std::vector<HeldLockFile> found = held_lock_files(::getpid(), "service.lock", {});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.front().name, name);
    EXPECT_EQ(found.front().removed, row.removed);
    const UniqueFd again = open_descriptor_of(::getpid(), found.front().fd);
    EXPECT_TRUE(again) << "the held file opened through its descriptor";
  }
  EXPECT_TRUE(held_lock_files(::getpid(), "other.lock", {}).empty()) << "no such file open";
}

// The kernel's list, read and filtered by a lock file's device and inode; a device is not
// compared where the lock lines name another than stat gives.
TEST(ProcLocks, LockLinesAreFilteredByTheFile) {
  test::TempDir dir;
  FileLock held(dir.path() / "a.lock");
  ASSERT_TRUE(held.try_lock());
  const UniqueFd look(::open((dir.path() / "a.lock").c_str(), O_RDONLY | O_CLOEXEC));
  const std::optional<LockFileId> id = lock_file_id(look.get());
  ASSERT_TRUE(id);
  EXPECT_TRUE(lists_this_process(takers_of(read_flock_lines(open_proc_locks, {}), *id)));

  const std::vector<FlockLine> lines = read_flock_lines(
      list_of("1: POSIX  ADVISORY  WRITE 11 fe:01:77 0 EOF\n"
              "2: FLOCK  ADVISORY  WRITE 12 fe:01:77 0 EOF\n"
              "2: -> FLOCK  ADVISORY  WRITE 13 fe:01:77 0 EOF\n"
              "3: FLOCK  ADVISORY  WRITE 14 00:2f:77 0 EOF\n"
              "4: FLOCK  ADVISORY  WRITE 12 fe:01:78 0 EOF\n"
              "5: FLOCK  ADVISORY  WRI"),
      {});
  ASSERT_EQ(lines.size(), 3u) << "flocks held, neither byte-range locks, waiters nor a cut line";
  const LockFileId file{makedev(0xfe, 0x01), 77, true};
  EXPECT_EQ(takers_of(lines, file), std::vector<pid_t>{12});
  const LockFileId overlaid{makedev(0xfe, 0x01), 77, false};
  EXPECT_EQ(takers_of(lines, overlaid), (std::vector<pid_t>{12, 14}));
}

// A look that outlives its caller's bound ends inside, between two reads.
TEST(ProcLocks, ExpiredLookEndsWithATimeout) {
  EXPECT_CORE_ERROR(read_flock_lines(open_proc_locks, [] { return true; }), base::ErrorKind::Timeout,
                    "the kernel's list of locks (/proc/locks) took too long to read");
  EXPECT_CORE_ERROR(processes_of(::geteuid(), [] { return true; }), base::ErrorKind::Timeout,
                    "looking through the processes for the lock's holder took too long");
  EXPECT_TRUE(lists_this_process(processes_of(::geteuid(), {})));
}

// The name /proc gives a file opened through a symlink or a relative path.
TEST(ProcLocks, KernelNameResolvesWhatExists) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  const fs::path real = fs::canonical(dir.path() / "real");
  EXPECT_EQ(kernel_name(dir.path() / "link" / "missing" / ".." / "service.lock"), real / "service.lock");
  EXPECT_EQ(kernel_name(dir.path() / "link" / "state" / "service.lock"), real / "state" / "service.lock");
}

}  // namespace
}  // namespace zub::platform
