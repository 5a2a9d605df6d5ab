// Test support for the throughput probe: a capture board whose registers are the simulator's
// and whose bulk IN 0x81 is a scripted queue on the fake clock, streaming at a set rate while
// PROBE_CTRL says so and counting what it delivers in the board's counters.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/probe.hpp"
#include "core/board_test_support.hpp"
#include "core/discovery.hpp"
#include "sim/board_model.hpp"

namespace zub::test {

// What the scripted queue does and what it saw; shared by the queue and the test.
struct ScriptedStream {
  // Set by the test.
  double rate = 60e6;                    // bytes per second of fake time while streaming
  // Tested against streamed_reads, so a value of 10 fails the 10th, 20th, and so on. Zero skips
  // the test and avoids a modulo by zero.
  size_t fail_every = 0;                 // every nth streamed read ends with a stall (0: none)
  uint32_t extra_board_bytes = 0;        // counted by the board per read, never delivered
  uint32_t extra_seq = 0;                // per read
  uint32_t drops_per_read = 0;
  bool hang = false;                     // cancelled reads never come back
  std::function<bool()> streaming;       // PROBE_CTRL reads 0x0A
  std::function<void(uint32_t bytes, uint32_t frames)> count;  // the board's counters move

  // Seen by the test.
  size_t submits = 0;
  // Submits whose length is not kProbeTransferBytes. They are still queued.
  size_t bad_lengths = 0;
  size_t streamed_reads = 0;
  // Starts at the maximum, so the first std::min takes the first value seen. It stays at the
  // maximum if no wait happened while streaming.
  size_t fewest_pending_while_streaming = std::numeric_limits<size_t>::max();
  bool cancelled = false;
  // Set only by release(), so having a value shows that release was called.
  std::optional<std::chrono::milliseconds> release_timeout;
  // Reads still in flight when release() ran, which happens only when hang kept them from
  // returning.
  size_t left_in_flight = 0;
  bool destroyed = false;
};

// A fake bulk IN queue. submit records slots in FIFO order. next_completion returns queued
// cancellations first, then, while streaming, completes the oldest slot and advances the fake
// clock by that read's time at the set rate. cancel_all turns in-flight slots into Cancelled
// completions unless hang is set.
class ScriptedBulkIn final : public platform::BulkQueue {
 public:
  // The stream is shared, so the test can still read it after the board destroys the queue. The
  // clock is not owned and must outlive the queue.
  ScriptedBulkIn(std::shared_ptr<ScriptedStream> stream, FakeClock& clock) : s_(std::move(stream)), clock_(&clock) {}
  ~ScriptedBulkIn() override { s_->destroyed = true; }

  uint8_t endpoint() const override { return 0x81; }

  // Throws after release or for a slot already in flight. A wrong length is counted, not rejected.
  void submit(size_t slot, size_t length) override {
    if (released_) throw platform::HostError(platform::HostErrorKind::Other, "bulk queue released");
    if (std::find(in_flight_.begin(), in_flight_.end(), slot) != in_flight_.end()) {
      throw platform::HostError(platform::HostErrorKind::Other, "slot in use");
    }
    ++s_->submits;
    if (length != capture::kProbeTransferBytes) ++s_->bad_lengths;
    in_flight_.push_back(slot);
  }

  void submit_out(size_t, std::span<const uint8_t>) override {
    throw platform::HostError(platform::HostErrorKind::Other, "OUT submit on an IN endpoint");
  }

  // Completions from cancel_all are handed out first and take no fake time. While PROBE_CTRL is
  // not streaming, the whole timeout passes on the fake clock and nothing returns, which is how
  // the drain and the wait after a cancel add up to time.
  std::optional<platform::BulkCompletion> next_completion(std::chrono::milliseconds timeout) override {
    if (!ready_.empty()) {
      auto done = ready_.front();
      ready_.pop_front();
      return done;
    }
    if (released_ || in_flight_.empty()) return std::nullopt;
    if (!s_->streaming()) {
      clock_->advance(timeout);
      return std::nullopt;
    }
    // Sampled before the pop, so the read about to complete is still counted as pending.
    s_->fewest_pending_while_streaming = std::min(s_->fewest_pending_while_streaming, pending());
    const size_t slot = in_flight_.front();
    in_flight_.pop_front();
    const auto bytes = static_cast<uint32_t>(capture::kProbeTransferBytes);
    // One read takes bytes / rate seconds, converted to nanoseconds for the fake clock.
    clock_->advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(bytes / s_->rate)));
    ++s_->streamed_reads;
    // A failed read carries zero bytes and a Stall error, and skips count(), so the board's
    // counters do not move for it.
    if (s_->fail_every != 0 && s_->streamed_reads % s_->fail_every == 0) {
      return platform::BulkCompletion{slot, {0, platform::TransferError{platform::TransferFailure::Stall, 0}}, {}};
    }
    // frames is bytes / 4096, with integer division.
    s_->count(bytes, bytes / 4096);
    return platform::BulkCompletion{slot, {bytes, std::nullopt}, {}};
  }

  void cancel_all() override {
    s_->cancelled = true;
    // Under hang the slots stay in in_flight_, so next_completion keeps returning nothing and
    // release() reports them.
    if (s_->hang) return;
    for (size_t slot : in_flight_) {
      ready_.push_back({slot, {0, platform::TransferError{platform::TransferFailure::Cancelled, 0}}, {}});
    }
    in_flight_.clear();
  }

  // A second call returns 0. The cancelled completions are discarded, so the return value is only
  // the reads that hung.
  size_t release(std::chrono::milliseconds timeout) override {
    if (released_) return 0;
    released_ = true;
    s_->release_timeout = timeout;
    cancel_all();
    ready_.clear();
    s_->left_in_flight = in_flight_.size();
    return in_flight_.size();
  }

  // After release nothing is pending. Before it, pending counts both the reads in flight and the
  // completions not yet taken.
  size_t pending() const override { return released_ ? 0 : in_flight_.size() + ready_.size(); }

 private:
  std::shared_ptr<ScriptedStream> s_;
  FakeClock* clock_;
  std::deque<size_t> in_flight_;
  std::deque<platform::BulkCompletion> ready_;
  bool released_ = false;
};

