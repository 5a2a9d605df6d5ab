// Service management, the dashboard address and the device list.
#include "cli/commands_service.hpp"

#include <fcntl.h>     // O_RDONLY, O_NOFOLLOW
#include <sys/stat.h>  // fstat
#include <unistd.h>    // access, pread

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "base/core_error.hpp"
#include "base/utf8.hpp"
#include "cli/json_print.hpp"
#include "cli/output.hpp"
#include "cli/render_devices.hpp"
#include "platform/data_dir.hpp"
#include "platform/held_folder.hpp"
#include "platform/unique_fd.hpp"
#include "platform/process.hpp"
#include "service/launcher.hpp"

namespace zub::cli {

namespace {

using base::CoreError;
using base::ErrorKind;
using nlohmann::json;

class LauncherControl final : public ServiceControl {
 public:
  LauncherControl(std::filesystem::path data_dir, std::optional<std::filesystem::path> executable)
      : data_dir_(std::move(data_dir)), executable_(std::move(executable)) {}

  service::ServiceEndpoint ensure() override { return service::ensure_service(data_dir_, executable_); }
  void stop() override { service::stop_service(data_dir_); }
  json status() override { return service::service_status(data_dir_); }
  std::unique_ptr<ServiceApi> api(const service::ServiceEndpoint& endpoint) override {
    return std::make_unique<EndpointApi>(endpoint);
  }
  void open_address(const std::string& address) override { open_in_browser(address); }

