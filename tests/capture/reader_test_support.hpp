// Test support for the capture reader: a bulk IN queue that plays a script of completions,
// cancels as the USB layer does, and can keep a transfer that never comes back; and a board
// that streams in real time.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/board_test_support.hpp"
#include "platform/named_thread.hpp"
#include "platform/usb_host.hpp"
#include "traffic/encoder.hpp"

namespace zub::test {

// One answer of next_completion, in script order.
struct ReaderStep {
  enum class Kind { Data, Error, Timeout, Stop, Call } kind = Kind::Timeout;
  traffic::Bytes bytes;            // Data: what the oldest pending transfer brings
  platform::TransferError error;  // Error: how it fails
  std::function<void()> action;    // Call: what happens meanwhile

  static ReaderStep data(traffic::Bytes bytes) { return {Kind::Data, std::move(bytes), {}, {}}; }
  static ReaderStep fail(platform::TransferFailure failure, uint32_t os_code = 0) {
    return {Kind::Error, {}, {failure, os_code}, {}};
  }
  static ReaderStep timeout() { return {}; }
  // Sets the stop flag, as the engine does, and answers "nothing yet".
  static ReaderStep stop() { return {Kind::Stop, {}, {}, {}}; }
  // Runs `action` on the reader's thread and answers "nothing yet" at once.
  static ReaderStep call(std::function<void()> action) { return {Kind::Call, {}, {}, std::move(action)}; }
};

// What the queue saw; outlives the queue, which the reader destroys at its end. Also the
// "backend" that keeps the buffers of transfers a release left in flight.
struct FakeUsb {
  size_t submits = 0;             // by the reader (the initial eight are not counted)
  size_t submits_after_stop = 0;
  size_t cancels = 0;
  size_t releases = 0;
  size_t left_at_release = 0;
  std::chrono::milliseconds release_timeout{0};
  bool destroyed_before_release = false;
  std::chrono::nanoseconds cancelled_at{0};
  std::string thread_name;
  std::vector<std::shared_ptr<std::vector<uint8_t>>> abandoned;

  // The board writes into what it still holds, long after the reader ended.
  void complete_late() {
    for (auto& buffer : abandoned) std::fill(buffer->begin(), buffer->end(), uint8_t{0xAB});
    abandoned.clear();
  }
};

class ScriptedBulkQueue final : public platform::BulkQueue {
 public:
  ScriptedBulkQueue(std::deque<ReaderStep> script, std::shared_ptr<std::atomic<bool>> stop,
                    std::shared_ptr<FakeClock> clock, std::shared_ptr<FakeUsb> usb)
      : script_(std::move(script)), stop_(std::move(stop)), clock_(std::move(clock)), usb_(std::move(usb)) {}

  ~ScriptedBulkQueue() override {
    if (!released_) usb_->destroyed_before_release = true;
  }

  // Slots whose transfer ignores the cancel; with `returns_after`, it comes back (cancelled)
  // after that many further empty waits.
  void hang_on_cancel(size_t slot, std::optional<size_t> returns_after = std::nullopt) {
    hung_.insert(slot);
    hung_returns_after_ = returns_after;
  }

  uint8_t endpoint() const override { return 0x81; }

  void submit(size_t slot, size_t length) override {
    if (released_) throw platform::HostError(platform::HostErrorKind::Other, "bulk queue released");
    if (counting_ && submit_failure) throw *submit_failure;
    if (std::find(fifo_.begin(), fifo_.end(), slot) != fifo_.end()) {
      throw platform::HostError(platform::HostErrorKind::Other, "slot in use");
    }
    auto& buffer = buffers_[slot];
    if (!buffer || buffer->size() != length) buffer = std::make_shared<std::vector<uint8_t>>(length);
    // A reader that still read the previous completion would see this.
    std::fill(buffer->begin(), buffer->end(), uint8_t{0xEE});
    fifo_.push_back(slot);
    if (counting_) ++usb_->submits;
    if (stop_->load()) ++usb_->submits_after_stop;
  }