// The simulator's device with bulk IN replaced by the scripted queue.
class ScriptedDevice final : public platform::UsbDevice {
 public:
  ScriptedDevice(std::unique_ptr<platform::UsbDevice> inner, std::shared_ptr<ScriptedStream> stream, FakeClock& clock)
      : inner_(std::move(inner)), stream_(std::move(stream)), clock_(&clock) {}

  platform::TransferResult control_in(uint8_t request, uint16_t value, uint16_t index, std::span<uint8_t> data,
                                      std::chrono::milliseconds timeout) override {
    return inner_->control_in(request, value, index, data, timeout);
  }
  platform::TransferResult control_out(uint8_t request, uint16_t value, uint16_t index,
                                       std::span<const uint8_t> data, std::chrono::milliseconds timeout) override {
    return inner_->control_out(request, value, index, data, timeout);
  }
  std::unique_ptr<platform::BulkQueue> open_bulk(uint8_t endpoint) override {
    // Only endpoint 0x81 is scripted. Every other endpoint, and all control traffic, goes to the
    // simulator's device.
    if (endpoint == 0x81) return std::make_unique<ScriptedBulkIn>(stream_, *clock_);
    return inner_->open_bulk(endpoint);
  }
  platform::TransferResult clear_halt(uint8_t endpoint) override { return inner_->clear_halt(endpoint); }
  bool disconnected() const override { return inner_->disconnected(); }

 private:
  std::unique_ptr<platform::UsbDevice> inner_;
  std::shared_ptr<ScriptedStream> stream_;
  FakeClock* clock_;
};

inline const char* const kProbeSerial = "ZUB0001";

// A capture-logic board on the fake clock whose bulk IN is scripted.
class ProbeRig {
 public:
  // The faults go to the simulator's device. link_speed replaces only the summary's speed, after
  // summarize_device has filled it in.
  explicit ProbeRig(std::string link_speed = "high", std::vector<sim::FaultRule> faults = {})
      : sim_(make_config(), std::move(faults)), stream_(std::make_shared<ScriptedStream>()) {
    // Both lambdas capture this, so the rig must stay at the address where it was built for as
    // long as the board can call them.
    stream_->streaming = [this] { return model().direct_register(0x03) == capture::kProbeStream; };
    // Adds the delivered bytes and frames to the board's counters, plus the test's per-read
    // extras. This is why extra bytes and extra seq show up only on the board's side.
    stream_->count = [this](uint32_t bytes, uint32_t frames) {
      ScriptedStream& s = *stream_;
      change([&](sim::CaptureCounters& c) {
        c.bytes += bytes + s.extra_board_bytes;
        c.packets += frames;
        c.seq += frames + s.extra_seq;
        c.drops += s.drops_per_read;
      });
    };
    // at(0) throws if the simulator enumerated no device.
    auto records = sim_.host().enumerate();
    core::DeviceSummary summary = core::summarize_device(sim_.host(), records.at(0));
    summary.speed = std::move(link_speed);
    auto device = std::make_unique<ScriptedDevice>(sim_.host().open(records.at(0)), stream_, sim_.clock());
    board_ = std::make_unique<core::Board>(std::move(summary), std::move(device), sim_.clock());
    // Lines logged while the rig was enumerating and opening the board are skipped, so the trace
    // starts at the probe's first write.
    trace_start_ = model().trace().size();
  }

  core::Board& board() { return *board_; }
  FakeClock& clock() { return sim_.clock(); }
  ScriptedStream& stream() { return *stream_; }
  sim::SimHost& host() { return sim_.host(); }

  // Returns a copy. The streaming check calls it again on each wait, so it sees the current
  // PROBE_CTRL value.
  sim::BoardModel model() { return *sim_.host().board_model_for_test(kProbeSerial); }
  void change(const std::function<void(sim::CaptureCounters&)>& change) {
    sim_.host().change_board_for_test(kProbeSerial,
                                      [&](sim::BoardModel& m) { change(m.capture_registers().counters()); });
  }
  // What the board applied since it was opened.
  std::vector<std::string> trace() {
    auto lines = model().trace();
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(trace_start_));
    return lines;
  }

 private:
  static sim::SimBoardConfig make_config() {
    auto config = sim_board(kProbeSerial);
    config.logic = sim::LogicKind::Capture;
    return config;
  }

  SimBoardFixture sim_;
  std::shared_ptr<ScriptedStream> stream_;
  std::unique_ptr<core::Board> board_;
  size_t trace_start_ = 0;
};

}  // namespace zub::test
