// The foreign listener's child: it drops to the other user, listens, and reads each connection
// to its end without answering. Between fork and exit the child makes system calls only.
#include "support/foreign_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>  // setgroups
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zub::test {

namespace {

// A connection's client closes it within this, or the child stops reading it.
constexpr int kConnectionReadMs = 10'000;
// The parent waits this long for each line of the child.
constexpr int kReportWaitMs = 10'000;

// Writes "<tag><a> <b>\n" without the allocator, which a forked child of a threaded process
// must not use.
void report(int fd, char tag, unsigned long a, unsigned long b) {
  char line[64];
  const int length = std::snprintf(line, sizeof line, "%c%lu %lu\n", tag, a, b);
  if (length > 0) (void)!::write(fd, line, static_cast<size_t>(length));
}

// The bytes one accepted connection brings until its client closes it.
size_t read_to_end(int fd) {
  size_t bytes = 0;
  char buffer[4096];
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, kConnectionReadMs) <= 0) break;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    bytes += static_cast<size_t>(got);
  }
  ::close(fd);
  return bytes;
}

// The listening socket on loopback, or on [::] taking IPv4 as well; -1 with errno set.
int listen_on(uint16_t port, bool dual_stack, uint16_t& bound) {
  sockaddr_storage storage{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
  if (dual_stack) {
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_any;
    v6.sin6_port = htons(port);
  } else {
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4.sin_port = htons(port);
  }
  socklen_t length = dual_stack ? sizeof v6 : sizeof v4;
  const int listener = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  const int off = 0;
  if (listener < 0 || ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      (dual_stack && ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return -1;
  }
  bound = ntohs(dual_stack ? v6.sin6_port : v4.sin_port);
  return listener;
}

[[noreturn]] void run_child(uint16_t port, uint32_t uid, bool dual_stack, int report_fd, int stop_fd) {
  if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
    report(report_fd, 'E', static_cast<unsigned long>(errno), 0);
    ::_exit(1);
  }
  uint16_t bound = 0;
  const int listener = listen_on(port, dual_stack, bound);
  if (listener < 0) {
    report(report_fd, 'E', static_cast<unsigned long>(errno), 1);
    ::_exit(1);
  }
  report(report_fd, 'P', bound, 0);
  unsigned long connections = 0;
  unsigned long bytes = 0;
  for (;;) {
    pollfd entries[2] = {{listener, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(entries, 2, -1) < 0 && errno != EINTR) break;
    if ((entries[0].revents & POLLIN) != 0) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        ++connections;
        bytes += read_to_end(fd);
      }
      continue;  // the queue first, so that finishing finds every connection read
    }
    if (entries[1].revents != 0) break;
  }
  report(report_fd, 'T', connections, bytes);
  ::_exit(0);
}

// One line of the child, or empty when none came in time.
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, kReportWaitMs) <= 0 || ::read(fd, &c, 1) != 1) return {};
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

std::optional<std::string> why_no_other_user() {
  if (::geteuid() == 0) return std::nullopt;
  return "needs root to act as another user";
}

ForeignListener::ForeignListener(uint16_t port, uint32_t uid, bool dual_stack) {
  int report_pipe[2];
  int stop_pipe[2];
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) {
    error_ = std::strerror(errno);
    return;
  }
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) {
    error_ = std::strerror(errno);
    ::close(report_pipe[0]);
    ::close(report_pipe[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(report_pipe[0]);
    ::close(stop_pipe[1]);
    run_child(port, uid, dual_stack, report_pipe[1], stop_pipe[0]);
  }
  ::close(report_pipe[1]);
  ::close(stop_pipe[0]);
  report_fd_ = report_pipe[0];
  stop_fd_ = stop_pipe[1];
  if (pid_ < 0) {
    error_ = std::strerror(errno);
    return;
  }
  const std::string line = read_line(report_fd_);
  if (line.starts_with('P')) {
    port_ = static_cast<uint16_t>(std::stoul(line.substr(1)));
  } else if (line.starts_with('E')) {
    const int code = std::stoi(line.substr(1));
    error_ = std::string(line.ends_with(" 0") ? "drop to the other user: " : "listen: ") + std::strerror(code);
  } else {
    error_ = "the listener did not report";
  }
}

std::optional<ForeignListener::Tally> ForeignListener::finish() {
  if (stop_fd_ >= 0) {
    ::close(stop_fd_);
    stop_fd_ = -1;
  }
  const std::string line = read_line(report_fd_);
  unsigned long connections = 0;
  unsigned long bytes = 0;
  if (std::sscanf(line.c_str(), "T%lu %lu", &connections, &bytes) != 2) return std::nullopt;
  return Tally{static_cast<int>(connections), bytes};
}

ForeignListener::~ForeignListener() {
  if (stop_fd_ >= 0) ::close(stop_fd_);
  if (report_fd_ >= 0) ::close(report_fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

}  // namespace zub::test
