// The service lock: taken at once when free, refused at once while another service holds it;
// its cache folder's awaited while a stopping service still holds that; both kept in place.
#include "service/service_lock.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "platform/data_dir.hpp"
#include "platform/file_lock.hpp"
#include "platform/state_file.hpp"
#include "service/wait_test_support.hpp"
#include "support/expect_core_error.hpp"
#include "support/foreign_folder.hpp"
#include "support/files.hpp"
#include "support/foreign_listener.hpp"
#include "support/temp_dir.hpp"

namespace zub::service {
namespace {

namespace fs = std::filesystem;

using test::SleepCountingClock;
using test::taken_lock;

class ServiceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_dir_ / "state");
    fs::create_directories(cache_dir_);
  }
  platform::HeldLayout layout() const { return platform::hold_layout(platform::EngineOptions{data_dir_, true}); }
  ServiceLock hold(std::chrono::milliseconds wait, WaitClock& clock) {
    platform::HeldLayout held = layout();
    return hold_service_lock(data_dir_, held.folders, std::move(held.state), wait, clock);
  }
  bool lock_held() const { return platform::FileLock::held_elsewhere(platform::lock_path(data_dir_)); }
  // What keep() does once the folders have lost no name for the looks that takes, Pending until
  // then.
  static ServiceLock::Check keep_once_settled(ServiceLock& lock) {
    for (int look = 0; look < kSettleLooks; ++look) {
      EXPECT_EQ(lock.keep(), ServiceLock::Check::Pending) << "look " << look;
    }
    return lock.keep();
  }

  test::TempDir temp_;
  const fs::path data_dir_ = temp_.path() / "zubra";
  const fs::path cache_dir_ = data_dir_ / "cache";
  const fs::path cache_lock_ = cache_dir_ / kCacheLockFileName;
  SleepCountingClock clock_;
};

TEST_F(ServiceLockTest, FreeLockIsTakenAtOnceAndHeldUntilReleased) {
  std::optional<ServiceLock> lock = hold(kServiceLockWait, clock_);
  EXPECT_EQ(clock_.sleeps, 0);
  EXPECT_TRUE(lock_held());
  EXPECT_FALSE(platform::FileLock(cache_lock_).try_lock());
  lock.reset();
  EXPECT_FALSE(lock_held());
  EXPECT_TRUE(platform::FileLock(cache_lock_).try_lock());
}

