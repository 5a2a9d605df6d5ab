// The one error type of the system: a kind and a message; what() is the text the user sees.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace zub::base {

// Declaration order is the order every list of kinds follows.
enum class ErrorKind {
  NotFound,
  Usb,
  Timeout,
  Protocol,
  Version,
  Asset,
  Config,
  Busy,
  Unsupported,
  Io,
};

class CoreError : public std::exception {
 public:
  // Requires: kind != ErrorKind::Io (use CoreError::io).
  CoreError(ErrorKind kind, std::string message);

  // An operating-system I/O error passed through; its message is the system's description.
  static CoreError io(std::error_code code);
  // The same error in words of the caller's that name what it was about ("cannot write {}: {}").
  static CoreError io(std::error_code code, std::string message);

  ErrorKind kind() const noexcept { return kind_; }
  // The bare message without the kind's prefix (for Io, the system's description unless the
  // caller gave its own words).
  const std::string& message() const noexcept { return message_; }
  // Only meaningful for ErrorKind::Io.
  std::error_code io_code() const noexcept { return io_code_; }

  // The display text: the kind's prefix followed by the message.
  const char* what() const noexcept override { return display_.c_str(); }
  const std::string& display() const noexcept { return display_; }

 private:
  CoreError(ErrorKind kind, std::string message, std::error_code io_code);

  ErrorKind kind_;
  std::string message_;
  std::error_code io_code_;
  std::string display_;
};

// "not found: ", "usb error: ", ... for each kind.
std::string_view kind_prefix(ErrorKind kind) noexcept;

// The display text of an error: prefix followed by message.
std::string core_error_text(const CoreError& error);

// True when the error says the board (or the peer socket) went away.
bool is_disconnect(const CoreError& error);

}  // namespace zub::base
