// The holders of a flock as /proc shows them: the process that took a lock and holds it, and a
// lock found by the name of its file after that file, or its folder, was removed.
#include "platform/proc_locks.hpp"

#include <unistd.h>  // getpid

#include <algorithm>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "platform/file_lock.hpp"
#include "support/temp_dir.hpp"

namespace zub::platform {
namespace {

namespace fs = std::filesystem;

bool lists_this_process(const std::vector<pid_t>& pids) {
  return std::find(pids.begin(), pids.end(), ::getpid()) != pids.end();
}

TEST(ProcLocks, HolderOfARemovedLockFileIsFoundByItsName) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "state";
  fs::create_directories(folder);
  const fs::path path = folder / "service.lock";
  const fs::path name = kernel_name(path);
  FileLock held(path);
  ASSERT_TRUE(held.try_lock());
  EXPECT_TRUE(lists_this_process(flock_takers(path)));
  EXPECT_TRUE(holds_flock(::getpid(), path));
  struct Row {
    const char* name;
    std::function<void()> change;
  };
  const Row rows[] = {
      {"at its name", [] {}},
      {"the file removed", [&] { fs::remove(path); }},
      {"its folder removed", [&] { fs::remove_all(folder); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.change();
    EXPECT_TRUE(holds_flock_named(::getpid(), name));
    EXPECT_TRUE(lists_this_process(flock_holders_named(name)));
  }
  EXPECT_FALSE(holds_flock_named(::getpid(), kernel_name(dir.path() / "other.lock"))) << "no such file open";
  const fs::path open_only = dir.path() / "open.lock";
  const FileLock unlocked(open_only);
  EXPECT_FALSE(holds_flock_named(::getpid(), kernel_name(open_only))) << "open, not locked";
  EXPECT_FALSE(lists_this_process(flock_holders_named(kernel_name(open_only))));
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