// Another service holding the lock file ends the start at once, whatever the wait: one that
// waited would take over after that service's stop, as a service nobody asked for.
TEST_F(ServiceLockTest, HolderOfTheLockFileIsRefusedAtOnce) {
  std::optional<platform::FileLock> other = taken_lock(data_dir_);
  struct Row {
    const char* name;
    std::chrono::milliseconds wait;
  };
  const Row rows[] = {{"a wait for the cache folder", kServiceLockWait}, {"no wait", {}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SleepCountingClock clock;
    EXPECT_CORE_ERROR(hold(row.wait, clock), base::ErrorKind::Busy,
                      "another service is running on this data directory");
    EXPECT_EQ(clock.sleeps, 0);
  }
  other.reset();
  const ServiceLock lock = hold(kServiceLockWait, clock_);
  EXPECT_EQ(clock_.sleeps, 0);
  EXPECT_TRUE(lock_held());
}

TEST_F(ServiceLockTest, StateFolderRemovedAfterTheLayoutIsAnIoError) {
  platform::HeldLayout held = layout();
  fs::remove(data_dir_ / "state");
  EXPECT_CORE_ERROR(hold_service_lock(data_dir_, held.folders, std::move(held.state), kServiceLockWait, clock_),
                    base::ErrorKind::Io,
                    "cannot open " + platform::lock_path(data_dir_).string() + ": No such file or directory");
  EXPECT_EQ(clock_.sleeps, 0);
  EXPECT_FALSE(fs::exists(data_dir_ / "state")) << "nothing is made by name";
}

// The cache folder's lock file names the data directory whose service holds it, so that the
// command line of another data directory sharing the folder tells that service from its own.
TEST_F(ServiceLockTest, CacheLockFileNamesTheDataDirectory) {
  const ServiceLock lock = hold(kServiceLockWait, clock_);
  const std::optional<std::string> note = data_dir_note(data_dir_);
  ASSERT_TRUE(note);
  EXPECT_EQ(platform::read_state_file(cache_lock_), *note);
  EXPECT_NE(data_dir_note(temp_.path()), note);
  EXPECT_EQ(data_dir_note(temp_.path() / "missing"), std::nullopt);
}

// A second service that took a new lock file (the first one's was removed under it) still
// waits for the cache folder, which the first holds until it has stopped.
TEST_F(ServiceLockTest, CacheFolderHeldByAnotherServiceIsAwaitedWithinTheSameWait) {
  std::optional<platform::FileLock> other = platform::FileLock(cache_lock_);
  ASSERT_TRUE(other->try_lock());
  SleepCountingClock clock;
  EXPECT_CORE_ERROR(hold(kServiceLockWait, clock), base::ErrorKind::Busy,
                    "another service is using the cache folder " + cache_dir_.string());
  EXPECT_EQ(clock.sleeps, 100);
  EXPECT_FALSE(lock_held()) << "the lock file is let go with the failed start";

  SleepCountingClock later;
  later.on_sleep = [&](int sleeps) {
    if (sleeps == 5) other.reset();
  };
  const ServiceLock lock = hold(kServiceLockWait, later);
  EXPECT_EQ(later.sleeps, 5);
}

// The lock file removed, or another put in its place, under the service that holds its lock:
// taken again at the path, unless another process holds the file there now.
TEST_F(ServiceLockTest, KeepTakesTheLockAgainWhereItsFileWas) {
  ServiceLock lock = hold(kServiceLockWait, clock_);
  EXPECT_EQ(lock.keep(), ServiceLock::Check::Kept);

  fs::remove_all(data_dir_ / "state");
  EXPECT_FALSE(lock_held());
  EXPECT_EQ(keep_once_settled(lock), ServiceLock::Check::Retaken);
  EXPECT_TRUE(lock_held());
  EXPECT_EQ(fs::status(data_dir_ / "state").permissions(), fs::perms::owner_all);
  EXPECT_EQ(lock.keep(), ServiceLock::Check::Kept);

  // Another file, held by another process (here another open file), renamed into place.
  const fs::path elsewhere = data_dir_ / "state" / "other.lock";
  platform::FileLock other(elsewhere);
  ASSERT_TRUE(other.try_lock());
  fs::rename(elsewhere, platform::lock_path(data_dir_));
  EXPECT_EQ(lock.keep(), ServiceLock::Check::Lost);
}

// The whole data directory deleted under the service (`rm -rf zubra`): it is made again, so that
// commands still find the service, whose cache folder has gone with it.
TEST_F(ServiceLockTest, KeepMakesADeletedDataDirectoryAgain) {
  ServiceLock lock = hold(kServiceLockWait, clock_);
  fs::remove_all(data_dir_);
  EXPECT_EQ(lock.keep(), ServiceLock::Check::Retaken);
  EXPECT_TRUE(lock_held());
  EXPECT_EQ(fs::status(data_dir_).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(data_dir_ / "state").permissions(), fs::perms::owner_all);
  EXPECT_EQ(lock.keep(), ServiceLock::Check::Kept);
  fs::remove_all(data_dir_ / "state");
  EXPECT_EQ(keep_once_settled(lock), ServiceLock::Check::Retaken) << "in the data directory made again";
  EXPECT_TRUE(lock_held());
}

// The data directory renamed away and a symlink to another folder put at its name, as another
// user who may rename entries beside it can: nothing is made where the name leads now, and the
// service goes on in its own folders until a lock held there shows that another service uses
// the name.
TEST_F(ServiceLockTest, KeepMakesNothingWhereTheDataDirectoryNameNowLeads) {
  ServiceLock lock = hold(kServiceLockWait, clock_);
  const fs::path moved = temp_.path() / "moved";
  const fs::path planted = temp_.path() / "planted";
  fs::create_directory(planted);
  fs::rename(data_dir_, moved);
  fs::create_directory_symlink(planted, data_dir_);
  const std::string before = test::tree_listing(planted);
  EXPECT_EQ(lock.keep(), ServiceLock::Check::Kept);
  EXPECT_EQ(test::tree_listing(planted), before);

  fs::create_directory(planted / "state");
  platform::FileLock other(planted / "state" / "service.lock");
  ASSERT_TRUE(other.try_lock());
  EXPECT_EQ(lock.keep(), ServiceLock::Check::Lost);
  EXPECT_TRUE(platform::FileLock::held_elsewhere(moved / "state" / "service.lock")) << "its own lock stays held";
}

// The cache folder's lock file removed (`rm cache.lock`) would let a second data directory's
// service on the same cache folder start beside this one: its lock is taken again in the held
// folder, unless another process holds the file there by then.
TEST_F(ServiceLockTest, KeepTakesTheCacheLockAgainWhereItsFileWas) {
  ServiceLock lock = hold(kServiceLockWait, clock_);
  fs::remove(cache_lock_);
  EXPECT_EQ(keep_once_settled(lock), ServiceLock::Check::CacheRetaken);
  EXPECT_FALSE(platform::FileLock(cache_lock_).try_lock()) << "a second service would take the cache";
  EXPECT_EQ(platform::read_state_file(cache_lock_), data_dir_note(data_dir_));
  EXPECT_EQ(lock.keep(), ServiceLock::Check::Kept);

  const fs::path elsewhere = cache_dir_ / "second.lock";
  platform::FileLock second(elsewhere);
  ASSERT_TRUE(second.try_lock());
  fs::rename(elsewhere, cache_lock_);
  EXPECT_EQ(lock.keep(), ServiceLock::Check::Lost);
  EXPECT_EQ(lock.lost_file(), cache_lock_);
  EXPECT_TRUE(lock_held()) << "the lock file stays held until the service ends";
}

// A cache folder deleted under the service (`rm -rf` of it, of its data directory, or of a
// shared one and its parent) is made again when asked, as at the start: private, the cache lock
// taken in it and noting the data directory as it is now. keep() looks after that lock file
// from then on, and a service thread that keeps meanwhile takes turns with the remake.
TEST_F(ServiceLockTest, DeletedCacheFolderIsMadeAgainAndItsLockKept) {
  const fs::path shared = temp_.path() / "shared";
  struct Row {
    const char* name;
    fs::path cache;
    fs::path removed;
    ServiceLock::Check after;
  };
  const Row rows[] = {{"the cache folder", cache_dir_, cache_dir_, ServiceLock::Check::Kept},
                      {"the data directory", cache_dir_, data_dir_, ServiceLock::Check::Retaken},
                      {"a shared cache folder and its parent", shared / "cache", shared, ServiceLock::Check::Kept}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    const platform::EnvLookup env = [&](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "ZUBRA_CACHE_DIR" && row.cache != cache_dir_) return row.cache.string();
      return std::nullopt;
    };
    platform::HeldLayout held = platform::hold_layout(platform::EngineOptions{data_dir_}, env);
    std::optional<ServiceLock> lock =
        hold_service_lock(data_dir_, held.folders, std::move(held.state), kServiceLockWait, clock_);
    fs::remove_all(row.removed);
    EXPECT_EQ(lock->keep(), row.after);
    EXPECT_FALSE(fs::exists(row.cache)) << "keep() made the cache folder again";

    std::thread keeper([&] {
      for (int look = 0; look < 20; ++look) (void)lock->keep();
    });
    const std::shared_ptr<const platform::HeldFolder> made = lock->remake_cache_folder();
    keeper.join();
    const fs::path cache_lock = row.cache / kCacheLockFileName;
    EXPECT_EQ(made->path(), row.cache);
    EXPECT_TRUE(made->is_at(row.cache));
    EXPECT_EQ(fs::status(row.cache).permissions(), fs::perms::owner_all);
    EXPECT_FALSE(platform::FileLock(cache_lock).try_lock()) << "a second service would take the cache";
    EXPECT_EQ(platform::read_state_file(cache_lock), data_dir_note(data_dir_));
    EXPECT_EQ(lock->remake_cache_folder(), made) << "a folder that is there was made again";

    fs::remove(cache_lock);
    EXPECT_EQ(keep_once_settled(*lock), ServiceLock::Check::CacheRetaken);
    EXPECT_FALSE(platform::FileLock(cache_lock).try_lock());
    lock.reset();
    fs::remove_all(data_dir_);
    fs::remove_all(shared);
  }
}

