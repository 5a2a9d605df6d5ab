// The exclusive file lock: one holder at a time, released with its object or its process,
// and the look from outside whether someone holds it.
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>  // flock
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/atomic_file.hpp"
#include "platform/proc_locks.hpp"
#include "support/expect_core_error.hpp"
#include "support/foreign_folder.hpp"
#include "support/foreign_listener.hpp"
#include "support/read_only_view.hpp"
#include "support/temp_dir.hpp"

namespace zub::platform {
namespace {

namespace fs = std::filesystem;

TEST(FileLock, OneHolderAtATime) {
  test::TempDir dir;
  const fs::path path = dir.path() / "service.lock";
  EXPECT_FALSE(FileLock::held_elsewhere(path)) << "no file, no holder";
  EXPECT_FALSE(fs::exists(path)) << "looking creates nothing";

  std::optional<FileLock> first(path);
  EXPECT_FALSE(first->held());
  EXPECT_FALSE(FileLock::held_elsewhere(path)) << "opened, not locked";
  ASSERT_TRUE(first->try_lock());
  EXPECT_TRUE(first->try_lock()) << "a second try of the holder holds it still";
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, kPrivateFileMode);
  FileLock second(path);
  EXPECT_FALSE(second.try_lock()) << "another open file of the same process is refused";
  EXPECT_FALSE(second.held());
  EXPECT_TRUE(FileLock::held_elsewhere(path));
  EXPECT_TRUE(FileLock::held_elsewhere(path)) << "looking leaves the holder its lock";

  FileLock moved = std::move(*first);
  first.reset();
  EXPECT_TRUE(moved.held());
  EXPECT_FALSE(second.try_lock()) << "the moved-to object holds it";
  { FileLock gone = std::move(moved); }
  EXPECT_FALSE(FileLock::held_elsewhere(path));
  EXPECT_TRUE(second.try_lock()) << "the waiting one takes it once it is free";
  EXPECT_TRUE(fs::exists(path)) << "the file stays for the next holder";
}

TEST(FileLock, EndOfTheHoldingProcessReleasesIt) {
  test::TempDir dir;
  const fs::path path = dir.path() / "service.lock";
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls from here: the lock by hand, then an exit without cleanup.
    ::close(release[1]);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const bool locked = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
    char byte = locked ? 1 : 0;
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(release[0], &byte, 1);
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 1);
  EXPECT_TRUE(FileLock::held_elsewhere(path));
  FileLock waiting(path);
  EXPECT_FALSE(waiting.try_lock());
  EXPECT_TRUE(holds_flock(child, path));
  EXPECT_FALSE(holds_flock(::getpid(), path)) << "open without the lock";
  ::close(release[1]);  // the child reads end of file and exits
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(FileLock::held_elsewhere(path));
  EXPECT_FALSE(holds_flock(child, path)) << "no such process";
  EXPECT_TRUE(waiting.try_lock());
  for (const int fd : {ready[0], ready[1], release[0]}) ::close(fd);
}

// Every error names the lock file.
TEST(FileLock, FileThatCannotBeOpened) {
  test::TempDir dir;
  const fs::path missing_folder = dir.path() / "missing" / "service.lock";
  EXPECT_CORE_ERROR(FileLock{missing_folder}, base::ErrorKind::Io,
                    "cannot open " + missing_folder.string() + ": No such file or directory");
  EXPECT_FALSE(FileLock::held_elsewhere(missing_folder));
  EXPECT_CORE_ERROR(FileLock{dir.path()}, base::ErrorKind::Io, "cannot open " + dir.path().string() + ": Is a directory");
}

// A lock file that cannot be opened for writing, on a read-only file system or by a user who
// may not write it, is looked at all the same: a shared lock through a descriptor open for
// reading conflicts with the holder's.
class LockFileNotWritable : public ::testing::Test {
 protected:
  LockFileNotWritable() {
    fs::permissions(dir_.path(), fs::perms(0755));
    test::make_folder(folder_, 0755);
    holder_.emplace(path_);
    fs::permissions(path_, fs::perms(0644));  // the owner's alone to write
  }

  // "held" or "free", or the error of the look.
  static std::string verdict(const fs::path& at) {
    try {
      return FileLock::held_elsewhere(at) ? "held" : "free";
    } catch (const base::CoreError& error) {
      return error.what();
    }
  }

  // What `look` says while another open file holds the lock, then once it is only open.
  void expect_seen(const std::function<std::string()>& look) {
    ASSERT_TRUE(holder_->try_lock());
    EXPECT_EQ(look(), "held");
    holder_.emplace(path_);
    EXPECT_EQ(look(), "free");
  }

  test::TempDir dir_;
  const fs::path folder_ = dir_.path() / "state";
  const fs::path path_ = folder_ / "service.lock";
  std::optional<FileLock> holder_;
};

TEST_F(LockFileNotWritable, OnAReadOnlyView) {
  if (const auto why = test::why_no_mount()) GTEST_SKIP() << *why;
  const test::ReadOnlyView view(folder_, dir_.path() / "view");
  if (!view.error().empty()) GTEST_SKIP() << "cannot mount a read-only view: " << view.error();
  expect_seen([&] { return verdict(view.path() / "service.lock"); });
}

TEST_F(LockFileNotWritable, ByAUserWhoMayNotWriteIt) {
  if (const auto why = test::why_no_other_user()) GTEST_SKIP() << *why;
  expect_seen([&] { return test::run_bound_by_modes([&] { return verdict(path_); }); });
}

// The lock file is the file at its path: a symlink there could make a lock another process holds
// on any file pass for the service's (and its holder for the service), and a FIFO would hold
// up the open. Neither is followed or waited on.
TEST(FileLock, LockFileThatIsNotARegularFile) {
  test::TempDir dir;
  const fs::path elsewhere = dir.path() / "elsewhere";
  FileLock other(elsewhere);
  ASSERT_TRUE(other.try_lock());
  struct Case {
    const char* name;
    fs::path path;
  };
  const Case cases[] = {{"a symlink to a held lock file", dir.path() / "link.lock"},
                        {"a FIFO", dir.path() / "fifo.lock"}};
  fs::create_symlink(elsewhere, cases[0].path);
  ASSERT_EQ(::mkfifo(cases[1].path.c_str(), 0600), 0);
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string message =
        fmt::format("{} is not a regular file; remove it so that a new lock file is made", row.path.string());
    EXPECT_CORE_ERROR(FileLock::held_elsewhere(row.path), base::ErrorKind::Config, message);
    EXPECT_CORE_ERROR(FileLock{row.path}, base::ErrorKind::Config, message);
    EXPECT_FALSE(holds_flock(::getpid(), row.path)) << "this process holds the file it leads to";
  }
  EXPECT_TRUE(holds_flock(::getpid(), elsewhere));
}

}  // namespace
}  // namespace zub::platform