  void submit_out(size_t, std::span<const uint8_t>) override {
    throw platform::HostError(platform::HostErrorKind::Other, "bulk OUT submit on an IN endpoint");
  }

  std::optional<platform::BulkCompletion> next_completion(std::chrono::milliseconds timeout) override {
    usb_->thread_name = platform::current_thread_name();
    if (released_) return std::nullopt;
    if (!script_.empty()) {
      ReaderStep step = std::move(script_.front());
      script_.pop_front();
      switch (step.kind) {
        case ReaderStep::Kind::Data: {
          const size_t slot = take_oldest();
          std::vector<uint8_t>& buffer = *buffers_[slot];
          EXPECT_LE(step.bytes.size(), buffer.size());
          std::copy(step.bytes.begin(), step.bytes.end(), buffer.begin());
          return platform::BulkCompletion{slot, {step.bytes.size(), std::nullopt},
                                          std::span<const uint8_t>(buffer.data(), step.bytes.size())};
        }
        case ReaderStep::Kind::Error:
          return platform::BulkCompletion{take_oldest(), {0, step.error}, {}};
        case ReaderStep::Kind::Timeout:
          clock_->advance(timeout);
          return std::nullopt;
        case ReaderStep::Kind::Stop:
          stop_->store(true);
          return std::nullopt;
        case ReaderStep::Kind::Call:
          step.action();
          return std::nullopt;
      }
    }
    if (!cancelled_) {
      // The script is over: the engine stops the capture.
      stop_->store(true);
      return std::nullopt;
    }
    if (hung_returns_after_ && empty_waits_ >= *hung_returns_after_) hung_.clear();
    for (auto it = fifo_.begin(); it != fifo_.end(); ++it) {
      if (hung_.count(*it) != 0) continue;
      const size_t slot = *it;
      fifo_.erase(it);
      return platform::BulkCompletion{slot, {0, platform::TransferError{platform::TransferFailure::Cancelled, 0}}, {}};
    }
    ++empty_waits_;
    clock_->advance(timeout);
    return std::nullopt;
  }

  void cancel_all() override {
    ++usb_->cancels;
    if (!cancelled_) usb_->cancelled_at = clock_->elapsed();
    cancelled_ = true;
  }

  size_t release(std::chrono::milliseconds timeout) override {
    if (released_) return 0;
    released_ = true;
    ++usb_->releases;
    usb_->release_timeout = timeout;
    usb_->left_at_release = fifo_.size();
    // Transfers still in flight stay with the backend, buffers and all.
    for (size_t slot : fifo_) usb_->abandoned.push_back(buffers_[slot]);
    fifo_.clear();
    buffers_.clear();
    return usb_->left_at_release;
  }

  size_t pending() const override { return fifo_.size(); }

  // Resubmits by the reader fail with this.
  std::optional<platform::HostError> submit_failure;

  // Submits from here on are the reader's.
  void start_counting() { counting_ = true; }

 private:
  size_t take_oldest() {
    if (fifo_.empty()) {
      ADD_FAILURE() << "script completes a transfer while none is pending";
      return 0;
    }
    const size_t slot = fifo_.front();
    fifo_.pop_front();
    return slot;
  }