// Another data directory's service on the same cache folder made it again first: its lock is
// left to it, and the deleted folder stays this service's (no lock lost) until a later remake
// finds that lock let go.
TEST_F(ServiceLockTest, CacheFolderMadeAgainByAnotherIsLeftToIt) {
  ServiceLock lock = hold(kServiceLockWait, clock_);
  fs::remove_all(cache_dir_);
  fs::create_directory(cache_dir_);
  fs::permissions(cache_dir_, fs::perms::owner_all);
  std::optional<platform::FileLock> other = platform::FileLock(cache_lock_);
  ASSERT_TRUE(other->try_lock());
  EXPECT_CORE_ERROR(lock.remake_cache_folder(), base::ErrorKind::Busy,
                    "another service is using the cache folder " + cache_dir_.string());
  EXPECT_EQ(lock.keep(), ServiceLock::Check::Kept);
  other.reset();
  EXPECT_TRUE(lock.remake_cache_folder()->is_at(cache_dir_));
  EXPECT_FALSE(platform::FileLock(cache_lock_).try_lock());
  EXPECT_EQ(lock.keep(), ServiceLock::Check::Kept);
}

// A stop that left the engine running keeps the locks for the rest of the process: a cache
// folder that engine makes again afterwards keeps its lock too (this process leaks them here).
TEST_F(ServiceLockTest, CacheFolderMadeAgainOnceTheLocksAreKeptUntilExitKeepsItsLock) {
  std::optional<ServiceLock> lock = hold(kServiceLockWait, clock_);
  fs::remove_all(cache_dir_);
  lock->keep_until_exit();
  ASSERT_TRUE(lock->remake_cache_folder()->is_at(cache_dir_));
  lock.reset();
  EXPECT_TRUE(lock_held());
  EXPECT_FALSE(platform::FileLock(cache_lock_).try_lock()) << "a second service would take the cache";
}

