// Reading the service's port, token and pid state files.
#include "service/endpoint.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "platform/data_dir.hpp"
#include "platform/state_file.hpp"

namespace zub::service {

namespace {

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  std::optional<std::string> text = platform::read_state_file(path);
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  return text;
}

// The token goes into a request header as it is: only the form the service writes passes.
bool is_service_token(std::string_view text) noexcept {
  if (text.size() != kTokenHexDigits) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::optional<uint16_t> parse_port_text(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

std::optional<ServiceEndpoint> read_endpoint(const std::filesystem::path& data_dir) {
  try {
    // The token file is not looked at when the port file cannot be read.
    const auto port_text = read_utf8_file(platform::port_path(data_dir));
    if (!port_text) return std::nullopt;
    const auto token_text = read_utf8_file(platform::token_path(data_dir));
    if (!token_text) return std::nullopt;
    const auto port = parse_port_text(base::trim_unicode_space(*port_text));
    if (!port) return std::nullopt;
    const std::string_view token = base::trim_unicode_space(*token_text);
    if (!is_service_token(token)) return std::nullopt;
    return ServiceEndpoint{SocketAddress::loopback(*port), std::string(token), platform::log_path(data_dir)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

// Why the state file at `path` cannot be read as one, or none when it can.
std::optional<std::string> unreadable_because(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT ? "is missing" : "cannot be read";
  if (S_ISLNK(info.st_mode)) return "is a symlink";
  if (!S_ISREG(info.st_mode)) return "is not a regular file";
  if (info.st_size < 0 || static_cast<size_t>(info.st_size) > platform::kMaxStateFileBytes) {
    return fmt::format("is larger than {} bytes", platform::kMaxStateFileBytes);
  }
  const std::optional<std::string> text = platform::read_state_file(path);
  if (!text) return "cannot be read";
  if (!base::is_valid_utf8(*text)) return "is not UTF-8 text";
  return std::nullopt;
}

}  // namespace

std::optional<StateFileProblem> endpoint_problem(const std::filesystem::path& data_dir) {
  const std::filesystem::path port_file = platform::port_path(data_dir);
  if (auto why = unreadable_because(port_file)) return StateFileProblem{port_file, std::move(*why)};
  const std::filesystem::path token_file = platform::token_path(data_dir);
  if (auto why = unreadable_because(token_file)) return StateFileProblem{token_file, std::move(*why)};
  const std::optional<std::string> port_text = read_utf8_file(port_file);
  if (port_text && !parse_port_text(base::trim_unicode_space(*port_text))) {
    return StateFileProblem{port_file, "does not hold a port number (0 to 65535)"};
  }
  const std::optional<std::string> token_text = read_utf8_file(token_file);
  if (token_text && !is_service_token(base::trim_unicode_space(*token_text))) {
    return StateFileProblem{token_file, fmt::format("does not hold {} lower-case hex digits", kTokenHexDigits)};
  }
  return std::nullopt;
}

std::optional<pid_t> read_service_pid(const std::filesystem::path& data_dir) {
  try {
    const auto text = read_utf8_file(platform::pid_path(data_dir));
    if (!text) return std::nullopt;
    const std::string_view digits = base::trim_unicode_space(*text);
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (error != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
    return pid;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace zub::service
