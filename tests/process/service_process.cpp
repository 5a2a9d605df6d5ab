// The service process of the tests, and raw HTTP to it.
#include "process/service_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/data_dir.hpp"
#include "platform/file_lock.hpp"
#include "service/launcher.hpp"
#include "support/scoped_env.hpp"

// Passed to posix_spawn below so the child starts with the variables that ServiceEnv has just set
// in this process.
extern char** environ;

namespace zub::test {

namespace {

int loopback_socket(uint16_t port, bool listen_too) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || (listen_too && ::listen(fd, 8) != 0)) {
    ::close(fd);
    throw std::runtime_error("bind");
  }
  return fd;
}

// Reads back the port the kernel assigned and returns it in host order; the getsockname result is
// not checked.
uint16_t bound_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

}  // namespace

// The socket is closed before returning, so the port is free again and another process may take it
// before the caller binds it.
uint16_t free_port() {
  const int fd = loopback_socket(0, false);
  const uint16_t port = bound_port(fd);
  ::close(fd);
  return port;
}

// fd_ is declared before port_, so it is initialized first and port_ can read from it.
PortHolder::PortHolder() : fd_(loopback_socket(0, true)), port_(bound_port(fd_)) {}
PortHolder::~PortHolder() { ::close(fd_); }

// When connect fails, or the bytes hold no blank line ending the head, the reply stays default:
// status 0, an empty head and body, and a null json.
HttpReply http(uint16_t port, const std::string& method, const std::string& target, const Headers& headers,
               const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  HttpReply reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return reply;
  }
  // Connection: close makes the service end the connection after replying, and that end is what
  // stops the recv loop below.
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  request += "\r\n" + body;
  // send may write only part of the request, so it loops; an error or zero stops sending without
  // any report.
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string bytes;
  char chunk[16384];
  // Reads until the peer closes (recv returns 0) or an error occurs.
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) bytes.append(chunk, static_cast<size_t>(n));
  ::close(fd);
  const size_t head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string::npos) return reply;
  reply.head = bytes.substr(0, head_end);
  reply.body = bytes.substr(head_end + 4);
  // In "HTTP/1.1 200 OK" the three characters from index 9 are "200"; a head shorter than 12
  // characters leaves status at 0.
  if (reply.head.size() >= 12) reply.status = std::stoi(reply.head.substr(9, 3));
  // With exceptions off, a body that is not JSON yields a discarded value instead of a throw.
  reply.json = nlohmann::json::parse(reply.body, nullptr, false);
  return reply;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool lock_held(const std::filesystem::path& data_dir) {
  return platform::FileLock::held_elsewhere(platform::lock_path(data_dir));
}

std::string wait_for_line(const std::filesystem::path& path, const std::function<bool(const std::string&)>& wanted) {
  std::string line;
  const bool came = poll_until(
      [&] {
        const std::string text = read_text(path);
        // The whole file is reread on each poll. It counts only once it ends in a line feed, so a
        // half-written file is not taken: "4242\n" gives "4242".
        line = text.substr(0, text.empty() ? 0 : text.size() - 1);
        return text.ends_with('\n') && wanted(line);
      },
      std::chrono::seconds(10));
  return came ? line : std::string();
}

namespace {

// The variables of a service started from this test: the simulated board, the data
// directory under `base`, the port, and the test's own; put back when it goes.
class ServiceEnv {
 public:
  ServiceEnv(const std::filesystem::path& base, uint16_t port, const Env& env)
      : backend_("ZUB_USB_BACKEND", "sim"),
        data_("ZUB_DATA_DIR", base.string()),
        port_("ZUB_SERVICE_PORT", std::to_string(port)) {
    for (const auto& [name, value] : env) extra_.push_back(std::make_unique<ScopedEnv>(name.c_str(), value));
  }

 private:
  ScopedEnv backend_;
  ScopedEnv data_;
  ScopedEnv port_;
  std::vector<std::unique_ptr<ScopedEnv>> extra_;
};

// A normal exit gives its code; a signal gives 128 plus its number, so SIGKILL (9) gives 137.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Reaps `pid` once it has ended, looking for up to `limit`; -1 when it cannot be waited for.
std::optional<int> reap_within(pid_t pid, std::chrono::milliseconds limit, bool& reaped) {
  std::optional<int> code;
  poll_until(
      [&] {
        int status = 0;
        // WNOHANG keeps each poll from blocking; a result of 0 means the child still runs.
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) code = exit_code(status);
        // Any error other than EINTR, such as ECHILD for a pid already reaped, ends the wait with
        // -1.
        if (got < 0 && errno != EINTR) code = -1;
        return code.has_value();
      },
      limit);
  // Once set, reaped stays true, so the destructor never signals a pid that was already waited
  // for.
  reaped = reaped || code.has_value();
  return code;
}

// A pid of -1 means nothing was started. After SIGKILL the blocking waitpid reaps the child.
void kill_unless_reaped(pid_t pid, bool reaped) {
  if (reaped || pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

ServiceProcess::ServiceProcess(std::optional<uint16_t> port, const Env& env) : data_dir_(root_.path() / "zubra") {
  {
    // The argument of value_or is evaluated even when a port is given. The scope ends before the
    // pid wait below, so the variables are put back as soon as ensure_service returns.
    const ServiceEnv scoped(root_.path(), port.value_or(free_port()), env);
    endpoint_ = service::ensure_service(data_dir_, std::filesystem::path(ZUB_CLI_PATH));
  }
  // The service answers once its port file is out; the pid file follows it, and another
  // process gives nothing to wait on but the file itself.
  const std::string pid = wait_for_line(platform::pid_path(data_dir_));
  if (pid.empty()) throw std::runtime_error("the service wrote no pid file");
  // stol throws if the line is not a number.
  pid_ = static_cast<pid_t>(std::stol(pid));
}

ServiceProcess::~ServiceProcess() { kill_unless_reaped(pid_, reaped_); }

std::string ServiceProcess::log() const { return read_text(platform::log_path(data_dir_)); }

HttpReply ServiceProcess::call(const std::string& method, const std::string& target, const std::string& body) const {
  return http(port(), method, target, {{"Authorization", "Bearer " + token()}}, body);
}

int ServiceProcess::wait_exit() {
  int status = 0;
  const pid_t got = ::waitpid(pid_, &status, 0);
  // This is set even when waitpid failed, so the destructor sends no SIGKILL afterwards.
  reaped_ = true;
  if (got != pid_) return -1;
  return exit_code(status);
}

std::optional<int> ServiceProcess::wait_exit_for(std::chrono::milliseconds limit) {
  return reap_within(pid_, limit, reaped_);
}

ServiceChild::ServiceChild(const std::filesystem::path& base, uint16_t port, const std::filesystem::path& stderr_path,
                           const Env& env) {
  // The variables are set only while spawning; the child gets them through environ.
  const ServiceEnv scoped(base, port, env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input and output go to /dev/null. Standard error goes to stderr_path, which is
  // created with mode 0600 or truncated.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string exe = ZUB_CLI_PATH;
  std::string flag = "--service";
  // posix_spawn takes non-const char pointers, hence the local strings.
  char* argv[] = {exe.data(), flag.data(), nullptr};
  const int spawned = ::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns an error number rather than setting errno.
  if (spawned != 0) throw std::runtime_error("cannot start " + exe);
}

ServiceChild::~ServiceChild() { kill_unless_reaped(pid_, reaped_); }

std::optional<int> ServiceChild::wait_exit_for(std::chrono::milliseconds limit) {
  return reap_within(pid_, limit, reaped_);
}

}  // namespace zub::test