 private:
  std::filesystem::path data_dir_;
  std::optional<std::filesystem::path> executable_;
};

// xdg-open on the search path, looked up here because the process helper takes a full path.
std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest = path;
  while (true) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      std::filesystem::path candidate = std::filesystem::path(dir) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

CoreError log_error(const std::filesystem::path& path, std::string_view cause) {
  return CoreError(ErrorKind::NotFound, fmt::format("cannot read {}: {}", path.string(), cause));
}

// How much of the log's end `service logs` reads at most: a log is never rotated and may be
// far larger than the memory it is worth.
constexpr size_t kLogTailBytes = 4 * 1024 * 1024;
constexpr size_t kLogBlockBytes = 64 * 1024;

// The log in the judged logs folder, opened without following a symlink and without waiting
// for a writer on whatever was put at its name.
platform::UniqueFd open_log(const std::filesystem::path& data_dir, const std::filesystem::path& path) {
  platform::HeldFolder logs;
  try {
    logs = platform::HeldFolder::open(data_dir / platform::kLogsFolderName);
  } catch (const CoreError& error) {
    if (error.kind() != ErrorKind::Io) throw;
    throw log_error(path, error.message());
  }
  platform::UniqueFd fd = logs.open_file(platform::kLogFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!fd) throw log_error(path, errno == ELOOP ? "it is a symlink" : std::system_category().message(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw log_error(path, std::system_category().message(errno));
  if (!S_ISREG(info.st_mode)) throw log_error(path, "it is not a regular file");
  return fd;
}

// The end of the log that holds its last `lines` lines, read backwards a block at a time and
// at most kLogTailBytes of it; a line cut by where the reading began is left out.
std::string read_log_tail(const std::filesystem::path& data_dir, uint64_t lines) {
  const std::filesystem::path path = platform::log_path(data_dir);
  const platform::UniqueFd fd = open_log(data_dir, path);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw log_error(path, std::system_category().message(errno));
  const off_t size = info.st_size;
  off_t begin = size;
  std::string tail;
  uint64_t line_feeds = 0;
  // One line feed more than lines wanted: the one before the first line kept.
  while (begin > 0 && lines > 0 && tail.size() < kLogTailBytes && line_feeds <= lines) {
    const size_t block = static_cast<size_t>(std::min<off_t>(begin, kLogBlockBytes));
    std::string chunk(block, '\0');
    const ssize_t got = ::pread(fd.get(), chunk.data(), block, begin - static_cast<off_t>(block));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw log_error(path, std::system_category().message(errno));
    }
    if (got == 0) break;  // shortened meanwhile
    begin -= static_cast<off_t>(block);
    chunk.resize(static_cast<size_t>(got));
    line_feeds += static_cast<uint64_t>(std::count(chunk.begin(), chunk.end(), '\n'));
    tail.insert(0, chunk);
  }
  if (begin > 0) {
    const size_t first_whole = tail.find('\n');
    tail.erase(0, first_whole == std::string::npos ? tail.size() : first_whole + 1);
  }
  if (!base::is_valid_utf8(tail)) throw log_error(path, "stream did not contain valid UTF-8");
  return tail;
}

// A log line for a terminal: control characters but the tab written as \u{hex}, so a line
// cannot move the cursor or recolour what follows.
std::string escaped_line(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (size_t at = 0; at < line.size(); ++at) {
    const auto byte = static_cast<unsigned char>(line[at]);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", byte);
    } else if (byte == 0xc2 && at + 1 < line.size() && static_cast<unsigned char>(line[at + 1]) < 0xa0) {
      // U+0080..U+009F, valid UTF-8 here: the C1 controls.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(line[++at]));
    } else {
      out += line[at];
    }
  }
  return out;
}

void print_object(bool as_json, std::ostream& out, const json& value, const std::string& line) {
  if (as_json) {
    print_json(out, value);
  } else {
    out << line << '\n';
  }
}

}  // namespace

std::unique_ptr<ServiceControl> launcher_control(std::filesystem::path data_dir,
                                                 std::optional<std::filesystem::path> executable) {
  return std::make_unique<LauncherControl>(std::move(data_dir), std::move(executable));
}

std::string dashboard_address(uint16_t port) { return fmt::format("http://127.0.0.1:{}/", port); }

bool open_in_browser(const std::string& address) {
  const std::optional<std::filesystem::path> opener = find_on_path("xdg-open");
  if (!opener) return false;
  try {
    // Detached in its own session and never waited for: the browser outlives this command.
    platform::spawn_detached(*opener, {address});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string service_status_line(const json& status) {
  const json* running = find_member(status, "running");
  if (running == nullptr || !running->is_boolean() || !running->get<bool>()) {
    // A service that holds the lock runs, whatever keeps this command line from it.
    const json* locked = find_member(status, "locked");
    if (locked == nullptr || *locked != true) return "service not running";
    const json* error = find_member(status, "error");
    return fmt::format("a service holds this data directory's lock but cannot be reached: {}",
                       error != nullptr && error->is_string() ? error->get<std::string>() : "no reason given");
  }
  const json* health = find_member(status, "health");
  const json empty = json::object();
  const json& reply = health != nullptr ? *health : empty;
  return fmt::format("service running on 127.0.0.1:{}{}uptime {}s{}pid {}", count_field(status, "port"), kSeparator,
                     format_real1(real_field(reply, "uptime_s")), kSeparator, count_field(reply, "pid"));
}

std::vector<std::string_view> last_lines(std::string_view text, uint64_t count) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
  return lines;
}

void service_command(ServiceControl& control, const cmd::Service& args, const std::filesystem::path& data_dir,
                     bool as_json, std::ostream& out) {
  std::visit(
      [&](const auto& sub) {
        using Sub = std::decay_t<decltype(sub)>;
        if constexpr (std::is_same_v<Sub, ServiceStart>) {
          const service::ServiceEndpoint endpoint = control.ensure();
          const json health = get_json(*control.api(endpoint), "/api/health", service::kHealthLimit);
          const uint16_t port = endpoint.addr.port();
          print_object(as_json, out, json{{"health", health}, {"port", port}, {"running", true}},
                       fmt::format("service running on 127.0.0.1:{} (pid {})", port, count_field(health, "pid")));
        } else if constexpr (std::is_same_v<Sub, ServiceStop>) {
          control.stop();
          print_object(as_json, out, json{{"running", false}}, "service stopped");
        } else if constexpr (std::is_same_v<Sub, ServiceRestart>) {
          control.stop();
          const uint16_t port = control.ensure().addr.port();
          print_object(as_json, out, json{{"port", port}, {"running", true}},
                       fmt::format("service restarted on 127.0.0.1:{}", port));
        } else if constexpr (std::is_same_v<Sub, ServiceStatus>) {
          const json status = control.status();
          if (const json* unknown = find_member(status, "unknown"); unknown != nullptr && *unknown == true) {
            const json* why = find_member(status, "error");
            throw CoreError(ErrorKind::Busy, fmt::format("cannot tell whether a service runs: {}",
                                                         why != nullptr && why->is_string() ? why->get<std::string>()
                                                                                            : "no reason given"));
          }
          print_object(as_json, out, status, service_status_line(status));
        } else {
          // Read locally, raw lines whatever --json says: the service may be the thing that failed.
          const std::string text = read_log_tail(data_dir, sub.lines);
          for (std::string_view line : last_lines(text, sub.lines)) out << escaped_line(line) << '\n';
        }
      },
      args.command);
}

void web_command(ServiceControl& control, const cmd::Web& args, std::ostream& out) {
  const std::string address = dashboard_address(control.ensure().addr.port());
  out << address << '\n';
  out.flush();
  if (!args.args.no_open) control.open_address(address);
}

void list_command(ServiceApi& api, bool as_json, std::ostream& out) {
  const json reply = get_json(api, "/api/devices", service::kReadLimit);
  if (as_json) {
    print_json(out, reply);
  } else {
    print_device_list(out, reply);
  }
}

}  // namespace zub::cli
