// Seeded generator of realistic high-speed USB capture traffic in the board's record
// stream format, with optional hostile bytes. Deterministic for a seed; produces the
// stream incrementally, so a simulated board can deliver it at any pace: every microframe
// full, or at a bus load with idle bus time, in step with the board's clock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "proto/record.hpp"
#include "traffic/encoder.hpp"
#include "traffic/rng.hpp"

namespace zub::traffic {

// Board clock ticks (60 MHz).
inline constexpr uint64_t kTicksPerMicroframe = 7500;
inline constexpr uint64_t kTicksPerMs = 60000;
inline constexpr uint64_t kTicksPerSecond = 60'000'000;
inline constexpr uint64_t kMicroframesPerSecond = kTicksPerSecond / kTicksPerMicroframe;

struct TrafficOptions {
  uint64_t seed = 1;
  // Board clock at the first record; 0 picks a value around 2^40 from the seed, so the
  // 24-bit stamps wrap within the first few hundred milliseconds.
  uint64_t start_ticks = 0;
  // Start with four sync records and the capture-start bus events (vbus, reset, chirp,
  // speed high), as a board does after capture is enabled.
  bool lead_in = true;
  uint64_t sync_interval = kTicksPerMs;  // must stay below 2^23 ticks for correct widening
  // Random values in the bytes the host ignores (padding, reserved bytes, header stamps).
  bool scramble_ignored = false;
  // The bus load: stream bytes a second of board time carries. Each microframe carries its
  // share and the bus is idle for the rest of it, so the records' times keep to the clock.
  // 0 fills every microframe: time then moves with the bytes made (pre-built streams).
  uint64_t bytes_per_second = 0;

  // Relative weights of the activities that fill each microframe.
  uint32_t weight_in_nak = 40;     // bulk/interrupt IN poll answered with NAK
  uint32_t weight_in_data = 20;    // bulk IN with 512 bytes of data
  uint32_t weight_out = 15;        // bulk OUT: PING, then OUT/DATA/NYET (or PING NAKed)
  uint32_t weight_control = 1;     // control transfer: SETUP, IN data stage, OUT status
  uint32_t weight_stall = 1;       // IN answered with STALL
  uint32_t weight_one_group = 1;   // whole transaction in a single three-packet group
  uint32_t weight_idle = 2;        // rest of the microframe idle
  // IN polls answered with NAK all go to one interrupt endpoint instead of two.
  bool nak_polls_one_endpoint = false;

  // Events per microframe, in 1/65536 units.
  uint32_t io_edge_rate = 300;     // IO line toggles
  uint32_t bus_event_rate = 20;    // suspend/resume/reset-style bus events
  uint32_t overflow_rate = 4;      // overflow and dropped reports with the buffer near full
  uint32_t crc_error_rate = 100;   // data packets flagged with a CRC error

  // Hostile bytes, per record boundary in 1/65536 units (0: a clean stream).
  uint32_t junk_rate = 0;        // runs of junk words
  uint32_t truncate_rate = 0;    // a record cut short, followed by the next one
  uint32_t oversize_rate = 0;    // headers with lengths beyond the framing limits
  uint32_t random_rate = 0;      // a few random bytes
  uint32_t unknown_rate = 0;     // well-formed records of unknown type
};

// A record the generator intends the parser to produce (clean streams only).
struct IntendedRecord {
  proto::RecordKind kind;
  uint64_t offset;  // stream offset of its first byte
  uint32_t size;    // raw bytes, all groups of a transaction included
};

class TrafficGenerator {
 public:
  explicit TrafficGenerator(const TrafficOptions& options);

  // Appends whole activities until at least `min_bytes` were added.
  void generate(Bytes& out, size_t min_bytes);

  // Appends exactly `size` stream bytes, cut anywhere; the stream continues at the next call.
  void next_chunk(Bytes& out, size_t size);

  // Appends the microframes that end by board time `until`, stopping early once `max_bytes`
  // were added (at the end of a microframe). True when it got there.
  bool generate_until(Bytes& out, uint64_t until, size_t max_bytes);
  // The bus traffic up to `until` is lost unseen (a board buffer long full): time and the SOF
  // frame numbers move on in whole microframes with no record. Returns the stream bytes the
  // load would have made.
  uint64_t skip_to(uint64_t until);
  // What was generated last never reached the host: the next microframe opens with a sync,
  // so that the 24-bit stamps after the gap widen right however long it was.
  void resync() noexcept { resync_ = true; }
  // Appends an IO record at board time `ts56` (an edge the caller schedules), `lines` holding
  // the levels in bits 0..1 and the changed lines in bits 2..3.
  void io_edge(Bytes& out, uint64_t ts56, uint8_t lines, uint8_t usage);

  // Records the intended records of everything generated from now on into `oracle`
  // (null stops). Only meaningful while no hostile rate is set.
  void set_oracle(std::vector<IntendedRecord>* oracle) noexcept { oracle_ = oracle; }

  uint64_t now() const noexcept { return now_; }
  uint64_t bytes_generated() const noexcept { return offset_; }

 private:
  struct Endpoint {
    uint8_t addr;
    uint8_t ep;
    bool toggle;
  };

  void begin_output(Bytes& out);
  void end_output(Bytes& out);
  // Where the next microframe ends: its SOF comes once the bus is free.
  uint64_t next_frame_end() const noexcept { return std::max(now_, next_sof_) + kTicksPerMicroframe; }
  void step(Bytes& out);
  void lead_in(Bytes& out);
  void microframe_events(Bytes& out);
  void activity(Bytes& out, uint64_t frame_end);
  // A transaction of groups, each holding one packet (token, optional data, handshake).
  void transaction(Bytes& out, uint8_t type, const Endpoint& dev, uint8_t token_code, int data_code,
                   size_t data_size, int handshake_code, uint8_t resp);
  void sof(Bytes& out);
  void sync(Bytes& out);
  void hostile(Bytes& out);
  void begin_record(Bytes& out);
  void end_record(Bytes& out, proto::RecordKind kind);
  Filler filler();
  uint64_t stream_pos(const Bytes& out) const noexcept;
  uint32_t ts24() const noexcept { return static_cast<uint32_t>(now_ & 0xFFFFFF); }
  std::span<const uint8_t> packet_bytes(uint8_t pid, size_t payload);
  bool chance(uint32_t rate) { return rate != 0 && (rng_.next() & 0xFFFF) < rate; }

  TrafficOptions options_;
  Rng rng_;
  uint64_t now_;
  uint64_t next_sof_;
  uint64_t next_sync_;
  uint64_t offset_ = 0;       // stream bytes generated before the current generate() call
  size_t out_base_ = 0;       // size of the caller's buffer when that call began
  uint64_t record_start_ = 0;  // stream offset of the record being written
  uint64_t microframe_ = 0;
  uint16_t frame_ = 0;
  uint8_t usage_ = 2;
  uint8_t io_lines_ = 0;
  bool started_ = false;
  bool resync_ = false;
  // Bus load not used yet, in 1/kMicroframesPerSecond bytes; a microframe that went over
  // its share leaves less to the next one.
  int64_t load_credit_ = 0;
  std::vector<Endpoint> endpoints_;
  std::vector<uint8_t> pool_;     // random payload bytes
  std::vector<uint8_t> scratch_;  // bytes of the packet being built
  Bytes backlog_;                 // generated and not yet handed out by next_chunk
  size_t backlog_pos_ = 0;
  std::vector<IntendedRecord>* oracle_ = nullptr;
};

}  // namespace zub::traffic