// `rm -rf` of the cache folder or of the data directory under the service, one name a look,
// its lock files first: nothing is made in a folder that is being emptied, so its last rmdir
// gets through. A data directory removed whole is made again at once; a cache folder removed
// takes nothing more.
TEST_F(ServiceLockTest, NothingIsMadeInAFolderThatIsBeingEmptied) {
  struct Row {
    const char* name;
    fs::path removed;
    ServiceLock::Check after;
  };
  const Row rows[] = {{"the cache folder", cache_dir_, ServiceLock::Check::Kept},
                      {"the data directory", data_dir_, ServiceLock::Check::Retaken}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    std::optional<ServiceLock> lock = hold(kServiceLockWait, clock_);
    for (int segment = 0; segment < 32; ++segment) {
      test::write_file(cache_dir_ / fmt::format("{:06}.seg", segment), "records");
    }
    std::vector<fs::path> names;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(row.removed)) names.push_back(entry.path());
    // The lock files first, then every name before the folder it is in.
    const auto depth = [](const fs::path& path) { return std::distance(path.begin(), path.end()); };
    std::stable_sort(names.begin(), names.end(), [&](const fs::path& a, const fs::path& b) {
      const bool a_lock = a.extension() == ".lock";
      const bool b_lock = b.extension() == ".lock";
      return a_lock != b_lock ? a_lock : depth(a) > depth(b);
    });
    for (const fs::path& name : names) {
      fs::remove(name);
      EXPECT_EQ(lock->keep(), ServiceLock::Check::Pending) << name;
    }
    std::error_code emptied;
    EXPECT_TRUE(fs::remove(row.removed, emptied)) << emptied.message();
    EXPECT_EQ(lock->keep(), row.after);
    EXPECT_TRUE(lock_held());
    EXPECT_FALSE(fs::exists(cache_dir_)) << "the cache folder was made again";
    lock.reset();
    fs::remove_all(data_dir_);
  }
}

// What keeps a lock file from coming back is named with the file it keeps, for the log's
// "cannot restore {file}: ...": the cache folder's lock file too.
TEST_F(ServiceLockTest, WhatKeepsALockFileOutNamesThatFile) {
  ServiceLock lock = hold(kServiceLockWait, clock_);
  fs::remove(cache_lock_);
  fs::create_directory(cache_lock_);
  EXPECT_CORE_ERROR(lock.keep(), base::ErrorKind::Config,
                    cache_lock_.string() + " is not a regular file; remove it so that a new lock file is made");
  EXPECT_EQ(lock.restoring(), cache_lock_);
  fs::remove(cache_lock_);
  fs::remove_all(data_dir_ / "state");
  test::write_file(data_dir_ / "state", "");
  EXPECT_CORE_ERROR(lock.keep(), base::ErrorKind::Config, "a file named state is in the way in " + data_dir_.string());
  EXPECT_EQ(lock.restoring(), platform::lock_path(data_dir_));
}

