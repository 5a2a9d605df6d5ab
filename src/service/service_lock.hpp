// One service per data directory: the locks a service holds for its whole life, on the state
// folder's lock file and on its cache folder's.
#pragma once

#include <sys/types.h>  // pid_t

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core_error.hpp"
#include "platform/data_dir.hpp"
#include "platform/file_lock.hpp"
#include "platform/held_folder.hpp"
#include "service/removal_watch.hpp"
#include "service/wait_clock.hpp"

namespace zub::service {

// A service whose lock file was removed under it holds its cache folder's lock until it has
// seen another service take the lock file and stopped, so a new one waits this long for it.
inline constexpr std::chrono::milliseconds kServiceLockWait{10'000};
inline constexpr std::chrono::milliseconds kServiceLockPoll{100};

inline constexpr std::string_view kAnotherServiceMessage = "another service is running on this data directory";

// The cache folder's lock file. The segment scan, the quota, cache clear and exports leave it
// alone: they only touch segment files and exports/.
inline constexpr const char* kCacheLockFileName = platform::kCacheLockFileName;

// What a service writes into its cache folder's lock file: the identity of its data directory
// (device and inode of the folder `data_dir` leads to), so that a command line tells its own
// data directory's service from another's that shares the cache folder. None when `data_dir`
// cannot be looked at.
std::optional<std::string> data_dir_note(const std::filesystem::path& data_dir);

// What a service writes into its lock file as it takes the lock: its pid and the data directory
// it was started for, as the kernel names it, each on a line of its own. The command line finds
// the service by it after that data directory was moved (`mv zubra zubra.bak`). A lock file of
// an older service holds the pid alone. The file's time of change tells when it was taken: a
// service that has just taken it is told from one whose state files should be there by now.
struct HolderNote {
  pid_t pid = 0;
  std::filesystem::path data_dir;  // empty when not noted
};
std::string holder_note_text(pid_t pid, const std::filesystem::path& data_dir);
// The note in `text`; nullopt when it holds none.
std::optional<HolderNote> parse_holder_note(std::string_view text);

// Busy "another service is using the cache folder {cache}".
base::CoreError cache_in_use(const std::filesystem::path& cache);

// The lock file tells the command line that a service runs. It can be removed under a running
// service (a clean-up after a crash, `rm -rf state`), so the cache folder is locked too: a
// second service started meanwhile takes the new lock file but waits for the cache until the
// first has seen it and stopped, and two services never write one cache. Both files are kept
// in place while the service runs. keep() runs on the service's thread, remake_cache_folder()
// on the engine's: they take turns.
class ServiceLock {
 public:
  enum class Check {
    Kept,          // both lock files at their names are the ones held, or no one else's is there
    Retaken,       // the lock file was removed, and its lock is held again at its name, in state()
    CacheRetaken,  // the cache folder's lock file was removed, and its lock is held again there
    // A lock file is missing from a folder that is still losing names (a user removing it):
    // it is made again once the folders have settled, so that the removal gets through.
    Pending,
    // Both lock files in place, and a state file named to watch_state_files() is missing: the
    // caller writes it again.
    StateFilesMissing,
    Lost,  // another process holds a lock at one of the names now: lost_file()
  };

  ServiceLock(std::filesystem::path data_dir, std::shared_ptr<const platform::DataFolders> folders,
              platform::HeldFolder state, platform::FileLock file, platform::FileLock cache);

  // Whether the lock files are still at their names, taking a lock again where its file was
  // removed, and whether the state files are. Nothing is made in a folder that a user is
  // emptying: a missing lock file (or state file) is made again only once the held folders
  // (the data directory, state, logs and the cache folder) have lost no name for kSettleLooks
  // looks (Pending until then); a data directory deleted altogether is made again at once.
  // The lock file first: the state folder, made again in the held data directory when
  // missing and judged as at the start, and the lock file in it; a data directory that was
  // deleted altogether (or answers ESTALE) is made again at its name and judged likewise, so
  // that commands still find this service, and the cache folder's note then names it. Where
  // the data directory's name no longer leads to the held one (it was moved), nothing is made
  // at the name, which is then another data directory's; a lock held at the name counts as
  // another's only where the folders at the name are the user's own. Then, with the lock file
  // in place, the cache folder's lock file, made again in the held cache folder unless that was
  // deleted, or when another process holds a lock file at its name there (Lost). Then the state
  // files. Throws CoreError when a folder or a file cannot be made, opened or written (Config
  // "a file named state is in the way in {data dir}" for one in the state folder's place),
  // restoring() naming the lock file it was restoring; the locks held stay held.
  Check keep();
  // Once the held cache folder was deleted: makes it again at its name and holds it, judged as
  // at the start (hold_cache_folder: through the held data directory when it is in it), takes
  // the cache folder's lock in it and notes the data directory there; keep() keeps that lock
  // file from then on. Returns the cache folder held from then on, the held one unchanged when
  // it was not deleted. Throws CoreError, holding the deleted folder and its lock still:
  // cache_in_use() when another process holds the lock there, hold_cache_folder's errors when
  // the folder cannot be made or is not the user's own, FileLock's when the lock file cannot be
  // opened or locked, Io when the note cannot be written. Nothing else is made in the folder.
  std::shared_ptr<const platform::HeldFolder> remake_cache_folder();
  // The state files (names in the state folder) whose absence keep() reports.
  void watch_state_files(std::vector<std::string> names) { state_files_ = std::move(names); }
  // The lock file the last keep() looked after when it threw: the lock file or the cache
  // folder's.
  const std::filesystem::path& restoring() const noexcept { return restoring_; }
  // The state folder the lock file is in now; another after Retaken.
  const platform::HeldFolder& state() const noexcept { return state_; }
  const std::filesystem::path& lock_file() const noexcept { return path_; }
  // The lock file whose lock keep() found another process holding (Lost).
  const std::filesystem::path& lost_file() const noexcept { return lost_; }
  const std::filesystem::path& cache_lock_file() const noexcept { return cache_path_; }
  // Both locks stay for the rest of the process, whose end releases them.
  void keep_until_exit() noexcept;

 private:
  Check keep_lock_file();
  Check keep_cache_lock();
  bool state_file_missing() const;
  // Whether the held folders have settled (RemovalWatch), looked at once a keep().
  bool settled();
  // Whether another process holds the lock at the lock file's name, in folders of the user's own.
  bool held_at_own_name() const;
  // The data directory as held now: the one made again after its deletion, else the first.
  const platform::HeldFolder& held_data_dir() const;
  // Makes the deleted data directory again at its name and holds it.
  const platform::HeldFolder& remake_data_dir();

  std::filesystem::path data_dir_;
  std::filesystem::path path_;        // the lock file's name, where the command line looks
  std::filesystem::path cache_path_;  // the cache folder's lock file, for messages
  std::filesystem::path lost_;
  std::filesystem::path restoring_;
  std::string holder_note_;  // what the lock file says about its holder
  std::vector<std::string> state_files_;
  RemovalWatch removals_;
  bool looked_ = false;   // whether this keep() looked at the folders
  bool settled_ = false;  // what it saw
  std::shared_ptr<const platform::DataFolders> folders_;
  // How keep() on the service's thread and remake_cache_folder() on the engine's take turns;
  // behind a pointer, so that the lock stays movable.
  struct Turns {
    std::mutex mutex;  // held by keep() and remake_cache_folder() throughout
    std::atomic<bool> kept_until_exit{false};
  };
  std::unique_ptr<Turns> turns_ = std::make_unique<Turns>();
  std::shared_ptr<const platform::HeldFolder> cache_folder_;  // the folders' own, or one made again
  platform::HeldFolder remade_data_dir_;  // the data directory made again after its deletion
  bool note_due_ = false;                 // the cache folder's note names the data directory no more
  platform::HeldFolder state_;
  platform::FileLock file_;
  platform::FileLock cache_;
};

// Takes the lock of the lock file in `state` (the state folder of `data_dir`, whose folders
// `folders` holds), at once or not at all, then the lock of the cache folder's lock file,
// trying again every poll until `wait` has passed: a service whose lock file was removed under
// it holds its cache folder's until it has seen another take the lock file and stopped. Each
// file stays open meanwhile. Notes the holder in the lock file and the data directory in the
// cache folder's lock file once it holds them. Throws CoreError: Busy kAnotherServiceMessage
// while the lock file is taken, cache_in_use() while the cache folder's stays taken, Io "No
// such file or directory" when no cache folder is held (an empty name), the errors of FileLock
// when a lock cannot be opened or is refused.
ServiceLock hold_service_lock(const std::filesystem::path& data_dir,
                              std::shared_ptr<const platform::DataFolders> folders, platform::HeldFolder state,
                              std::chrono::milliseconds wait, WaitClock& clock);

}  // namespace zub::service
