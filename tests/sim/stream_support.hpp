// Test support for the simulated board's stream: a thread-safe clock that only moves when the
// simulator sleeps on it, a capture board opened on it, and a reader that keeps transfers queued.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "sim/sim_host.hpp"

namespace zub::test {

using namespace std::chrono_literals;

class StreamClock {
 public:
  std::chrono::steady_clock::time_point now() {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }

 private:
  std::mutex mutex_;
  std::chrono::steady_clock::time_point now_{};
};

inline constexpr char kSerial[] = "ZUB0001";

// A board with the capture logic loaded, opened on the stream clock.
class StreamBoard {
 public:
  explicit StreamBoard(const sim::SimBoardConfig& config = sim::SimBoardConfig(), std::vector<sim::FaultRule> faults = {},
                       bool keep_stream = true) {
    sim::SimBoardConfig board = config;
    board.serial = kSerial;
    board.logic = sim::LogicKind::Capture;
    sim::SimOptions options;
    options.keep_log = true;
    options.keep_stream = keep_stream;
    options.now = [this] { return clock_.now(); };
    options.sleep = [this](std::chrono::milliseconds d) { clock_.advance(d); };
    host_ = std::make_unique<sim::SimHost>(sim::SimConfig{{std::move(board)}, std::move(faults)}, options);
    device_ = host_->open(host_->enumerate().at(0));
  }

  sim::SimHost& host() { return *host_; }
  platform::UsbDevice& device() { return *device_; }
  StreamClock& clock() { return clock_; }

  void write(std::vector<uint8_t> pairs) {
    EXPECT_TRUE(device_->control_out(0x7C, 0, 0, pairs, 1500ms).ok());
  }
  void indirect(uint8_t address, uint8_t value) { write({0x08, address, 0x09, value}); }
  // Reads one indirect byte through the register window, as the host does.
  uint8_t read_indirect(uint8_t address) {
    write({0x08, address});
    const std::vector<uint8_t> request{0x89, 0x00};
    EXPECT_TRUE(device_->control_out(0x7C, 1, 0, request, 1500ms).ok());
    std::vector<uint8_t> reply(2);
    EXPECT_TRUE(device_->control_in(0x7C, 0, 0, reply, 1500ms).ok());
    return reply[1];
  }
  void start_capture() { indirect(0xE2, 0x11); }
  void stop_capture() { indirect(0xE2, 0x00); }
  sim::CaptureCounters counters() { return host_->board_model_for_test(kSerial)->capture_registers().counters(); }
  uint8_t capture_status() { return host_->board_model_for_test(kSerial)->capture_registers().capture_status(); }
  uint64_t board_ticks() { return host_->board_model_for_test(kSerial)->capture_registers().ticks(); }
  sim::StreamOracle oracle() { return *host_->stream_oracle_for_test(kSerial); }

 private:
  StreamClock clock_;
  std::unique_ptr<sim::SimHost> host_;
  std::unique_ptr<platform::UsbDevice> device_;
};

// Keeps `slots` reads of `length` bytes queued, as the capture reader does.
class StreamReader {
 public:
  StreamReader(platform::UsbDevice& device, size_t slots, size_t length)
      : queue_(device.open_bulk(0x81)), length_(length) {
    for (size_t slot = 0; slot < slots; ++slot) queue_->submit(slot, length_);
  }

  platform::BulkQueue& queue() { return *queue_; }

  // Takes one completion (waiting up to `timeout`), keeps its bytes and requeues the slot
  // unless told not to or the read failed, as a capture does. False when none came.
  bool take(std::chrono::milliseconds timeout = 100ms, bool requeue = true) {
    const auto completion = queue_->next_completion(timeout);
    if (!completion) return false;
    results.push_back(completion->result);
    bytes.insert(bytes.end(), completion->data.begin(), completion->data.end());
    if (requeue && completion->result.ok()) queue_->submit(completion->slot, length_);
    return true;
  }
  // Reads until at least `total` bytes came (or a read failed).
  void read_until(size_t total) {
    while (bytes.size() < total) {
      ASSERT_TRUE(take()) << "the stream stopped at " << bytes.size() << " bytes";
      if (!results.back().ok()) return;
    }
  }
  // Takes what is left after the stream stopped, until nothing more comes.
  void drain() {
    while (take(1ms)) {
    }
  }

  std::vector<uint8_t> bytes;
  std::vector<platform::TransferResult> results;

 private:
  std::unique_ptr<platform::BulkQueue> queue_;
  size_t length_;
};

}  // namespace zub::test
