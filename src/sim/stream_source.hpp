// What the simulated board sends on bulk IN 0x81: the record stream while capture is enabled
// and filler frames while the throughput probe runs, paced by the simulator's time, through a
// bounded board buffer, with the counters that follow what left the board. The generated
// traffic keeps to the board's clock: the bus is idle between bursts, as at a light load.
// Part of the sim bus; not thread-safe on its own (the bus calls it under its mutex).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/usb_host.hpp"
#include "sim/capture_registers.hpp"
#include "sim/sim_config.hpp"
#include "traffic/rng.hpp"
#include "traffic/traffic_generator.hpp"

namespace zub::sim {

enum class StreamMode { Off, Capture, Probe };

// Everything a capture delivered, for tests to compare the host's ring and files with.
struct StreamOracle {
  std::vector<uint8_t> bytes;                     // the exact bytes delivered, in order
  std::vector<traffic::IntendedRecord> records;   // offsets into `bytes`
  uint64_t delivered = 0;                          // also counted when bytes are not kept
  uint64_t dropped_records = 0;                    // lost to a full board buffer
};

// One call's outcome for the bulk IN transfers waiting on the board.
struct StreamPull {
  size_t bytes = 0;  // appended to the caller's buffer, or in `replayed`
  // Bytes of a prepared replay buffer (benchmarks), in place of appending them: the caller
  // copies them straight into its transfers. One piece more each time the replay wraps
  // round; `replay` keeps them alive.
  std::vector<std::span<const uint8_t>> replayed;
  std::shared_ptr<const std::vector<uint8_t>> replay;
  // When `need` more bytes will be there, from now; nullopt when the stream is off (a pending
  // read waits for ever).
  std::optional<std::chrono::nanoseconds> next_due;
  // Nothing more will come: the transfer being filled ends short, as after a short packet.
  bool drained = false;
  // The endpoint failed: every waiting transfer ends with it.
  std::optional<platform::TransferError> failure;
  // The transfer being filled ends with this error (probe fault).
  std::optional<platform::TransferError> fail_one;
  bool disconnect = false;  // the board leaves the bus
};

class StreamSource {
 public:
  using Clock = std::chrono::steady_clock;

  StreamSource(const SimBoardConfig& config, bool keep_oracle);

  StreamMode mode() const { return mode_; }
  bool streaming() const { return mode_ != StreamMode::Off; }
  bool halted() const { return halted_; }
  // Bulk IN 0x81 starts afresh: no halt (until the host clears one every read fails Stall)
  // and nothing buffered, as after a cleared halt or a board back from a reboot.
  void reset_endpoint();

  // PROBE_CTRL armed (0x08): the counters start where the knob says.
  void arm_probe(CaptureRegisters& registers);
  // Capture or probe switched on or off (off keeps what is buffered for the host to drain).
  void switch_to(StreamMode mode, Clock::time_point now, CaptureRegisters& registers);

  // Moves the board on to `now`, then moves up to `room` buffered bytes to `out`. `need` is
  // the bytes the next transfer waits for.
  StreamPull pull(Clock::time_point now, size_t room, size_t need, std::vector<uint8_t>& out,
                  CaptureRegisters& registers);
  // Moves the capture traffic on to `now` between the host's reads, into the board buffer:
  // the IO levels the registers show, and a register write (the event mask, a stop), meet
  // the stream at their own time.
  void advance(Clock::time_point now, CaptureRegisters& registers);

  // Where a transfer of `length` bytes ends (random cuts: anywhere from 1 byte on).
  size_t transfer_target(size_t length);
  // How long a read holding bytes waits for more before it ends short; none: until full.
  std::optional<std::chrono::nanoseconds> short_after() const {
    if (!config_.short_after_us) return std::nullopt;
    return std::chrono::microseconds(*config_.short_after_us);
  }

  // Benchmarks: the capture stream is this buffer, over and over, instead of the generator.
  void set_replay(std::shared_ptr<const std::vector<uint8_t>> bytes) { replay_ = std::move(bytes); }
  const StreamOracle& oracle() const { return oracle_; }

 private:
  struct Counted {
    uint64_t end;  // stream offset just past the record
    proto::RecordKind kind;
  };

  void produce(Clock::time_point now, size_t room, CaptureRegisters& registers);
  // The rate's bytes since the last call.
  uint64_t rate_budget(Clock::time_point now, double rate, size_t room);
  // Each returns the bytes made, delivered or lost.
  uint64_t produce_capture(uint64_t budget, CaptureRegisters& registers);
  uint64_t produce_probe(uint64_t budget, CaptureRegisters& registers);
  // The generated traffic up to board time `ticks`.
  void produce_until(uint64_t ticks, CaptureRegisters& registers);
  // Into the board buffer when it fits, else lost and counted.
  void keep_or_drop(const std::vector<uint8_t>& batch, uint64_t gen_start, CaptureRegisters& registers);
  void append_batch(const std::vector<uint8_t>& batch, uint64_t gen_start);
  void report_overflow();
  // The IO edges due by board time `ticks`: the levels change, and the lines the event mask
  // allows get a record in `batch` (none when null: the traffic around them was lost).
  void toggle_io(std::vector<uint8_t>* batch, uint64_t ticks, CaptureRegisters& registers);
  bool replaying() const { return replay_ && !replay_->empty(); }
  // The rate as a bus load, stream bytes a second. An HS bus carries at most about 56 MB/s
  // of records in whole microframes; a higher rate gets that.
  uint64_t bus_load() const { return std::max<uint64_t>(static_cast<uint64_t>(config_.rate_mbps * 1e6), 1); }
  // The capture traffic is the generator's, on the board's clock.
  bool paced() const { return mode_ == StreamMode::Capture && !config_.max_rate && !replaying(); }
  bool fits(size_t size) const;
  size_t buffered() const { return fifo_.size() - fifo_pos_; }
  void deliver(size_t n, std::vector<uint8_t>& out, CaptureRegisters& registers);
  std::vector<std::span<const uint8_t>> replay(size_t room, CaptureRegisters& registers);

  // Constant after construction.
  const SimStreamConfig config_;
  const SimProbeConfig probe_;
  const double probe_rate_;  // bytes per second
  const bool keep_oracle_;

  StreamMode mode_ = StreamMode::Off;
  Clock::time_point started_{};
  Clock::time_point last_{};
  double credit_ = 0;  // bytes the rate allows that were not produced yet
  bool halted_ = false;
  traffic::Rng rng_;
  std::unique_ptr<traffic::TrafficGenerator> generator_;
  std::vector<traffic::IntendedRecord> generated_;  // the generator's oracle of its last batch
  std::shared_ptr<const std::vector<uint8_t>> replay_;
  size_t replay_pos_ = 0;
  std::vector<uint8_t> fifo_;
  size_t fifo_pos_ = 0;
  uint64_t stream_end_ = 0;   // stream offset of the end of the buffer
  uint64_t delivered_ = 0;    // stream offset of the next byte to deliver
  std::vector<Counted> counted_;  // records in the buffer, counted once delivered whole
  size_t counted_pos_ = 0;
  uint64_t dropped_records_ = 0;  // transactions lost since the last overflow report
  uint64_t dropped_bytes_ = 0;
  uint64_t next_io_ticks_ = 0;
  uint8_t io_lines_ = 0;
  uint32_t probe_failures_left_ = 0;
  size_t room_ = 0;  // the host's room at this pull: bytes that pass the buffer at once
  size_t room_left_ = 0;  // what the last pull left of it, for the traffic made until the next
  StreamOracle oracle_;
};

}  // namespace zub::sim
