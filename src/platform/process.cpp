// fork + setsid + exec with the exec failure carried back through a close-on-exec pipe.
#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <string.h>        // sigabbrev_np
#include <sys/resource.h>  // getrlimit
#include <sys/syscall.h>   // SYS_close_range
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace zub::platform {

namespace {

[[noreturn]] void throw_errno(int error, const char* what) { throw std::system_error(error, std::system_category(), what); }

// Marks every descriptor from 3 up close-on-exec; the error pipe then stays usable until exec.
// Async-signal-safe: runs in the child after fork.
void mark_inherited_cloexec() noexcept {
#ifdef SYS_close_range
  constexpr unsigned kCloexecFlag = 1u << 2;  // CLOSE_RANGE_CLOEXEC
  if (::syscall(SYS_close_range, 3u, ~0u, kCloexecFlag) == 0) return;
#endif
  rlimit limit{};
  int top = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 65536) {
    top = static_cast<int>(limit.rlim_cur);
  }
  for (int fd = 3; fd < top; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

[[noreturn]] void run_child(int null_fd, int stderr_fd, int error_fd, const char* path, char* const argv[]) noexcept {
  int error = 0;
  sigset_t all;
  sigemptyset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
  }
  if (::setsid() < 0) error = errno;
  for (int fd = 0; fd < 3 && error == 0; ++fd) {
    const int source = fd == STDERR_FILENO && stderr_fd >= 0 ? stderr_fd : null_fd;
    if (::dup2(source, fd) < 0) error = errno;
  }
  if (error == 0) {
    mark_inherited_cloexec();
    ::execv(path, argv);
    error = errno;
  }
  while (::write(error_fd, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

}  // namespace

std::string ExitStatus::describe() const {
  if (!signalled) return fmt::format("exit code: {}", code);
  const char* name = ::sigabbrev_np(code);
  if (name == nullptr) return fmt::format("signal: {}", code);
  return fmt::format("signal: {} (SIG{})", code, name);
}

std::optional<ExitStatus> ChildProcess::try_wait() {
  if (exited_) return exited_;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got != pid_) return std::nullopt;
  if (WIFEXITED(status)) exited_ = ExitStatus{false, WEXITSTATUS(status)};
  else if (WIFSIGNALED(status)) exited_ = ExitStatus{true, WTERMSIG(status)};
  return exited_;
}

void ChildProcess::kill_and_reap() noexcept {
  if (exited_) return;
  if (::kill(pid_, SIGKILL) != 0) return;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exited_ = ExitStatus{true, SIGKILL};
}

ChildProcess spawn_detached(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                            int stderr_fd) {
  // Everything the child needs is made before fork: after it only async-signal-safe calls run.
  const std::string path = executable.string();
  std::vector<std::string> owned;
  owned.reserve(arguments.size() + 1);
  owned.push_back(path);
  owned.insert(owned.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : owned) argv.push_back(argument.data());
  argv.push_back(nullptr);

  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) throw_errno(errno, "open /dev/null");
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(null_fd);
    throw_errno(error, "pipe");
  }
  const pid_t pid = ::fork();
  if (pid == 0) run_child(null_fd, stderr_fd, pipe_fds[1], path.c_str(), argv.data());
  const int fork_error = errno;
  ::close(null_fd);
  ::close(pipe_fds[1]);
  if (pid < 0) {
    ::close(pipe_fds[0]);
    throw_errno(fork_error, "fork");
  }

  // End of file means exec closed the pipe: the program runs.
  int child_error = 0;
  ssize_t got;
  do {
    got = ::read(pipe_fds[0], &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  ::close(pipe_fds[0]);
  if (got == 0) return ChildProcess(pid);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  throw_errno(got == static_cast<ssize_t>(sizeof child_error) ? child_error : EIO, "exec");
}

std::filesystem::path current_executable() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw std::system_error(error);
  return path;
}

}  // namespace zub::platform