  std::deque<ReaderStep> script_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<FakeUsb> usb_;
  std::map<size_t, std::shared_ptr<std::vector<uint8_t>>> buffers_;
  std::deque<size_t> fifo_;  // pending slots, oldest first: bulk IN completes in order
  std::set<size_t> hung_;
  std::optional<size_t> hung_returns_after_;
  size_t empty_waits_ = 0;
  bool cancelled_ = false;
  bool released_ = false;
  bool counting_ = false;
};

// Polls `ready` until it holds or `limit` has passed; false then.
template <typename Ready>
bool poll_until(Ready&& ready, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A board's stream paced by real time from construction on: what it has made of `bytes` so
// far, or up to its stop. Its own buffer holds whatever the host has not read yet. Any thread.
class PacedStream {
 public:
  using Clock = std::chrono::steady_clock;

  PacedStream(traffic::Bytes bytes, double bytes_per_second)
      : bytes_(std::move(bytes)), rate_(bytes_per_second), start_(Clock::now()) {}

  const traffic::Bytes& bytes() const { return bytes_; }

  uint64_t made() const {
    const uint64_t stopped = stopped_at_.load();
    if (stopped != kRunning) return stopped;
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    return std::min<uint64_t>(bytes_.size(), static_cast<uint64_t>(seconds * rate_));
  }

  // When `total` bytes will have been made (the end of the stream: never).
  Clock::time_point due(uint64_t total) const {
    if (total > bytes_.size()) return Clock::time_point::max();
    return start_ + std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(total / rate_));
  }

  // Capture off: nothing more is made.
  void stop() {
    uint64_t running = kRunning;
    stopped_at_.compare_exchange_strong(running, made());
  }

 private:
  static constexpr uint64_t kRunning = ~uint64_t{0};

  const traffic::Bytes bytes_;
  const double rate_;
  const Clock::time_point start_;
  std::atomic<uint64_t> stopped_at_{kRunning};
};

// Bulk IN over a PacedStream: a read completes once a whole transfer's worth has been made
// and not read. A cancel stops the stream; the cancelled reads then come back at once with
// what the board still buffers, as a board drains its buffer after capture off.
class PacedBulkQueue final : public platform::BulkQueue {
 public:
  explicit PacedBulkQueue(std::shared_ptr<PacedStream> stream) : stream_(std::move(stream)) {}

  uint8_t endpoint() const override { return 0x81; }

  void submit(size_t slot, size_t length) override {
    if (released_) throw platform::HostError(platform::HostErrorKind::Other, "bulk queue released");
    buffers_[slot].resize(length);
    fifo_.push_back(slot);
  }

  void submit_out(size_t, std::span<const uint8_t>) override {
    throw platform::HostError(platform::HostErrorKind::Other, "bulk OUT submit on an IN endpoint");
  }

  std::optional<platform::BulkCompletion> next_completion(std::chrono::milliseconds timeout) override {
    if (released_ || fifo_.empty()) return std::nullopt;
    std::vector<uint8_t>& buffer = buffers_[fifo_.front()];
    if (!cancelled_) {
      const auto deadline = PacedStream::Clock::now() + timeout;
      while (stream_->made() - read_ < buffer.size()) {
        if (PacedStream::Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_until(std::min(deadline, stream_->due(read_ + buffer.size())));
      }
    }
    const size_t slot = fifo_.front();
    fifo_.pop_front();
    const size_t n = std::min<uint64_t>(stream_->made() - read_, buffer.size());
    const auto from = stream_->bytes().begin() + static_cast<ptrdiff_t>(read_);
    std::copy(from, from + static_cast<ptrdiff_t>(n), buffer.begin());
    read_ += n;
    std::optional<platform::TransferError> error;
    if (cancelled_) error = platform::TransferError{platform::TransferFailure::Cancelled, 0};
    return platform::BulkCompletion{slot, {n, error}, std::span<const uint8_t>(buffer.data(), n)};
  }

  void cancel_all() override {
    cancelled_ = true;
    stream_->stop();
  }

  size_t release(std::chrono::milliseconds) override {
    if (released_) return 0;
    released_ = true;
    const size_t left = fifo_.size();
    fifo_.clear();
    return left;
  }

  size_t pending() const override { return fifo_.size(); }

 private:
  std::shared_ptr<PacedStream> stream_;
  std::map<size_t, std::vector<uint8_t>> buffers_;
  std::deque<size_t> fifo_;  // pending slots, oldest first
  uint64_t read_ = 0;        // stream bytes handed to the host
  bool cancelled_ = false;
  bool released_ = false;
};

}  // namespace zub::test
