// Detached child processes: start one in a session of its own, watch for its early exit, kill
// it; and the path of the running executable.
#pragma once

#include <sys/types.h>  // pid_t

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zub::platform {

// How a child ended, as waitpid reports it.
struct ExitStatus {
  bool signalled = false;
  int code = 0;  // the exit code, or the signal number when signalled

  // "exit code: 1", "signal: 9 (SIGKILL)".
  std::string describe() const;
};

// A started child. The object does not wait for it or kill it when it goes: a detached service
// outlives the command that started it.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) noexcept : pid_(pid) {}

  pid_t pid() const noexcept { return pid_; }
  // Its status once it has exited (and is reaped), without blocking; nullopt while it runs
  // or when the query fails.
  std::optional<ExitStatus> try_wait();
  // SIGKILL, then reaps it. Failures are ignored (it may be gone already).
  void kill_and_reap() noexcept;

 private:
  pid_t pid_;
  std::optional<ExitStatus> exited_;
};

// Starts `executable` with `arguments` in a new session: standard input and output on
// /dev/null, standard error on `stderr_fd` when one is given (a descriptor above 2; else
// /dev/null), no other
// descriptor of ours, the current environment and folder, default signal handling. Returns
// once exec succeeded. Throws std::system_error with the cause when the child cannot be
// created or exec fails (the failed child is reaped).
ChildProcess spawn_detached(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                            int stderr_fd = -1);

// The running executable's path (/proc/self/exe). Throws std::system_error.
std::filesystem::path current_executable();

}  // namespace zub::platform
