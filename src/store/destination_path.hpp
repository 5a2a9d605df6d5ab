// The way to an export's destination, walked one name at a time: a symlink another user could
// have put on it never decides where the export goes, and the exporting process's own
// descriptors under /proc are never taken for a file.
#pragma once

#include <sys/stat.h>   // struct stat
#include <sys/types.h>  // uid_t

#include <filesystem>
#include <optional>
#include <string>

#include "base/core_error.hpp"
#include "platform/unique_fd.hpp"

namespace zub::store {

// Symlinks followed for one destination, as many as the kernel itself follows; also bounds the
// looks again at a name swapped under the walk or the open.
inline constexpr int kMaxDestinationSteps = 40;

// CoreError (Io) "cannot write {dest}: {reason}": the system's text, "it is a folder" for EISDIR.
base::CoreError write_error(const std::filesystem::path& dest, int error);

// CoreError (Io, EACCES) "cannot write {dest}: {who} belongs to uid {owner}; choose another name";
// `who` is "it" for the destination's own name, else the path of the name on the way.
base::CoreError planted_name_error(const std::filesystem::path& dest, const std::string& who, uid_t owner);

// Whether anyone but the exporter may add, rename or remove names in the folder (`folder` its
// fstat): its owner when that is another user (root aside, who may anyway), or its group or
// others by its mode.
bool others_may_write(const struct stat& folder);

// A folder the walk reached: its O_PATH descriptor, and where it is with every symlink on the
// way resolved (absolute, without "." or ".."), which names the names in it in refusals.
struct WalkedFolder {
  platform::UniqueFd fd;
  std::filesystem::path path;
};

// The walk of one destination `dest` (as the requester named it; relative to this process's
// folder). Each name is opened with O_PATH | O_NOFOLLOW and judged in the folder it lies in: a
// folder is entered, a symlink is followed by hand (its target read, a relative one taken from
// the link's folder) only when it is the exporter's or its folder is one no other user may write,
// anything else ends the walk. The kernel follows no link on the way, so its symlink protection
// plays no part. ".." leads to the parent of the folder the walk is in, as the kernel takes it
// (after a link, the parent of where the link led). Not thread-safe; one per destination.
class DestinationWalk {
 public:
  // How the walk meets a failure on the way, a missing folder among them: as an error (Fail);
  // by making a missing folder of the destination's own path 0700, and ending quietly at a link's
  // missing target or any other failure of a name it may not make, for the open to name it
  // (Make); by ending quietly (Look). Refusals are errors in every mode.
  enum class Mode { Fail, Make, Look };

  explicit DestinationWalk(std::filesystem::path dest) : dest_(std::move(dest)) {}

  // The folder of the destination's last name; nullopt when the walk ended quietly (never with
  // Fail). Throws CoreError (Io): planted_name_error naming a symlink another user could have put there;
  // "cannot write {dest}: it names the service's own output, not this command's; give a file"
  // for a folder of this process's descriptors (/proc/self/fd and its other spellings: /dev/fd,
  // /proc/thread-self/fd, /proc/PID/fd and /proc/PID/task/TID/fd of this process, known by what
  // the folder is, not by its name); with Make "cannot create folder {folder} for {dest}:
  // {reason}" ("a file of that name exists", or the system's text) for a folder it could not
  // reach or make; with Fail write_error; write_error ELOOP past kMaxDestinationSteps.
  std::optional<WalkedFolder> folder_of_destination(Mode mode);
  // The folder `folder_part` leads to from `from` (from the root when it is absolute), judged
  // and made as above; `from` is returned when `folder_part` is empty.
  std::optional<WalkedFolder> walk(WalkedFolder from, const std::filesystem::path& folder_part, Mode mode);
  // The target of the symlink opened as `link` (O_PATH | O_NOFOLLOW): the very link that was
  // judged. Counts a step. Throws write_error.
  std::filesystem::path read_link(const platform::UniqueFd& link);
  // Counts one link followed or one look again. Throws write_error ELOOP past
  // kMaxDestinationSteps.
  void step();

 private:
  const std::filesystem::path dest_;
  int steps_left_ = kMaxDestinationSteps;
};

}  // namespace zub::store
