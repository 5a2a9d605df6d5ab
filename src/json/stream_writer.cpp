// Streaming JSON writer: tokens appended in place, over the same primitives as the value writer.
#include "json/stream_writer.hpp"

#include "json/primitives.hpp"

namespace zub::json {

void StreamWriter::separate() {
  if (need_comma_) out_.push_back(',');
}

void StreamWriter::begin_object() {
  separate();
  out_.push_back('{');
  need_comma_ = false;
}

void StreamWriter::end_object() {
  out_.push_back('}');
  need_comma_ = true;
}

void StreamWriter::begin_array() {
  separate();
  out_.push_back('[');
  need_comma_ = false;
}

void StreamWriter::end_array() {
  out_.push_back(']');
  need_comma_ = true;
}

void StreamWriter::key(std::string_view name) {
  separate();
  append_string(out_, name);
  out_.push_back(':');
  need_comma_ = false;
}

void StreamWriter::value(std::string_view text) {
  separate();
  append_string(out_, text);
  need_comma_ = true;
}

void StreamWriter::value(uint64_t number) {
  separate();
  append_unsigned(out_, number);
  need_comma_ = true;
}

void StreamWriter::value(int64_t number) {
  separate();
  append_signed(out_, number);
  need_comma_ = true;
}

void StreamWriter::value(double number) {
  separate();
  append_double(out_, number);
  need_comma_ = true;
}

void StreamWriter::value(bool flag) {
  separate();
  if (flag) {
    out_.append("true", 4);
  } else {
    out_.append("false", 5);
  }
  need_comma_ = true;
}

void StreamWriter::null() {
  separate();
  out_.append("null", 4);
  need_comma_ = true;
}

void StreamWriter::hex_value(const uint8_t* bytes, size_t size) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  separate();
  const size_t start = out_.size();
  out_.resize(start + size * 2 + 2);
  char* w = out_.data() + start;
  *w++ = '"';
  for (size_t i = 0; i < size; ++i) {
    *w++ = kHexDigits[bytes[i] >> 4];
    *w++ = kHexDigits[bytes[i] & 0xF];
  }
  *w = '"';
  need_comma_ = true;
}

}  // namespace zub::json
