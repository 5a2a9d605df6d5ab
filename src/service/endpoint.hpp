// Where the running service listens and the token it expects, read from the state files.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "service/socket.hpp"

namespace zub::service {

// Tokens shorter than this are taken for a damaged token file.
inline constexpr size_t kMinTokenBytes = 16;

struct ServiceEndpoint {
  SocketAddress addr;  // 127.0.0.1 and the published port
  std::string token;   // trimmed, at least kMinTokenBytes long
};

// The endpoint published in `data_dir`'s state files, or nullopt when the service cannot be
// addressed (a file missing, unreadable or not UTF-8, a bad port, a short token). Never throws.
std::optional<ServiceEndpoint> read_endpoint(const std::filesystem::path& data_dir);

// Decimal 0..65535 with an optional leading "+"; nothing else is accepted.
std::optional<uint16_t> parse_port_text(std::string_view text) noexcept;

}  // namespace zub::service
