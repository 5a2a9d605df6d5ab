// A stand-in for the service role in launcher tests: holds the service lock and its cache
// folder's (when that folder can be made), publishes port, token and pid in the data directory
// (ZUB_DATA_DIR), answers GET /api/health and POST /api/service/stop with the token, takes
// SIGINT and SIGTERM for a stop too, and ends after a stop. It never takes a removed lock file
// again. ZUB_FAKE_SERVICE_MODE changes it: "exit:N" exits with N at once (an error line on its
// standard error first unless N is 0), "exit-moved:N" does so and then moves the logs folder
// away and puts a copy of the log with another error line at its name, as another user who may
// rename entries beside it could, "exit-followed:N" does so and then appends another start's error
// line to the log through a file of its own, "abort" dies of SIGABRT, "hang" writes its pid and
// never listens (the signals end it as they would any program), "stubborn" ignores stops,
// "linger" stops answering and removes its state files on a stop but never ends, as a service
// whose engine does not finish.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>  // ppoll
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/data_dir.hpp"
#include "platform/file_lock.hpp"
#include "platform/random.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zub;

volatile sig_atomic_t g_stop_signalled = 0;

void on_stop_signal(int) { g_stop_signalled = 1; }

// SIGINT and SIGTERM stay blocked except inside ppoll, so one that comes between two waits is
// seen at the next instead of lost. Returns the mask to wait with.
sigset_t take_stop_signals(bool ignore) {
  struct sigaction action {};
  action.sa_handler = ignore ? SIG_IGN : on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigset_t stops;
  sigemptyset(&stops);
  for (const int number : {SIGINT, SIGTERM}) {
    ::sigaction(number, &action, nullptr);
    sigaddset(&stops, number);
  }
  sigset_t waiting;
  ::sigprocmask(SIG_BLOCK, &stops, &waiting);
  return waiting;
}

std::string mode() {
  const char* value = std::getenv("ZUB_FAKE_SERVICE_MODE");
  return value ? value : "";
}

// One request: the head and as much body as Content-Length names (small bodies only).
std::string read_request(int fd) {
  std::string data;
  char buffer[4096];
  while (data.size() < 65536) {
    const size_t head_end = data.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      size_t length = 0;
      const size_t at = data.find("Content-Length: ");
      if (at != std::string::npos && at < head_end) length = std::strtoul(data.c_str() + at + 16, nullptr, 10);
      if (data.size() >= head_end + 4 + length) return data;
    }
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return data;
    data.append(buffer, static_cast<size_t>(got));
  }
  return data;
}

void reply(int fd, int status, std::string_view body) {
  const std::string text = fmt::format(
      "HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
      body.size(), body);
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

}  // namespace

// What another writer of the log does after this stand-in wrote its error line.
void after_the_error_line(const std::string& how, const fs::path& data_dir) {
  const fs::path logs = data_dir / platform::kLogsFolderName;
  std::error_code ignored;
  if (how.starts_with("exit-moved:")) {
    // The log put in its place starts as the real one did, so only its last line differs.
    fs::rename(logs, data_dir / "logs-moved", ignored);
    fs::create_directory(logs, ignored);
    fs::copy_file(data_dir / "logs-moved" / platform::kLogFileName, logs / platform::kLogFileName, ignored);
  }
  if (how.starts_with("exit-moved:") || how.starts_with("exit-followed:")) {
    std::FILE* other = std::fopen((logs / platform::kLogFileName).c_str(), "a");
    if (other == nullptr) return;
    std::fputs("error: config error: another start's line\n", other);
    std::fclose(other);
  }
}

int main(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[1]) != "--service") return 64;
  const std::string how = mode();
  if (how.starts_with("exit")) {
    // As the service says why it could not start, on the standard error the launcher gave it.
    const int code = std::atoi(how.c_str() + how.find(':') + 1);
    if (code != 0) std::fprintf(stderr, "starting\nerror: config error: stand-in exits with %d\n", code);
    after_the_error_line(how, platform::resolve_data_dir());
    return code;
  }
  if (how == "abort") {
    ::signal(SIGABRT, SIG_DFL);
    ::raise(SIGABRT);
  }
  const fs::path data_dir = platform::resolve_data_dir();
  platform::FileLock lock(platform::lock_path(data_dir));
  if (!lock.try_lock()) return 75;
  std::optional<platform::FileLock> cache_lock;
  try {
    const fs::path cache = platform::cache_dir(platform::EngineOptions{data_dir});
    fs::create_directories(cache);
    cache_lock.emplace(cache / "cache.lock");
    if (!cache_lock->try_lock()) return 75;
  } catch (const std::exception&) {
    cache_lock.reset();  // no cache folder: the lock file alone
  }
  platform::write_state_file(platform::pid_path(data_dir), std::to_string(::getpid()));
  if (how == "hang") {
    for (;;) ::pause();
  }

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0) {
    return 70;
  }
  const sigset_t waiting = take_stop_signals(how == "stubborn");
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  // As the service does: the old endpoint goes before the new token comes, so that no reader
  // pairs a new token with the old port.
  std::error_code ignored;
  fs::remove(platform::port_path(data_dir), ignored);
  fs::remove(platform::token_path(data_dir), ignored);
  const std::string token = platform::random_hex(32);
  platform::write_state_file(platform::token_path(data_dir), token);
  platform::write_state_file(platform::port_path(data_dir), std::to_string(ntohs(address.sin_port)));

  while (g_stop_signalled == 0) {
    pollfd ready{listener, POLLIN, 0};
    if (::ppoll(&ready, 1, nullptr, &waiting) != 1) continue;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const std::string request = read_request(fd);
    const bool authorized = request.find("\r\nAuthorization: Bearer " + token + "\r\n") != std::string::npos;
    bool stop = false;
    if (!authorized) {
      reply(fd, 401, R"({"code":"unauthorized","error":"missing or invalid service token","ok":false})");
    } else if (request.starts_with("GET /api/health ")) {
      reply(fd, 200, fmt::format(R"({{"ok":true,"pid":{},"status":"ok"}})", ::getpid()));
    } else if (request.starts_with("POST /api/service/stop ") && request.ends_with("\r\n\r\n{}")) {
      reply(fd, 200, R"({"ok":true,"stopping":true})");
      stop = how != "stubborn";
    } else {
      reply(fd, 404, R"({"code":"not_found","error":"no such route","ok":false})");
    }
    ::close(fd);
    if (stop) break;
  }
  // The files go before the listener, so a launcher that sees no answer any more finds them gone.
  fs::remove(platform::port_path(data_dir), ignored);
  fs::remove(platform::token_path(data_dir), ignored);
  fs::remove(platform::pid_path(data_dir), ignored);
  ::close(listener);
  if (how == "linger") {
    for (;;) ::pause();
  }
  return 0;
}
