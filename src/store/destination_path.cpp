// The walk of an export destination's folders.
#include "store/destination_path.hpp"

#include <fcntl.h>        // openat, O_PATH
#include <limits.h>       // PATH_MAX
#include <linux/magic.h>  // PROC_SUPER_MAGIC
#include <sys/stat.h>     // fstat, fstatat, mkdirat
#include <sys/vfs.h>      // fstatfs
#include <unistd.h>       // geteuid, getpid, read, readlinkat

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zub::store {

namespace {

namespace fs = std::filesystem;
using base::CoreError;

CoreError own_output_error(const fs::path& dest) {
  return CoreError::io(
      std::make_error_code(std::errc::permission_denied),
      fmt::format("cannot write {}: it names the service's own output, not this command's; give a file", dest.string()));
}

CoreError create_error(const fs::path& folder, const fs::path& dest, int error) {
  const std::error_code code(error, std::generic_category());
  const std::string reason = error == EEXIST ? std::string("a file of that name exists") : code.message();
  return CoreError::io(code, fmt::format("cannot create folder {} for {}: {}", folder.string(), dest.string(), reason));
}

// The thread group of the process or thread whose /proc folder holds `folder`, from its status;
// -1 when it cannot be read.
long thread_group_beside(int folder) {
  const platform::UniqueFd status(::openat(folder, "../status", O_RDONLY | O_CLOEXEC));
  if (!status) return -1;
  // The line comes within the first few hundred bytes.
  char text[1024];
  size_t size = 0;
  while (size < sizeof text - 1) {
    const ssize_t n = ::read(status.get(), text + size, sizeof text - 1 - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<size_t>(n);
  }
  text[size] = '\0';
  constexpr std::string_view kKey = "\nTgid:";
  const std::string_view view(text, size);
  const size_t at = view.find(kKey);
  if (at == std::string_view::npos) return -1;
  char* end = nullptr;
  const long group = std::strtol(text + at + kKey.size(), &end, 10);
  return end == text + at + kKey.size() ? -1 : group;
}

// Whether `folder` is the descriptor folder under /proc of this process or one of its threads,
// whichever name led there: a folder of proc's that its process folder knows as "fd", in a
// process of this thread group. Such a folder's names are this process's descriptors, which
// for the service are its own output, not the requester's; one that cannot be told apart is
// taken as such.
bool holds_own_descriptors(int folder) {
  struct statfs kind {};
  if (::fstatfs(folder, &kind) != 0 || kind.f_type != PROC_SUPER_MAGIC) return false;
  struct stat here {};
  struct stat fds {};
  if (::fstat(folder, &here) != 0 || ::fstatat(folder, "../fd", &fds, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (here.st_dev != fds.st_dev || here.st_ino != fds.st_ino) return false;
  const long group = thread_group_beside(folder);
  return group < 0 || group == static_cast<long>(::getpid());
}

}  // namespace

CoreError write_error(const fs::path& dest, int error) {
  const std::error_code code(error, std::generic_category());
  const std::string reason = error == EISDIR ? std::string("it is a folder") : code.message();
  return CoreError::io(code, fmt::format("cannot write {}: {}", dest.string(), reason));
}

CoreError planted_name_error(const fs::path& dest, const std::string& who, uid_t owner) {
  return CoreError::io(std::make_error_code(std::errc::permission_denied),
                       fmt::format("cannot write {}: {} belongs to uid {}; choose another name", dest.string(), who, owner));
}

bool others_may_write(const struct stat& folder) {
  if (folder.st_uid != ::geteuid() && folder.st_uid != 0) return true;
  return (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

std::optional<WalkedFolder> DestinationWalk::folder_of_destination(Mode mode) {
  std::error_code error;
  const fs::path whole = fs::absolute(dest_, error);
  if (error) throw write_error(dest_, error.value());
  return walk(WalkedFolder{}, whole.parent_path(), mode);
}

std::optional<WalkedFolder> DestinationWalk::walk(WalkedFolder from, const fs::path& folder_part, Mode mode) {
  struct Name {
    std::string text;
    bool may_make;  // a name of the destination itself, not of a link's target
    bool made;      // made by this walk a moment ago
  };
  std::deque<Name> names;
  const auto put_first = [&names](const fs::path& part, bool may_make) {
    std::vector<Name> parts;
    for (const fs::path& name : part.relative_path()) parts.push_back(Name{name.string(), may_make, false});
    names.insert(names.begin(), parts.begin(), parts.end());
  };
  const auto root = [this] {
    platform::UniqueFd fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throw write_error(dest_, errno);
    return WalkedFolder{std::move(fd), fs::path("/")};
  };
  const auto enter = [this](platform::UniqueFd fd, fs::path path) {
    if (holds_own_descriptors(fd.get())) throw own_output_error(dest_);
    return WalkedFolder{std::move(fd), std::move(path)};
  };

  WalkedFolder here = folder_part.is_absolute() ? root() : std::move(from);
  put_first(folder_part, mode == Mode::Make);
  while (!names.empty()) {
    const Name name = std::move(names.front());
    names.pop_front();
    if (name.text.empty() || name.text == ".") continue;
    if (name.text == "..") {
      platform::UniqueFd parent(::openat(here.fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!parent) throw write_error(dest_, errno);
      here = enter(std::move(parent), here.path.parent_path());
      continue;
    }
    const fs::path component = here.path / name.text;
    // Returns when the failure ends the walk quietly: a walk that only looks, or one that makes
    // folders at a name it may not make; the open that follows reports it as it reports any.
    const auto failed = [&](int error) {
      if (mode == Mode::Fail) throw write_error(dest_, error);
      if (mode == Mode::Make && name.may_make) throw create_error(component, dest_, error);
    };
    // O_DIRECTORY, as a folder on the way is opened: an automounted one is mounted.
    platform::UniqueFd folder(::openat(here.fd.get(), name.text.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder) {
      here = enter(std::move(folder), component);
      continue;
    }
    if (errno == ENOENT && mode == Mode::Make && name.may_make) {
      // Removed again as soon as it was made: the steps bound how often.
      if (name.made) step();
      if (::mkdirat(here.fd.get(), name.text.c_str(), 0700) != 0) {
        if (errno != EEXIST) throw create_error(component, dest_, errno);
        step();
      }
      names.push_front(Name{name.text, true, true});
      continue;
    }
    if (errno != ENOTDIR) {
      failed(errno);
      return std::nullopt;
    }
    // Not a folder: a symlink to judge, or something no path goes through.
    const platform::UniqueFd found(::openat(here.fd.get(), name.text.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!found || ::fstat(found.get(), &info) != 0) {
      failed(errno);
      return std::nullopt;
    }
    if (S_ISDIR(info.st_mode)) {
      // Swapped meanwhile: looked at again.
      step();
      names.push_front(name);
      continue;
    }
    if (!S_ISLNK(info.st_mode)) {
      if (mode == Mode::Make && name.may_make) throw create_error(component, dest_, EEXIST);
      failed(ENOTDIR);
      return std::nullopt;
    }
    struct stat place {};
    if (::fstat(here.fd.get(), &place) != 0) throw write_error(dest_, errno);
    if (others_may_write(place) && info.st_uid != ::geteuid()) {
      throw planted_name_error(dest_, component.string(), info.st_uid);
    }
    const fs::path target = read_link(found);
    if (target.is_absolute()) here = root();
    put_first(target, false);
  }
  return here;
}

fs::path DestinationWalk::read_link(const platform::UniqueFd& link) {
  step();
  char target[PATH_MAX];
  const ssize_t n = ::readlinkat(link.get(), "", target, sizeof target);
  if (n < 0) throw write_error(dest_, errno);
  if (static_cast<size_t>(n) == sizeof target) throw write_error(dest_, ENAMETOOLONG);
  return fs::path(std::string(target, static_cast<size_t>(n)));
}

void DestinationWalk::step() {
  if (--steps_left_ < 0) throw write_error(dest_, ELOOP);
}

}  // namespace zub::store
