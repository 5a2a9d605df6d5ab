// Test support for the service process: a real zubra3-cli --service on the simulated board in a
// temporary data directory, started through the launcher and always stopped; raw HTTP to it.
#pragma once

#include <sys/types.h>  // pid_t

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/endpoint.hpp"
#include "support/poll_until.hpp"
#include "support/temp_dir.hpp"

namespace zub::test {

// A port nobody listened on a moment ago.
uint16_t free_port();

// A listener on 127.0.0.1 that holds a port busy for as long as it lives.
class PortHolder {
 public:
  PortHolder();
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

struct HttpReply {
  int status = 0;
  std::string head;
  std::string body;
  nlohmann::json json;  // discarded (is_discarded()) when the body is not JSON
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request to 127.0.0.1:port (Host, Connection: close and Content-Length added), the reply
// read until the service closes.
HttpReply http(uint16_t port, const std::string& method, const std::string& target, const Headers& headers = {},
               const std::string& body = {});

std::string read_text(const std::filesystem::path& path);

// Whether another process holds the service lock of `data_dir`.
bool lock_held(const std::filesystem::path& data_dir);

using Env = std::vector<std::pair<std::string, std::string>>;

// The one line of a file written whole (without its line feed) once it is there and `wanted`
// takes it, looking for up to 10 s; empty when it never came.
std::string wait_for_line(
    const std::filesystem::path& path,
    const std::function<bool(const std::string&)>& wanted = [](const std::string&) { return true; });

// One service process on its own data directory.
class ServiceProcess {
 public:
  // Starts zubra3-cli --service through the launcher with ZUB_USB_BACKEND=sim, ZUB_DATA_DIR
  // and ZUB_SERVICE_PORT=`port` (a free one when none), and the variables of `env`, and waits
  // until it answers.
  explicit ServiceProcess(std::optional<uint16_t> port = std::nullopt, const Env& env = {});
  // SIGKILL when a test left it running.
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const service::ServiceEndpoint& endpoint() const { return endpoint_; }
  uint16_t port() const { return endpoint_.addr.port(); }
  const std::string& token() const { return endpoint_.token; }
  pid_t pid() const { return pid_; }
  std::string log() const;

  // A request with the token as a bearer header.
  HttpReply call(const std::string& method, const std::string& target, const std::string& body = {}) const;

  // Waits for the process to end (it must be stopping) and returns its exit status.
  int wait_exit();
  // As wait_exit, but for at most `limit`; none when it still runs then.
  std::optional<int> wait_exit_for(std::chrono::milliseconds limit);

 private:
  TempDir root_;
  std::filesystem::path data_dir_;
  service::ServiceEndpoint endpoint_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// A zubra3-cli --service started straight, not through the launcher, with ZUB_USB_BACKEND=sim,
// ZUB_DATA_DIR=`base`, ZUB_SERVICE_PORT=`port` and the variables of `env`: its standard error
// goes to `stderr_path`, its other streams to /dev/null. Returns once it runs; does not wait
// until it answers.
class ServiceChild {
 public:
  ServiceChild(const std::filesystem::path& base, uint16_t port, const std::filesystem::path& stderr_path,
               const Env& env = {});
  // SIGKILL when a test left it running.
  ~ServiceChild();
  ServiceChild(const ServiceChild&) = delete;
  ServiceChild& operator=(const ServiceChild&) = delete;

  pid_t pid() const { return pid_; }
  // Its exit code (128 + the signal when one ended it) once it ended within `limit`; none when
  // it still runs then.
  std::optional<int> wait_exit_for(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace zub::test
