// A loopback listener run by another user, in a child process: whoever connects to it gets
// nothing back, and it counts what each connection brought. Dropping to another user needs root.
#pragma once

#include <sys/types.h>  // pid_t

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zub::test {

// Why a test of another user's process or folder cannot run here (not root), or nullopt.
std::optional<std::string> why_no_other_user();

class ForeignListener {
 public:
  static constexpr uint32_t kNobody = 65534;

  struct Tally {
    int connections = 0;
    size_t bytes = 0;
  };

  // Listens on 127.0.0.1:`port` (0: one the system picks), or with `dual_stack` on [::]:`port`
  // taking IPv4 too, as user and group `uid`. Check listening() before use; error() says what
  // failed.
  explicit ForeignListener(uint16_t port = 0, uint32_t uid = kNobody, bool dual_stack = false);
  // Kills and reaps the child.
  ~ForeignListener();
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  bool listening() const { return port_ != 0; }
  const std::string& error() const { return error_; }
  uint16_t port() const { return port_; }

  // Ends the listener once it has read every connection made so far to its end (their clients
  // must have closed them), and returns what they brought; none when it did not say. Call once.
  std::optional<Tally> finish();

 private:
  pid_t pid_ = -1;
  int report_fd_ = -1;  // the child's lines: "P<port>", "E<errno> <step>", "T<connections> <bytes>"
  int stop_fd_ = -1;    // closed to tell the child to finish
  uint16_t port_ = 0;
  std::string error_;
};

}  // namespace zub::test
