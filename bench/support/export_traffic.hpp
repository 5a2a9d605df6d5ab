// The export benchmarks' traffic: high-speed USB from the generator with SOF every microframe,
// NAKed interrupt polls on one endpoint and 512-byte bulk IN transfers on another, beside the
// board's sync records; 20,000 microframes make about 73 MB of record stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "traffic/traffic_generator.hpp"

namespace zub::bench {

inline constexpr uint64_t kExportMicroframes = 20'000;

inline traffic::TrafficOptions export_traffic_options() {
  traffic::TrafficOptions o;
  o.seed = 29;
  o.weight_in_nak = 60;
  o.weight_in_data = 120;
  o.weight_out = 0;
  o.weight_control = 0;
  o.weight_stall = 0;
  o.weight_one_group = 0;
  o.weight_idle = 15;
  o.io_edge_rate = 0;
  o.bus_event_rate = 0;
  o.overflow_rate = 0;
  o.crc_error_rate = 0;
  o.nak_polls_one_endpoint = true;
  return o;
}

// Hands the stream of `microframes` microframes to `piece` in pieces of whole activities of
// at least `step` bytes, so a cut between pieces falls on a record boundary.
inline void generate_export_traffic(uint64_t microframes, size_t step,
                                    const std::function<void(std::span<const uint8_t>)>& piece) {
  traffic::TrafficGenerator generator(export_traffic_options());
  const uint64_t end = generator.now() + microframes * traffic::kTicksPerMicroframe;
  traffic::Bytes chunk;
  while (generator.now() < end) {
    chunk.clear();
    generator.generate(chunk, step);
    piece(chunk);
  }
}

}  // namespace zub::bench