// A data directory deleted and made again has another identity: the note in a cache folder
// outside it names the new one, so its command line does not take its own service for another
// data directory's.
TEST_F(ServiceLockTest, DataDirectoryMadeAgainIsNamedInTheCacheFolderLock) {
  const fs::path outside = temp_.path() / "shared-cache";
  const platform::EnvLookup env = [&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "ZUBRA_CACHE_DIR") return outside.string();
    return std::nullopt;
  };
  platform::HeldLayout held = platform::hold_layout(platform::EngineOptions{data_dir_}, env);
  ServiceLock lock = hold_service_lock(data_dir_, held.folders, std::move(held.state), kServiceLockWait, clock_);
  const std::optional<std::string> before = data_dir_note(data_dir_);
  fs::remove_all(data_dir_);
  EXPECT_EQ(lock.keep(), ServiceLock::Check::Retaken);
  EXPECT_NE(data_dir_note(data_dir_), before);
  EXPECT_EQ(platform::read_state_file(outside / kCacheLockFileName), data_dir_note(data_dir_));
  EXPECT_EQ(lock.keep(), ServiceLock::Check::Kept);
}

// A file put in the state folder's place keeps the lock file from it: said so, and tried again.
TEST_F(ServiceLockTest, FileInTheStateFoldersPlaceIsNamed) {
  ServiceLock lock = hold(kServiceLockWait, clock_);
  fs::remove_all(data_dir_ / "state");
  test::write_file(data_dir_ / "state", "");
  for (int look = 0; look < 2; ++look) {
    EXPECT_CORE_ERROR(lock.keep(), base::ErrorKind::Config, "a file named state is in the way in " + data_dir_.string());
  }
  fs::remove(data_dir_ / "state");
  EXPECT_EQ(keep_once_settled(lock), ServiceLock::Check::Retaken);
}

// Another user who may rename entries beside the data directory moves it away and puts a folder
// of their own at its name, with a locked file where the lock file goes: that is no service of
// this user's, and this one goes on in its own folders.
TEST_F(ServiceLockTest, LockPlantedInAnotherUsersFolderAtTheNameStopsNothing) {
  if (const auto why = test::why_no_other_user()) GTEST_SKIP() << *why;
  ServiceLock lock = hold(kServiceLockWait, clock_);
  const fs::path planted = temp_.path() / "planted";
  test::make_folder(planted, 0755, test::ForeignListener::kNobody);
  test::make_folder(planted / "state", 0755, test::ForeignListener::kNobody);
  platform::FileLock theirs(planted / "state" / "service.lock");
  ASSERT_TRUE(theirs.try_lock());
  fs::rename(data_dir_, temp_.path() / "moved");
  fs::create_directory_symlink(planted, data_dir_);
  EXPECT_EQ(lock.keep(), ServiceLock::Check::Kept);
  EXPECT_TRUE(platform::FileLock::held_elsewhere(temp_.path() / "moved" / "state" / "service.lock"));
}

// The state folder removed and a symlink to another user's folder put at its name: the folder
// made again is judged as at the start, and nothing of the service goes into that folder.
TEST_F(ServiceLockTest, StateFolderReplacedByAnotherUsersFolderIsRefused) {
  if (const auto why = test::why_no_other_user()) GTEST_SKIP() << *why;
  ServiceLock lock = hold(kServiceLockWait, clock_);
  const fs::path theirs = temp_.path() / "theirs";
  test::make_folder(theirs, 0755, test::ForeignListener::kNobody);
  fs::remove_all(data_dir_ / "state");
  fs::create_directory_symlink(theirs, data_dir_ / "state");
  const std::string before = test::tree_listing(theirs);
  EXPECT_CORE_ERROR(keep_once_settled(lock), base::ErrorKind::Config,
                    test::folder_refusal(data_dir_ / "state", test::ForeignListener::kNobody, 0755));
  EXPECT_EQ(test::tree_listing(theirs), before);
}

}  // namespace
}  // namespace zub::service
