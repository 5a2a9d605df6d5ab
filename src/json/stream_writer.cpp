// Streaming JSON writer: tokens are written straight into the writer's buffer, over the same
// primitives as the value writer; long or escaped texts go to the output directly.
#include "json/stream_writer.hpp"

#include <algorithm>

#include "base/hex.hpp"
#include "json/primitives.hpp"

namespace zub::json {

void StreamWriter::flush() {
  out_.append(buffer_, used_);
  used_ = 0;
}

void StreamWriter::begin_object() {
  char* p = comma(room(2));
  *p++ = '{';
  commit(p);
  ++depth_;
  need_comma_ = false;
}

void StreamWriter::end_object() {
  char* p = room(1);
  *p++ = '}';
  commit(p);
  if (depth_ > 0) --depth_;
  finish_value();
}

void StreamWriter::begin_array() {
  char* p = comma(room(2));
  *p++ = '[';
  commit(p);
  ++depth_;
  need_comma_ = false;
}

void StreamWriter::end_array() {
  char* p = room(1);
  *p++ = ']';
  commit(p);
  if (depth_ > 0) --depth_;
  finish_value();
}

// Texts that need escaping, or are long, bypass the buffer.
void StreamWriter::write_escaped(std::string_view text) {
  commit(comma(room(1)));
  flush();
  append_string(out_, text);
}

void StreamWriter::escaped_key(std::string_view name) {
  write_escaped(name);
  char* p = room(1);
  *p++ = ':';
  commit(p);
  need_comma_ = false;
}

void StreamWriter::escaped_value(std::string_view text) {
  write_escaped(text);
  finish_value();
}

void StreamWriter::value(int64_t number) {
  commit(put_signed(comma(room(kNumberTextMax + 1)), number));
  finish_value();
}

void StreamWriter::value(double number) {
  commit(put_double(comma(room(kNumberTextMax + 1)), number));
  finish_value();
}

void StreamWriter::null() {
  commit(std::copy_n("null", 4, comma(room(5))));
  finish_value();
}

void StreamWriter::hex_value(const uint8_t* bytes, size_t size) {
  if (size <= kShortText) {
    char* p = comma(room(size * 2 + 3));
    *p++ = '"';
    p = base::put_hex_lower(p, bytes, size);
    *p++ = '"';
    commit(p);
    finish_value();
    return;
  }
  // Long payloads go to the output in chunks, through the emptied buffer.
  char* p = comma(room(2));
  *p++ = '"';
  commit(p);
  for (size_t done = 0; done < size;) {
    const size_t count = std::min(kBufferSize / 2 - 1, size - done);
    commit(base::put_hex_lower(room(count * 2), bytes + done, count));
    done += count;
  }
  p = room(1);
  *p++ = '"';
  commit(p);
  finish_value();
}

}  // namespace zub::json
