// The simulated board's bulk IN stream: generated records or probe frames, paced and counted.
#include "sim/stream_source.hpp"

#include <algorithm>
#include <cmath>

#include "traffic/encoder.hpp"

namespace zub::sim {

namespace {

using platform::TransferError;
using platform::TransferFailure;
using proto::RecordKind;

constexpr size_t kBatchBytes = 16 * 1024;
constexpr size_t kProbeFrameBytes = 4096;
// Past the limit of the 32-bit byte counter in a 60 s probe (71.6 MB/s) it would wrap more
// than once and the host could not tell.
constexpr double kMaxProbeRate = 70e6;
// Work per call stays bounded when the host has not asked for a long time: beyond this the
// board buffer overflowed long ago, and what is beyond it is lost without being generated.
constexpr uint64_t kMaxCatchUpBytes = 4u << 20;
constexpr uint8_t kOverflowReasonBufferFull = 0x01;

}  // namespace

StreamSource::StreamSource(const SimBoardConfig& config, bool keep_oracle)
    : config_(config.stream),
      probe_(config.probe),
      probe_rate_(std::clamp(config.probe_rate_mbps * 1e6, 0.0, kMaxProbeRate)),
      keep_oracle_(keep_oracle),
      rng_(config.stream.seed ^ 0x5DEECE66Dull) {}

void StreamSource::arm_probe(CaptureRegisters& registers) {
  if (!probe_.start_counters) return;
  CaptureCounters& c = registers.counters();
  c.packets = c.bytes = c.drops = c.seq = *probe_.start_counters;
}

void StreamSource::switch_to(StreamMode mode, Clock::time_point now, CaptureRegisters& registers) {
  if (mode == mode_) return;
  mode_ = mode;
  if (mode == StreamMode::Off) return;  // what is buffered still drains
  started_ = last_ = now;
  credit_ = 0;
  fifo_.clear();
  fifo_pos_ = 0;
  stream_end_ = delivered_ = 0;
  counted_.clear();
  counted_pos_ = 0;
  dropped_records_ = dropped_bytes_ = 0;
  oracle_ = {};
  replay_pos_ = 0;
  if (mode == StreamMode::Capture) {
    traffic::TrafficOptions options;
    options.seed = config_.seed;
    options.start_ticks = std::max<uint64_t>(registers.ticks_at(now), 1);
    options.lead_in = true;
    // At "max" the host sets the pace and time moves with the bytes.
    if (!config_.max_rate) options.bytes_per_second = bus_load();
    // IO edges follow the board's own lines and mask; overflow reports its own buffer.
    options.io_edge_rate = 0;
    options.overflow_rate = 0;
    options.junk_rate = config_.junk_rate;
    generator_ = std::make_unique<traffic::TrafficGenerator>(options);
    generator_->set_oracle(&generated_);
    next_io_ticks_ = options.start_ticks + uint64_t{config_.io_toggle_ms} * traffic::kTicksPerMs;
    return;
  }
  CaptureCounters& c = registers.counters();
  c.bytes += probe_.extra_bytes;
  c.drops += probe_.drops;
  c.seq += probe_.seq_skew;
  probe_failures_left_ = probe_.failed_completions;
}

void StreamSource::reset_endpoint() {
  halted_ = false;
  fifo_.clear();
  fifo_pos_ = 0;
  counted_.clear();
  counted_pos_ = 0;
  delivered_ = stream_end_;
}

size_t StreamSource::transfer_target(size_t length) {
  if (!config_.random_cuts || length <= 1 || rng_.below(4) == 0) return length;
  return 1 + rng_.below(static_cast<uint32_t>(std::min<size_t>(length, UINT32_MAX)));
}

StreamPull StreamSource::pull(Clock::time_point now, size_t room, size_t need, std::vector<uint8_t>& out,
                              CaptureRegisters& registers) {
  StreamPull result;
  if (mode_ == StreamMode::Capture) {
    const auto elapsed = now - started_;
    if (config_.disconnect_after_ms && elapsed >= std::chrono::milliseconds(*config_.disconnect_after_ms)) {
      mode_ = StreamMode::Off;
      result.disconnect = true;
      result.failure = TransferError{TransferFailure::Disconnected, 0};
      return result;
    }
    if (config_.stall_after_ms && elapsed >= std::chrono::milliseconds(*config_.stall_after_ms)) halted_ = true;
  }
  if (halted_) {
    result.failure = TransferError{TransferFailure::Stall, 0};
    return result;
  }
  if (mode_ == StreamMode::Capture && config_.max_rate && replaying() && buffered() == 0) {
    // Benchmarks: the prepared buffer itself, so the caller's copy into its transfers is
    // the only one, as a board's DMA would be.
    result.replayed = replay(room, registers);
    result.replay = replay_;
    for (std::span<const uint8_t> piece : result.replayed) result.bytes += piece.size();
    result.next_due = std::chrono::nanoseconds(0);
    return result;
  }
  produce(now, room, registers);
  const size_t n = std::min(room, buffered());
  deliver(n, out, registers);
  result.bytes = n;
  room_left_ = room - n;
  if (mode_ == StreamMode::Probe && n > 0 && probe_failures_left_ > 0) {
    --probe_failures_left_;
    result.fail_one = TransferError{TransferFailure::Fault, 0};
  }
  if (mode_ == StreamMode::Off) {
    result.drained = buffered() == 0;
    return result;
  }
  const bool max = mode_ == StreamMode::Capture && config_.max_rate;
  const double rate = mode_ == StreamMode::Capture ? config_.rate_mbps * 1e6 : probe_rate_;
  if (max || need <= n) {
    result.next_due = std::chrono::nanoseconds(0);
  } else if (rate > 0) {
    const double missing = std::max(static_cast<double>(need - n) - credit_, 1.0);
    result.next_due = std::chrono::nanoseconds(static_cast<int64_t>(std::ceil(missing / rate * 1e9)));
  }
  return result;
}

void StreamSource::advance(Clock::time_point now, CaptureRegisters& registers) {
  if (paced()) produce(now, room_left_, registers);
}

void StreamSource::produce(Clock::time_point now, size_t room, CaptureRegisters& registers) {
  if (mode_ == StreamMode::Off) return;
  room_ = room;
  if (paced()) {
    produce_until(registers.ticks_at(now), registers);
  } else {
    const bool max = mode_ == StreamMode::Capture && config_.max_rate;
    const uint64_t budget =
        max ? (room > buffered() ? room - buffered() : 0)
            : rate_budget(now, mode_ == StreamMode::Capture ? config_.rate_mbps * 1e6 : probe_rate_, room);
    if (budget == 0) return;
    const uint64_t produced =
        mode_ == StreamMode::Capture ? produce_capture(budget, registers) : produce_probe(budget, registers);
    if (!max) credit_ -= static_cast<double>(produced);
  }
  const uint64_t fill = std::min<uint64_t>(buffered() * 64 / std::max<uint64_t>(config_.fifo_bytes, 1), 64);
  registers.set_usage(static_cast<uint8_t>(fill));
}

uint64_t StreamSource::rate_budget(Clock::time_point now, double rate, size_t room) {
  const double seconds = std::chrono::duration<double>(now - last_).count();
  if (seconds > 0) credit_ += rate * seconds;
  last_ = std::max(last_, now);
  const double limit = static_cast<double>(config_.fifo_bytes + room + kMaxCatchUpBytes);
  if (credit_ > limit) {
    // Lost while nobody was reading: reported like any other overflow.
    dropped_bytes_ += static_cast<uint64_t>(credit_ - limit);
    credit_ = limit;
  }
  return credit_ >= 1 ? static_cast<uint64_t>(credit_) : 0;
}

bool StreamSource::fits(size_t size) const { return buffered() + size <= config_.fifo_bytes + room_; }

uint64_t StreamSource::produce_capture(uint64_t budget, CaptureRegisters& registers) {
  std::vector<uint8_t> batch;
  uint64_t produced = 0;
  while (produced < budget) {
    batch.clear();
    generated_.clear();
    const uint64_t want = std::min<uint64_t>(budget - produced, kBatchBytes);
    uint64_t gen_start = 0;
    if (replaying()) {
      const size_t n = std::min<size_t>(want, replay_->size() - replay_pos_);
      batch.assign(replay_->begin() + static_cast<std::ptrdiff_t>(replay_pos_),
                   replay_->begin() + static_cast<std::ptrdiff_t>(replay_pos_ + n));
      replay_pos_ = (replay_pos_ + n) % replay_->size();
    } else {
      gen_start = generator_->bytes_generated();
      generator_->generate(batch, want);
      toggle_io(&batch, generator_->now(), registers);
    }
    produced += batch.size();
    keep_or_drop(batch, gen_start, registers);
  }
  return produced;
}

void StreamSource::produce_until(uint64_t ticks, CaptureRegisters& registers) {
  // Work stays bounded when the host has not asked for a long time: beyond what the board
  // buffer and the host's room hold and a margin, the traffic is lost without being made.
  const uint64_t per_second = bus_load();
  const uint64_t kept = config_.fifo_bytes + room_ + kMaxCatchUpBytes;
  constexpr uint64_t kTicks = traffic::kTicksPerSecond;
  const uint64_t kept_ticks = kept / per_second * kTicks + kept % per_second * kTicks / per_second;
  if (ticks > generator_->now() + kept_ticks) {
    const uint64_t lost_until = ticks - kept_ticks;
    dropped_bytes_ += generator_->skip_to(lost_until);
    toggle_io(nullptr, lost_until, registers);
  }
  std::vector<uint8_t> batch;
  bool reached = false;
  while (!reached) {
    batch.clear();
    generated_.clear();
    const uint64_t gen_start = generator_->bytes_generated();
    while (!reached && batch.size() < kBatchBytes) {
      // An IO edge goes in between the microframes around its time.
      const uint64_t until = config_.io_toggle_ms != 0 ? std::min(ticks, next_io_ticks_) : ticks;
      if (!generator_->generate_until(batch, until, kBatchBytes - batch.size())) break;
      toggle_io(&batch, until, registers);
      reached = until == ticks;
    }
    if (!batch.empty()) keep_or_drop(batch, gen_start, registers);
  }
}

void StreamSource::keep_or_drop(const std::vector<uint8_t>& batch, uint64_t gen_start, CaptureRegisters& registers) {
  if (!fits(batch.size())) {
    // The host fell behind: the board buffer is full and what the bus carries is lost.
    uint32_t transactions = 0;
    for (const auto& record : generated_) transactions += record.kind == RecordKind::Transaction ? 1 : 0;
    dropped_records_ += transactions;
    oracle_.dropped_records += generated_.size();
    dropped_bytes_ += batch.size();
    CaptureCounters& c = registers.counters();
    c.drops += transactions;
    c.sdram_drops += transactions;
    generator_->resync();
    return;
  }
  if (dropped_records_ != 0 || dropped_bytes_ != 0) report_overflow();
  append_batch(batch, gen_start);
}

void StreamSource::report_overflow() {
  std::vector<uint8_t> report;
  std::vector<traffic::IntendedRecord> saved;
  saved.swap(generated_);
  const uint8_t usage = 64;
  const uint8_t gap[4] = {};
  traffic::append_overflow(report, kOverflowReasonBufferFull, static_cast<uint32_t>(dropped_bytes_ & 0xFFFFFF), gap,
                           usage);
  generated_.push_back({RecordKind::Overflow, 0, static_cast<uint32_t>(report.size())});
  const size_t at = report.size();
  traffic::append_dropped(report, 0, static_cast<uint32_t>(std::min<uint64_t>(dropped_records_, UINT32_MAX)), usage);
  generated_.push_back({RecordKind::Dropped, at, static_cast<uint32_t>(report.size() - at)});
  append_batch(report, 0);
  generated_.swap(saved);
  dropped_records_ = dropped_bytes_ = 0;
}

void StreamSource::toggle_io(std::vector<uint8_t>* batch, uint64_t ticks, CaptureRegisters& registers) {
  if (config_.io_toggle_ms == 0) return;
  const uint64_t period = uint64_t{config_.io_toggle_ms} * traffic::kTicksPerMs;
  if (!batch && ticks > next_io_ticks_) {
    // Lost with the traffic around them: only the levels move on, and four edges in a row
    // (each line twice) leave them as they were.
    const uint64_t edges = (ticks - next_io_ticks_) / period / 4 * 4;
    next_io_ticks_ += edges * period;
  }
  while (ticks >= next_io_ticks_) {
    // The lines take turns; a line outside the event mask changes its level without a record.
    const unsigned line = static_cast<unsigned>((next_io_ticks_ / period) & 1);
    io_lines_ = static_cast<uint8_t>(io_lines_ ^ (1u << line));
    registers.set_io_levels(io_lines_ & 1, io_lines_ & 2);
    if (batch && (registers.io_event_mask() & (1u << line))) {
      generator_->io_edge(*batch, next_io_ticks_, static_cast<uint8_t>(io_lines_ | (4u << line)), 2);
    }
    next_io_ticks_ += period;
  }
}

void StreamSource::append_batch(const std::vector<uint8_t>& batch, uint64_t gen_start) {
  for (const auto& record : generated_) {
    const uint64_t offset = stream_end_ + (record.offset - gen_start);
    counted_.push_back({offset + record.size, record.kind});
    if (keep_oracle_) oracle_.records.push_back({record.kind, offset, record.size});
  }
  fifo_.insert(fifo_.end(), batch.begin(), batch.end());
  stream_end_ += batch.size();
}

uint64_t StreamSource::produce_probe(uint64_t budget, CaptureRegisters& registers) {
  CaptureCounters& c = registers.counters();
  uint64_t produced = 0;
  while (produced < budget) {
    produced += kProbeFrameBytes;
    if (!fits(kProbeFrameBytes)) {
      ++c.drops;
      continue;
    }
    // Each frame carries its number, so a test can see which one it got.
    fifo_.insert(fifo_.end(), kProbeFrameBytes, static_cast<uint8_t>(c.packets));
    stream_end_ += kProbeFrameBytes;
    ++c.packets;
    ++c.seq;
  }
  return produced;
}

// `room` bytes, one piece more each time the buffer wraps round.
std::vector<std::span<const uint8_t>> StreamSource::replay(size_t room, CaptureRegisters& registers) {
  const std::vector<uint8_t>& source = *replay_;
  std::vector<std::span<const uint8_t>> pieces;
  size_t n = 0;
  while (n < room) {
    const size_t take = std::min(room - n, source.size() - replay_pos_);
    const std::span<const uint8_t>& piece = pieces.emplace_back(source.data() + replay_pos_, take);
    if (keep_oracle_) oracle_.bytes.insert(oracle_.bytes.end(), piece.begin(), piece.end());
    replay_pos_ = (replay_pos_ + take) % source.size();
    n += take;
  }
  delivered_ += n;
  stream_end_ += n;
  oracle_.delivered += n;
  registers.counters().bytes += static_cast<uint32_t>(n);
  return pieces;
}

void StreamSource::deliver(size_t n, std::vector<uint8_t>& out, CaptureRegisters& registers) {
  if (n == 0) return;
  const auto first = fifo_.begin() + static_cast<std::ptrdiff_t>(fifo_pos_);
  out.insert(out.end(), first, first + static_cast<std::ptrdiff_t>(n));
  if (keep_oracle_) oracle_.bytes.insert(oracle_.bytes.end(), first, first + static_cast<std::ptrdiff_t>(n));
  fifo_pos_ += n;
  delivered_ += n;
  oracle_.delivered += n;
  CaptureCounters& c = registers.counters();
  c.bytes += static_cast<uint32_t>(n);
  // A record counts once its last byte has left the board.
  while (counted_pos_ < counted_.size() && counted_[counted_pos_].end <= delivered_) {
    if (counted_[counted_pos_].kind == RecordKind::Transaction) {
      ++c.packets;
      ++c.seq;
      ++c.capture_packets;
    } else {
      ++c.events;
    }
    ++counted_pos_;
  }
  if (fifo_pos_ * 2 > fifo_.size()) {
    fifo_.erase(fifo_.begin(), fifo_.begin() + static_cast<std::ptrdiff_t>(fifo_pos_));
    fifo_pos_ = 0;
  }
  if (counted_pos_ * 2 > counted_.size()) {
    counted_.erase(counted_.begin(), counted_.begin() + static_cast<std::ptrdiff_t>(counted_pos_));
    counted_pos_ = 0;
  }
}

}  // namespace zub::sim
