// Runs the real zubra3-cli for process-level tests: no shell, the simulated board, a data
// directory and a port of the test's own, and the service it starts stopped at the end.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

extern char** environ;

namespace zub::process_test {

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A loopback port nobody listened on a moment ago.
inline uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// The lines of a text, without their line feeds.
inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The environment that preloads `library` into the command line and the service it starts, and
// `more` besides.
inline std::vector<std::string> preloading(const char* library, const std::vector<std::string>& more = {}) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::vector<std::string> env = {"ZUB_USB_BACKEND=sim", std::string("LD_PRELOAD=") + library,
                                  std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                                      ":verify_asan_link_order=0"};
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

class Cli {
 public:
  // `env`: NAME=VALUE entries the commands get in place of the test's own ZUB variables and
  // of any same-named variable; the simulated board by default. `base`: the data directory's
  // base, in place of a temporary folder of its own (a small disk of the test's).
  explicit Cli(std::vector<std::string> env = {"ZUB_USB_BACKEND=sim"}, std::filesystem::path base = {})
      : env_(std::move(env)), base_path_(base.empty() ? base_.path() : std::move(base)), port_(free_port()) {}
  Cli(const Cli&) = delete;
  Cli& operator=(const Cli&) = delete;
  // Stops the service this data directory may have, killing it when it does not stop.
  ~Cli() {
    const Outcome stop = run({"service", "stop"});
    if (stop.code == 0) return;
    const std::string pid = slurp(data_dir() / "state" / "service.pid");
    if (const int value = std::atoi(pid.c_str()); value > 0) ::kill(value, SIGKILL);
  }

  uint16_t port() const { return port_; }
  std::filesystem::path data_dir() const { return base_path_ / "zubra"; }

  // zubra3-cli --data-dir BASE --port PORT args..., with the environment given, in the
  // working folder given (none: the test's own).
  Outcome run(const std::vector<std::string>& args, const std::filesystem::path& working_folder = {}) const {
    std::vector<std::string> argv_text = {ZUB_CLI_PATH, "--data-dir", base_path_.string(), "--port",
                                          std::to_string(port_)};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text = env_;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const bool replaced = std::any_of(env_.begin(), env_.end(), [&](const std::string& given) {
        return entry.substr(0, entry.find('=') + 1) == std::string_view(given).substr(0, given.find('=') + 1);
      });
      if (!entry.starts_with("ZUB") && !replaced) env_text.emplace_back(entry);
    }
    std::vector<char*> argv, envp;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    const ::zub::test::TempDir io;
    const std::string out_path = (io.path() / "out").string();
    const std::string err_path = (io.path() / "err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!working_folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_folder.c_str());
    pid_t pid = 0;
    Outcome outcome;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
      return outcome;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.out = slurp(out_path);
    outcome.err = slurp(err_path);
    return outcome;
  }

 private:
  std::vector<std::string> env_;
  ::zub::test::TempDir base_;
  std::filesystem::path base_path_;
  uint16_t port_;
};

}  // namespace zub::process_test
