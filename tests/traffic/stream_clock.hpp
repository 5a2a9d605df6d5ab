// Test checks shared by the generator's and the simulated board's suites: the board time a
// parsed record carries, and SOFs that keep to the microframe clock with frame numbers that
// count the microframes.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "proto/names.hpp"
#include "proto/record.hpp"
#include "traffic/traffic_generator.hpp"

namespace zub::traffic::test {

// The board time a record carries, where it has one.
inline std::optional<uint64_t> record_ts(const proto::CaptureRecord& record) {
  switch (record.kind()) {
    case proto::RecordKind::Transaction: return record.transaction().ts;
    case proto::RecordKind::Sync: return record.sync().ts;
    case proto::RecordKind::Io: return record.io().ts;
    case proto::RecordKind::Bus: return record.bus().ts;
    default: return std::nullopt;
  }
}

// Every SOF lies a whole number of microframes after the first one and carries the frame
// number of its microframe (eight to a frame), so a stamp widened against the wrong base
// shows. The first SOF must open a frame, as the generator's first does. Records are parsed
// with their payloads kept. Returns how many SOFs were checked.
inline size_t expect_sofs_on_the_clock(const std::vector<proto::CaptureRecord>& records) {
  std::optional<uint64_t> first_ts;
  uint16_t first_frame = 0;
  size_t sofs = 0;
  for (const proto::CaptureRecord& record : records) {
    const proto::Transaction* t = record.if_transaction();
    if (t == nullptr || t->packets.size() != 1 || t->packets[0].code != proto::kCodeSof) continue;
    const auto bytes = record.payload(t->packets[0]);
    EXPECT_TRUE(t->ts.has_value() && bytes && bytes->size() == 3) << "SOF " << sofs;
    if (!t->ts || !bytes || bytes->size() != 3) return sofs;
    const auto frame = static_cast<uint16_t>((*bytes)[1] | ((*bytes)[2] & 0x07) << 8);
    ++sofs;
    if (!first_ts) {
      first_ts = *t->ts;
      first_frame = frame;
      continue;
    }
    const uint64_t since = *t->ts - *first_ts;
    EXPECT_EQ(since % kTicksPerMicroframe, 0u) << "SOF " << sofs << " at " << *t->ts;
    EXPECT_EQ(frame, (first_frame + since / kTicksPerMicroframe / 8) & 0x7FF) << "SOF " << sofs << " at " << *t->ts;
    if (since % kTicksPerMicroframe != 0) return sofs;
  }
  return sofs;
}

}  // namespace zub::traffic::test
