// The service log as the launcher opens it for a service it starts: the service's standard
// error from its first line, and where that service's last line is read back.
#pragma once

#include <sys/types.h>  // off_t

#include <filesystem>
#include <optional>
#include <string>

#include "platform/held_folder.hpp"
#include "platform/unique_fd.hpp"

namespace zub::service {

class StartLog {
 public:
  // The log in the held logs folder, appended to and created 0600 when missing, never through a
  // symlink; holds nothing when it cannot be opened (the service then starts without it).
  static StartLog open(const platform::HeldFolder& logs);

  // For the child's standard error; -1 when nothing is held.
  int fd() const noexcept { return fd_.get(); }

  // The last line the service wrote through this open file, without its "error: " prefix, when
  // it is an error line in UTF-8. The service keeps writing through this very open file (its
  // log step keeps a standard error that appends to the log already), and each append moves the
  // file's offset to its end: the offset is where the service's last line ends, whatever
  // another writer appended after it or put at the log's name since. nullopt when the service
  // wrote nothing through it or its last line is no error line.
  std::optional<std::string> last_error_line() const;
  // Why the log cannot have taken the service's lines, for a service that wrote none through
  // this open file: "cannot write {log}: {system text}" when it could not be opened, or when its
  // file system has no free block left or is read-only; nullopt when it had room, or when lines
  // reached it.
  std::optional<std::string> why_unwritable() const;

 private:
  std::filesystem::path path_;  // for messages
  platform::UniqueFd fd_;
  int open_error_ = 0;
  off_t start_ = 0;  // the log's size at the open: where this service's lines begin
};

}  // namespace zub::service
