// The one error type of the system and its display text.
#include "base/core_error.hpp"

#include <array>
#include <utility>

#include "base/ascii.hpp"

namespace zub::base {

CoreError::CoreError(ErrorKind kind, std::string message) : CoreError(kind, std::move(message), {}) {}

CoreError::CoreError(ErrorKind kind, std::string message, std::error_code io_code)
    : kind_(kind), message_(std::move(message)), io_code_(io_code) {
  display_.reserve(kind_prefix(kind_).size() + message_.size());
  display_.append(kind_prefix(kind_));
  display_.append(message_);
}

CoreError CoreError::io(std::error_code code) { return CoreError(ErrorKind::Io, code.message(), code); }

CoreError CoreError::io(std::error_code code, std::string message) {
  return CoreError(ErrorKind::Io, std::move(message), code);
}

std::string_view kind_prefix(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::NotFound: return "not found: ";
    case ErrorKind::Usb: return "usb error: ";
    case ErrorKind::Timeout: return "timeout: ";
    case ErrorKind::Protocol: return "protocol error: ";
    case ErrorKind::Version: return "version error: ";
    case ErrorKind::Asset: return "asset error: ";
    case ErrorKind::Config: return "config error: ";
    case ErrorKind::Busy: return "busy: ";
    case ErrorKind::Unsupported: return "unsupported: ";
    case ErrorKind::Io: return "io error: ";
  }
  return "";
}

std::string core_error_text(const CoreError& error) { return error.display(); }

bool is_disconnect(const CoreError& error) {
  switch (error.kind()) {
    case ErrorKind::Io: {
      const std::error_code code = error.io_code();
      return code == std::errc::connection_reset || code == std::errc::connection_aborted ||
             code == std::errc::not_connected || code == std::errc::broken_pipe;
    }
    case ErrorKind::Usb: {
      static constexpr std::array<std::string_view, 5> kMarkers = {
          "disconnect", "device was removed", "no such device", "pipe error", "cancelled"};
      const std::string lower = ascii_lower(std::string_view(error.message()));
      for (std::string_view marker : kMarkers) {
        if (lower.find(marker) != std::string::npos) return true;
      }
      return false;
    }
    default:
      return false;
  }
}

}  // namespace zub::base
