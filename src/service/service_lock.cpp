// Waiting for the data directory's service lock and keeping it.
#include "service/service_lock.hpp"

#include <sys/stat.h>
#include <unistd.h>  // getpid

#include <cerrno>
#include <charconv>  // from_chars
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/core_error.hpp"
#include "platform/own_folder.hpp"
#include "platform/proc_locks.hpp"
#include "platform/state_file.hpp"

namespace zub::service {

namespace {

using base::CoreError;
using base::ErrorKind;
using platform::FileLock;
using platform::HeldFolder;

// Takes `lock` by `deadline`, trying every poll; throws `refusal` once it has passed.
void await_lock(FileLock& lock, std::chrono::steady_clock::time_point deadline, WaitClock& clock,
                const CoreError& refusal) {
  for (;;) {
    if (lock.try_lock()) return;
    if (clock.now() >= deadline) throw refusal;
    clock.sleep_for(kServiceLockPoll);
  }
}

std::string note_of(const struct stat& info) {
  return fmt::format("data directory {}:{}\n", static_cast<unsigned long long>(info.st_dev),
                     static_cast<unsigned long long>(info.st_ino));
}

// The cache folder's lock names the data directory held as `data_dir`, for whoever looks at it.
void note_data_dir(FileLock& cache, const HeldFolder& data_dir) {
  struct stat info {};
  if (::fstat(data_dir.fd(), &info) != 0) throw CoreError::io(std::error_code(errno, std::system_category()));
  cache.write_note(note_of(info));
}

}  // namespace

std::string holder_note_text(pid_t pid, const std::filesystem::path& data_dir) {
  return fmt::format("{}\n{}\n", pid, data_dir.string());
}

std::optional<HolderNote> parse_holder_note(std::string_view text) {
  const size_t line_end = text.find('\n');
  if (line_end == std::string_view::npos || line_end == 0) return std::nullopt;
  HolderNote note;
  const std::string_view pid = text.substr(0, line_end);
  const auto [end, error] = std::from_chars(pid.data(), pid.data() + pid.size(), note.pid);
  if (error != std::errc() || end != pid.data() + pid.size() || note.pid <= 0) return std::nullopt;
  std::string_view rest = text.substr(line_end + 1);
  if (rest.ends_with('\n')) note.data_dir = std::string(rest.substr(0, rest.size() - 1));
  return note;
}

std::optional<std::string> data_dir_note(const std::filesystem::path& data_dir) {
  struct stat info {};
  if (data_dir.empty() || ::stat(data_dir.c_str(), &info) != 0) return std::nullopt;
  return note_of(info);
}

CoreError cache_in_use(const std::filesystem::path& cache) {
  return CoreError(ErrorKind::Busy, fmt::format("another service is using the cache folder {}", cache.string()));
}

ServiceLock::ServiceLock(std::filesystem::path data_dir, std::shared_ptr<const platform::DataFolders> folders,
                         HeldFolder state, FileLock file, FileLock cache)
    : data_dir_(data_dir),
      path_(platform::lock_path(data_dir)),
      cache_path_(folders->cache.path_of(kCacheLockFileName)),
      holder_note_(holder_note_text(::getpid(), platform::kernel_name(data_dir_))),
      folders_(std::move(folders)),
      cache_folder_(platform::shared_cache_folder(folders_)),
      state_(std::move(state)),
      file_(std::move(file)),
      cache_(std::move(cache)) {}

ServiceLock::Check ServiceLock::keep() {
  const std::lock_guard lock(turns_->mutex);
  looked_ = false;
  restoring_ = path_;
  Check check = keep_lock_file();
  if (note_due_) {
    note_data_dir(cache_, remade_data_dir_);
    note_due_ = false;
  }
  if (check == Check::Kept || check == Check::Pending) {
    restoring_ = cache_path_;
    const Check cache = keep_cache_lock();
    if (cache != Check::Kept) check = cache;
  }
  if (check == Check::Kept && state_file_missing() && settled()) check = Check::StateFilesMissing;
  // Everything in place: the next removal is watched from its start.
  if (!looked_) removals_.reset();
  return check;
}

bool ServiceLock::settled() {
  if (!looked_) {
    settled_ = removals_.settled({&held_data_dir(), &state_, &folders_->logs, cache_folder_.get()});
    looked_ = true;
  }
  return settled_;
}

bool ServiceLock::state_file_missing() const {
  struct stat info {};
  for (const std::string& name : state_files_) {
    if (!state_.stat_file(name, info) && errno == ENOENT) return true;
  }
  return false;
}

const HeldFolder& ServiceLock::held_data_dir() const {
  return remade_data_dir_.holds() ? remade_data_dir_ : folders_->data_dir;
}

const HeldFolder& ServiceLock::remake_data_dir() {
  remade_data_dir_ = HeldFolder::make(data_dir_);
  note_due_ = true;
  return remade_data_dir_;
}

bool ServiceLock::held_at_own_name() const {
  if (!FileLock::held_elsewhere(path_)) return false;
  // Another user who may rename entries beside the data directory could put a folder of theirs
  // with a locked file at its name: that is no service of this user's, and stops none.
  try {
    platform::require_own_folder(data_dir_);
    platform::require_own_folder(data_dir_ / platform::kStateFolderName);
  } catch (const CoreError&) {
    return false;
  }
  return true;
}

ServiceLock::Check ServiceLock::keep_lock_file() {
  // By name first, as the command line looks.
  if (file_.is_file_at(path_)) return Check::Kept;
  if (held_at_own_name()) {
    lost_ = path_;
    return Check::Lost;
  }
  // The held lock file still where it was, in the state folder the held data directory names:
  // the data directory itself was moved, and its old name is another's to use.
  const HeldFolder* data_dir = &held_data_dir();
  if (file_.is_file_in(state_, platform::kLockFileName) && data_dir->child_is(platform::kStateFolderName, state_)) {
    return Check::Kept;
  }
  const bool remade = data_dir->removed();
  if (remade) data_dir = &remake_data_dir();
  struct stat in_place {};
  if (::fstatat(data_dir->fd(), platform::kStateFolderName, &in_place, 0) == 0 && !S_ISDIR(in_place.st_mode)) {
    throw CoreError(ErrorKind::Config, fmt::format("a file named {} is in the way in {}", platform::kStateFolderName,
                                                   data_dir_.string()));
  }
  // Once the data directory itself is gone its removal is over; one that is still losing names
  // is left to whoever empties it.
  if (!remade && !settled()) return Check::Pending;
  HeldFolder state;
  try {
    state = data_dir->make_child(platform::kStateFolderName);
  } catch (const CoreError& error) {
    // NFS answers ESTALE in a folder another client removed, whose attributes may still look
    // as they were: it was deleted all the same.
    if (!platform::is_stale_folder(error) || data_dir == &remade_data_dir_) throw;
    data_dir = &remake_data_dir();
    state = data_dir->make_child(platform::kStateFolderName);
  }
  FileLock again = FileLock::in_folder(state, platform::kLockFileName);
  if (!again.try_lock()) {
    lost_ = path_;
    return Check::Lost;
  }
  again.write_note(holder_note_);
  state_ = std::move(state);
  file_ = std::move(again);
  return Check::Retaken;
}

ServiceLock::Check ServiceLock::keep_cache_lock() {
  const HeldFolder& folder = *cache_folder_;
  // A deleted cache folder takes nothing more, and a folder made at its name is another cache.
  if (cache_.is_file_in(folder, kCacheLockFileName) || folder.removed()) return Check::Kept;
  // Another service took the cache folder meanwhile: this one writes there no more.
  if (FileLock::held_elsewhere_in(folder, kCacheLockFileName)) {
    lost_ = cache_path_;
    return Check::Lost;
  }
  if (!settled()) return Check::Pending;
  FileLock again = FileLock::in_folder(folder, kCacheLockFileName);
  if (!again.try_lock()) {
    lost_ = cache_path_;
    return Check::Lost;
  }
  note_data_dir(again, held_data_dir());
  cache_ = std::move(again);
  return Check::CacheRetaken;
}

std::shared_ptr<const HeldFolder> ServiceLock::remake_cache_folder() {
  const std::lock_guard lock(turns_->mutex);
  if (!cache_folder_->removed()) return cache_folder_;
  auto folder = std::make_shared<const HeldFolder>(platform::hold_cache_folder(held_data_dir(), cache_folder_->path()));
  FileLock again = FileLock::in_folder(*folder, kCacheLockFileName);
  // Another data directory's service on the same cache folder made it first.
  if (!again.try_lock()) throw cache_in_use(folder->path());
  note_data_dir(again, held_data_dir());
  cache_ = std::move(again);
  cache_folder_ = folder;
  if (turns_->kept_until_exit.load()) cache_.keep_until_exit();
  return folder;
}

void ServiceLock::keep_until_exit() noexcept {
  turns_->kept_until_exit.store(true);
  file_.keep_until_exit();  // keep() alone changes it, on this thread
  // The engine, left running by its stop, may be making the cache folder again, stuck on its
  // disk: that remake keeps the lock it takes itself, and the stop does not wait for it.
  const std::unique_lock lock(turns_->mutex, std::try_to_lock);
  if (lock.owns_lock()) cache_.keep_until_exit();
}

ServiceLock hold_service_lock(const std::filesystem::path& data_dir,
                              std::shared_ptr<const platform::DataFolders> folders, HeldFolder state,
                              std::chrono::milliseconds wait, WaitClock& clock) {
  const auto deadline = clock.now() + wait;
  FileLock file = FileLock::in_folder(state, platform::kLockFileName);
  // A service that finds another holding the lock file leaves at once: one that waited would
  // take over from it after a stop, as a service nobody started.
  if (!file.try_lock()) throw CoreError(ErrorKind::Busy, std::string(kAnotherServiceMessage));
  file.write_note(holder_note_text(::getpid(), platform::kernel_name(data_dir)));
  const HeldFolder& cache_folder = folders->cache;
  if (!cache_folder.holds()) throw CoreError::io(std::make_error_code(std::errc::no_such_file_or_directory));
  FileLock cache = FileLock::in_folder(cache_folder, kCacheLockFileName);
  await_lock(cache, deadline, clock, cache_in_use(cache_folder.path()));
  note_data_dir(cache, folders->data_dir);
  return ServiceLock(data_dir, std::move(folders), std::move(state), std::move(file), std::move(cache));
}

}  // namespace zub::service
