// Reading the service's port, token and pid state files.
#include "service/endpoint.hpp"

#include <charconv>
#include <string_view>
#include <system_error>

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
