// IO-line event records, as the query and IO-window tests build them.
#pragma once

#include <cstdint>

#include "proto/record.hpp"

namespace zub::store::test {

// lines: levels in bits 0..1, changed marks in bits 2..3.
inline proto::CaptureRecord io_event(uint64_t ts, uint8_t lines) {
  return proto::CaptureRecord(proto::IoEvent{ts, lines, 0}, proto::RawBytes{});
}

}  // namespace zub::store::test
