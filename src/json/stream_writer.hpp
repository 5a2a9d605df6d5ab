// Streaming JSON writer for hot paths (record views, JSON lines): appends tokens to a
// caller-owned string with the same formatting rules as the value writer (compact only).
// The caller writes object keys in ascending byte order itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zub::json {

class StreamWriter {
 public:
  explicit StreamWriter(std::string& out) : out_(out) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);  // writes "name": (with the separating comma when needed)

  void value(std::string_view text);
  void value(const char* text) { value(std::string_view(text)); }
  void value(uint64_t number);
  void value(int64_t number);
  void value(uint32_t number) { value(static_cast<uint64_t>(number)); }
  void value(int32_t number) { value(static_cast<int64_t>(number)); }
  void value(double number);  // shortest round-trip form; non-finite as null
  void value(bool flag);
  void null();
  // Lower-case hex digits of `bytes` as one string value, no separators.
  void hex_value(const uint8_t* bytes, size_t size);

 private:
  void separate();

  std::string& out_;
  bool need_comma_ = false;
};

}  // namespace zub::json
