// The state behind a simulated bulk queue: the claim it keeps open, its transfers with their
// buffers, the completions not taken yet, and for IN the pump that moves the board's stream
// into the waiting transfers while the owner waits. The sim host's bulk queues and the usbfs
// front (the board as a Linux usbfs device) both move their transfers through it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/usb_host.hpp"
#include "sim/sim_bus.hpp"

namespace zub::sim {

// The claimed interface: released (and logged closed) when the device and all its queues
// are gone.
class Claim {
 public:
  Claim(std::shared_ptr<SimBus> bus, BoardRef ref);
  ~Claim();
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

  SimBus& bus() { return *bus_; }
  const BoardRef& ref() const { return ref_; }

  // The device (or one of its queues) reported the board gone; the claim stays dead. Any thread.
  void note(const platform::TransferResult& result);
  bool disconnected() const { return disconnected_.load(); }

 private:
  std::shared_ptr<SimBus> bus_;
  BoardRef ref_;
  std::atomic<bool> disconnected_{false};
};

// One transfer of a simulated queue, with its buffer (IN only). Counted on the bus, so that
// tests see when it is freed.
class SimTransfer {
 public:
  explicit SimTransfer(SimBus& bus);
  ~SimTransfer();
  SimTransfer(const SimTransfer&) = delete;
  SimTransfer& operator=(const SimTransfer&) = delete;

  std::vector<uint8_t> buffer;
  size_t length = 0;
  size_t filled = 0;       // streamed bytes in the buffer so far
  size_t target = 0;       // the transfer ends once it holds this much (a short packet)
  // ... or this long after its first byte arrived, at first_byte_at.
  std::optional<std::chrono::nanoseconds> short_after;
  std::chrono::steady_clock::time_point first_byte_at{};
  bool in_flight = false;  // submitted, not completed yet
  bool pending = false;    // submitted, completion not taken yet
  bool hung = false;       // ignores cancels (fault "hang")
  // A whole transfer of a replay buffer: its bytes, in place of the buffer's, kept alive by
  // `replay` (a board's DMA costs the host no copy; neither does this).
  std::span<const uint8_t> replayed;
  std::shared_ptr<const std::vector<uint8_t>> replay;

 private:
  SimBus* bus_;
};

// What the simulated transfers complete into. Shared with every hung transfer the bus holds,
// so that one left in flight by release still has its buffer and the claim (the device stays
// open) until it completes. An IN queue also pulls the board's stream into its transfers,
// in submission order, while its owner waits in next_completion.
class SimQueueState {
 public:
  SimQueueState(std::shared_ptr<Claim> claim, uint8_t endpoint) : claim_(std::move(claim)), endpoint_(endpoint) {}

  Claim& claim() { return *claim_; }
  SimBus& bus() { return claim_->bus(); }
  uint8_t endpoint() const { return endpoint_; }
  bool is_in() const { return endpoint_ & 0x80; }

  // Checks that `slot` may be submitted. Throws HostError.
  void check_free(size_t slot);

  // Puts `slot` in flight; returns its buffer (empty for OUT).
  std::span<uint8_t> start(size_t slot, size_t length, bool hung, size_t target = 0,
                           std::optional<std::chrono::nanoseconds> short_after = std::nullopt);

  // The simulator's transfer callback. Once the queue is released the transfer is freed
  // with its buffer instead of queued.
  void complete(size_t slot, platform::TransferResult result);

  // A start or stop of the board's stream: a reader waiting with nothing to stream looks again.
  void wake();

  // Ends one transfer in flight as a cancel does, with what the board had sent into it; a
  // hung one ignores it. False when the slot is not in flight (or the queue is released).
  bool cancel_one(size_t slot);

  // In-flight transfers that a cancel ends, with their lengths; none once released.
  std::vector<std::pair<size_t, size_t>> cancellable();

  // The next completion, pulling the board's stream (IN) while it waits up to `timeout`;
  // nothing when none came, none is pending or the queue is released.
  std::optional<platform::BulkCompletion> next_completion(std::chrono::milliseconds timeout);

  // Drops what was not taken and frees every transfer that ended; from now on completions
  // free their transfer. Returns the transfers to cancel, or nothing when released before.
  std::optional<std::vector<std::pair<size_t, size_t>>> mark_released();

  // Waits up to `timeout` for the transfers in flight; returns how many are left.
  size_t wait_idle(std::chrono::milliseconds timeout);

  size_t pending() const;

 private:
  // Requires: mutex_ held.
  void complete_locked(size_t slot, platform::TransferResult result);
  // Requires: mutex_ held.
  platform::BulkCompletion take_completion();
  // Requires: mutex_ held.
  SimTransfer* front();
  // Puts the staged bytes into the transfers in submission order; a transfer ends at its
  // target. Requires: mutex_ held.
  void place();
  // Puts bytes into the transfers; returns how many found room. A transfer that a replay
  // buffer's bytes fill whole completes with a view of them. Requires: mutex_ held.
  size_t place(std::span<const uint8_t> bytes, const std::shared_ptr<const std::vector<uint8_t>>& replay = nullptr);
  // Requires: mutex_ held.
  void finish(size_t slot, platform::TransferResult result);
  // Moves the board's stream into the waiting transfers. Returns when more is due, or
  // nullopt when nothing streams. Requires: mutex_ held through `lock`; releases it while
  // the bus works.
  std::optional<std::chrono::nanoseconds> pump(std::unique_lock<std::mutex>& lock);
  // The read being filled ends short once its first byte has waited its time; otherwise
  // returns how long that still is, or, while it is empty, when to look for a first byte.
  // Requires: mutex_ held.
  std::optional<std::chrono::nanoseconds> end_waiting_read();
  // The cancels that came while the board was sending. Requires: mutex_ held.
  void apply_deferred_cancels();
  // Logs the completions the stream made, outside the queue's mutex.
  std::optional<std::chrono::nanoseconds> flush_log(std::unique_lock<std::mutex>& lock,
                                                    std::optional<std::chrono::nanoseconds> due);

  // Constant after construction.
  const std::shared_ptr<Claim> claim_;
  const uint8_t endpoint_;

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<size_t, std::unique_ptr<SimTransfer>> slots_;
  std::deque<platform::BulkCompletion> completions_;
  std::deque<size_t> order_;      // IN transfers the stream fills, in submission order
  std::vector<uint8_t> staged_;   // streamed bytes not placed yet (a read ended meanwhile)
  std::vector<std::pair<size_t, platform::TransferResult>> unlogged_;
  size_t in_flight_ = 0;
  size_t pending_ = 0;  // submitted slots whose completion is not taken yet
  uint64_t wake_ = 0;
  bool released_ = false;
  bool pumping_ = false;                 // the owner is in the bus, pulling the stream
  std::vector<size_t> deferred_cancels_;  // cancel_one calls made meanwhile

  // Owned by the queue's owner thread (only next_completion uses it).
  std::vector<uint8_t> incoming_;
  std::optional<std::chrono::steady_clock::time_point> last_pull_at_;  // of the stream
  std::chrono::steady_clock::time_point bytes_since_{};  // the bytes being placed came after this
};

// The bytes a hung transfer writes when the simulator finally lets it go, as a board's late
// completion would: straight into the buffer it was given.
inline constexpr uint8_t kLateByte = 0xA5;

// Puts a read of `length` bytes in flight in `slot` as the board takes it: failed at once,
// held by a "hang" fault until the simulator lets it go, or waiting for the stream.
// Requires: the slot is free (check_free).
void start_in(const std::shared_ptr<SimQueueState>& state, size_t slot, size_t length);

}  // namespace zub::sim
