// Streaming JSON writer for hot paths (record views, JSON lines): appends tokens to a
// caller-owned string with the same formatting rules as the value writer (compact only).
// The caller writes object keys in ascending byte order itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "json/primitives.hpp"

namespace zub::json {

// Tokens gather in a small buffer of the writer's own and reach `out` in one append: whenever a
// top-level value is complete, on flush() and at destruction. So `out` always holds every
// finished document, and the middle of an unfinished one only after flush(). Top-level values
// take no comma between them, so one writer can write JSON lines (the caller adds the '\n').
class StreamWriter {
 public:
  explicit StreamWriter(std::string& out) : out_(out) {}
  ~StreamWriter() {
    try {
      flush();
    } catch (...) {  // out of memory while unwinding: the unfinished text is dropped
    }
  }
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // Writes "name": (with the separating comma when needed).
  void key(std::string_view name) {
    if (name.size() <= kShortText) {
      if (char* end = put_plain_string(comma(room(name.size() + 4)), name)) {
        *end++ = ':';
        commit(end);
        need_comma_ = false;
        return;
      }
    }
    escaped_key(name);
  }

  void value(std::string_view text) {
    if (text.size() <= kShortText) {
      if (char* end = put_plain_string(comma(room(text.size() + 3)), text)) {
        commit(end);
        finish_value();
        return;
      }
    }
    escaped_value(text);
  }
  void value(const char* text) { value(std::string_view(text)); }
  void value(uint64_t number) {
    commit(put_unsigned(comma(room(kNumberTextMax + 1)), number));
    finish_value();
  }
  void value(int64_t number);
  void value(uint32_t number) { value(static_cast<uint64_t>(number)); }
  void value(int32_t number) { value(static_cast<int64_t>(number)); }
  void value(double number);  // shortest round-trip form; non-finite as null
  void value(bool flag) {
    char* p = comma(room(6));
    if (flag) {
      std::memcpy(p, "true", 4);
      p += 4;
    } else {
      std::memcpy(p, "false", 5);
      p += 5;
    }
    commit(p);
    finish_value();
  }
  void null();
  // Lower-case hex digits of `bytes` as one string value, no separators.
  void hex_value(const uint8_t* bytes, size_t size);

  // For a whole value the caller assembles itself (a hot path's object): room for `size`
  // bytes of it after the separating comma, or nullptr when `size` could not fit the buffer.
  // Nothing counts as written until end_raw_value(end); not calling it abandons the value.
  char* begin_raw_value(size_t size) {
    if (size >= kBufferSize) return nullptr;
    return comma(room(size + 1));
  }
  void end_raw_value(char* end) {
    commit(end);
    finish_value();
  }

  // Moves the buffered text to `out`.
  void flush();

 private:
  static constexpr size_t kBufferSize = 8192;  // room for a record with a few shown payloads
  // Texts up to this length are tried on the buffered path (most need no escaping).
  static constexpr size_t kShortText = 256;

  // Room for `size` more bytes in the buffer (size <= kBufferSize), flushing first if needed.
  char* room(size_t size) {
    if (kBufferSize - used_ < size) flush();
    return buffer_ + used_;
  }
  void commit(const char* end) { used_ = static_cast<size_t>(end - buffer_); }
  char* comma(char* at) {
    if (need_comma_) *at++ = ',';
    return at;
  }
  void finish_value() {
    need_comma_ = depth_ > 0;
    if (depth_ == 0) flush();
  }
  void escaped_key(std::string_view name);
  void escaped_value(std::string_view text);
  void write_escaped(std::string_view text);

  std::string& out_;
  size_t used_ = 0;
  size_t depth_ = 0;
  bool need_comma_ = false;
  char buffer_[kBufferSize];
};

}  // namespace zub::json
