// Where the running service listens, the token it expects and its process id, read from the
// state files.
#pragma once

#include <sys/types.h>  // pid_t

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "service/socket.hpp"

namespace zub::service {

// The service's token is this many lowercase hex digits; a token file holding anything else is
// not the service's.
inline constexpr size_t kTokenHexDigits = 64;

struct ServiceEndpoint {
  SocketAddress addr;  // 127.0.0.1 and the published port
  std::string token;   // kTokenHexDigits lowercase hex digits
  // The service's log, which errors point at; empty when not known.
  std::filesystem::path log = {};
};

// The endpoint published in `data_dir`'s state files, or nullopt when the service cannot be
// addressed: a file missing, not a regular file (a symlink, a FIFO), larger than a state file,
// not UTF-8, a bad port, or a token (white space around it aside) that is not 64 lowercase hex
// digits. Never throws.
std::optional<ServiceEndpoint> read_endpoint(const std::filesystem::path& data_dir);

// What keeps read_endpoint from giving an endpoint: the state file (the port file first) and
// what is wrong with it ("is missing", "is a symlink", "is not a regular file", "is larger than
// 4096 bytes", "cannot be read", "is not UTF-8 text", "does not hold a port number (0 to
// 65535)", "does not hold 64 lower-case hex digits"). None when both files are fine. Never
// throws but std::bad_alloc.
struct StateFileProblem {
  std::filesystem::path file;
  std::string what;
};
std::optional<StateFileProblem> endpoint_problem(const std::filesystem::path& data_dir);

// The process id in `data_dir`'s pid file, or nullopt unless it holds one positive decimal
// number (read as the other state files are). Never throws.
std::optional<pid_t> read_service_pid(const std::filesystem::path& data_dir);

// Decimal 0..65535 with an optional leading "+"; nothing else is accepted.
std::optional<uint16_t> parse_port_text(std::string_view text) noexcept;

}  // namespace zub::service
