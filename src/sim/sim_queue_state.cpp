// The simulated bulk queue's state: slots, completions, cancels and the stream pump.
#include "sim/sim_queue_state.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace zub::sim {

using platform::BulkCompletion;
using platform::HostError;
using platform::HostErrorKind;
using platform::TransferFailure;
using platform::TransferResult;

Claim::Claim(std::shared_ptr<SimBus> bus, BoardRef ref) : bus_(std::move(bus)), ref_(ref) {}

Claim::~Claim() { bus_->close(ref_); }

void Claim::note(const TransferResult& result) {
  if (result.error && result.error->failure == TransferFailure::Disconnected) disconnected_.store(true);
}

SimTransfer::SimTransfer(SimBus& bus) : bus_(&bus) { bus_->bulk_transfer_made(); }

SimTransfer::~SimTransfer() { bus_->bulk_transfer_freed(); }

void SimQueueState::check_free(size_t slot) {
  std::lock_guard lock(mutex_);
  if (released_) throw HostError(HostErrorKind::Other, "bulk queue released");
  const auto it = slots_.find(slot);
  if (it != slots_.end() && it->second->pending) {
    throw HostError(HostErrorKind::Other, fmt::format("bulk slot {} is in use", slot));
  }
}

std::span<uint8_t> SimQueueState::start(size_t slot, size_t length, bool hung, size_t target,
                                        std::optional<std::chrono::nanoseconds> short_after) {
  std::lock_guard lock(mutex_);
  auto& transfer = slots_[slot];
  if (!transfer) transfer = std::make_unique<SimTransfer>(claim_->bus());
  // The buffers circulate: a slot read again for the same length keeps its buffer.
  if (is_in() && transfer->buffer.size() != length) transfer->buffer = std::vector<uint8_t>(length);
  transfer->length = length;
  transfer->filled = 0;
  transfer->replayed = {};
  transfer->replay.reset();
  transfer->target = std::clamp<size_t>(target == 0 ? length : target, std::min<size_t>(length, 1), length);
  transfer->short_after = short_after;
  transfer->in_flight = true;
  transfer->pending = true;
  transfer->hung = hung;
  ++in_flight_;
  ++pending_;
  // A hung transfer gets nothing from the stream: it only ends when the simulator lets it go.
  if (is_in() && !hung && length != 0) order_.push_back(slot);
  return transfer->buffer;
}

void SimQueueState::complete(size_t slot, TransferResult result) {
  {
    std::lock_guard lock(mutex_);
    complete_locked(slot, result);
  }
  changed_.notify_all();
}

void SimQueueState::wake() {
  {
    std::lock_guard lock(mutex_);
    ++wake_;
  }
  changed_.notify_all();
}

bool SimQueueState::cancel_one(size_t slot) {
  {
    std::lock_guard lock(mutex_);
    const auto it = slots_.find(slot);
    if (released_ || it == slots_.end() || !it->second->in_flight) return false;
    if (it->second->hung) return true;
    if (pumping_) {
      // The board is sending: the bytes it pulled for this read still go into it, and the
      // read ends with them (a cancel mid-transfer loses nothing the board sent).
      deferred_cancels_.push_back(slot);
      return true;
    }
    complete_locked(slot, TransferResult{0, platform::TransferError{TransferFailure::Cancelled, 0}});
  }
  changed_.notify_all();
  return true;
}

std::vector<std::pair<size_t, size_t>> SimQueueState::cancellable() {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<size_t, size_t>> result;
  if (released_) return result;
  for (const auto& [slot, transfer] : slots_) {
    if (transfer->in_flight && !transfer->hung) result.emplace_back(slot, transfer->length);
  }
  return result;
}

std::optional<BulkCompletion> SimQueueState::next_completion(std::chrono::milliseconds timeout) {
  SimBus& bus = claim_->bus();
  const auto deadline = bus.now() + timeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!completions_.empty()) return take_completion();
    if (pending_ == 0 || released_) return std::nullopt;
    const uint64_t epoch = wake_;
    const auto due = is_in() ? pump(lock) : std::nullopt;
    if (!completions_.empty()) continue;
    if (released_) return std::nullopt;
    const auto now = bus.now();
    if (now >= deadline) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
    if (bus.time_injected()) {
      // The simulator's own time: a test clock moves on to when the bytes are there, or
      // to the end of the wait. Nothing here waits in real time.
      lock.unlock();
      bus.sleep(due ? std::min(*due, left) : left);
      lock.lock();
      continue;
    }
    const bool woken = changed_.wait_for(lock, due ? std::min(*due, left) : left,
                                         [&] { return !completions_.empty() || wake_ != epoch || released_; });
    // Nothing streams and nothing happened: the wait ran out.
    if (!due && !woken) return std::nullopt;
  }
}

std::optional<std::vector<std::pair<size_t, size_t>>> SimQueueState::mark_released() {
  std::lock_guard lock(mutex_);
  if (released_) return std::nullopt;
  std::vector<std::pair<size_t, size_t>> cancel;
  for (const auto& [slot, transfer] : slots_) {
    if (transfer->in_flight && !transfer->hung) cancel.emplace_back(slot, transfer->length);
  }
  released_ = true;
  completions_.clear();
  pending_ = 0;
  staged_.clear();
  std::erase_if(slots_, [](const auto& entry) { return !entry.second->in_flight; });
  return cancel;
}

size_t SimQueueState::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return in_flight_ == 0; });
  return in_flight_;
}

size_t SimQueueState::pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

void SimQueueState::complete_locked(size_t slot, TransferResult result) {
  const auto it = slots_.find(slot);
  if (it == slots_.end() || !it->second->in_flight) return;
  SimTransfer& transfer = *it->second;
  claim_->note(result);
  transfer.in_flight = false;
  transfer.hung = false;
  --in_flight_;
  std::erase(order_, slot);
  // A cancelled read hands over what the board had already sent into it.
  if (result.error && result.error->failure == TransferFailure::Cancelled && result.length == 0) {
    result.length = transfer.filled;
  }
  if (released_) {
    slots_.erase(it);
  } else {
    std::span<const uint8_t> data;
    if (is_in()) {
      result.length = std::min(result.length, transfer.buffer.size());
      data = transfer.replay ? transfer.replayed.first(result.length)
                             : std::span<const uint8_t>(transfer.buffer).first(result.length);
    }
    completions_.push_back(BulkCompletion{slot, result, data});
  }
}

BulkCompletion SimQueueState::take_completion() {
  BulkCompletion completion = completions_.front();
  completions_.pop_front();
  // Taking a completion frees its slot for the next submit.
  slots_.at(completion.slot)->pending = false;
  --pending_;
  return completion;
}

SimTransfer* SimQueueState::front() {
  if (order_.empty()) return nullptr;
  return slots_.at(order_.front()).get();
}

void SimQueueState::place() {
  const size_t placed = place(staged_);
  staged_.erase(staged_.begin(), staged_.begin() + static_cast<std::ptrdiff_t>(placed));
}

size_t SimQueueState::place(std::span<const uint8_t> bytes, const std::shared_ptr<const std::vector<uint8_t>>& replay) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    SimTransfer* transfer = front();
    if (!transfer) break;
    if (replay && transfer->filled == 0 && bytes.size() - pos >= transfer->target) {
      transfer->replayed = bytes.subspan(pos, transfer->target);
      transfer->replay = replay;
      transfer->filled = transfer->target;
      pos += transfer->target;
      finish(order_.front(), TransferResult{transfer->filled, std::nullopt});
      continue;
    }
    const size_t take = std::min(bytes.size() - pos, transfer->target - transfer->filled);
    if (transfer->filled == 0 && take != 0) transfer->first_byte_at = bytes_since_;
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(pos), take,
                transfer->buffer.begin() + static_cast<std::ptrdiff_t>(transfer->filled));
    transfer->filled += take;
    pos += take;
    if (transfer->filled >= transfer->target) finish(order_.front(), TransferResult{transfer->filled, std::nullopt});
  }
  return pos;
}

void SimQueueState::finish(size_t slot, TransferResult result) {
  const size_t length = slots_.at(slot)->length;
  complete_locked(slot, result);
  unlogged_.push_back({length, result});
}

std::optional<std::chrono::nanoseconds> SimQueueState::pump(std::unique_lock<std::mutex>& lock) {
  const auto now = claim_->bus().now();
  if (!last_pull_at_) last_pull_at_ = now;
  bytes_since_ = *last_pull_at_;  // staged bytes came with earlier pulls
  place();
  if (!completions_.empty() || order_.empty()) return flush_log(lock, std::nullopt);
  size_t room = 0;
  for (size_t slot : order_) {
    const SimTransfer& transfer = *slots_.at(slot);
    room += transfer.target - transfer.filled;
  }
  room -= std::min(room, staged_.size());
  const size_t need = front()->target - front()->filled;
  incoming_.clear();
  pumping_ = true;
  lock.unlock();
  const StreamPull pull = claim_->bus().stream_pull(claim_->ref(), endpoint_, room, need, incoming_);
  lock.lock();
  pumping_ = false;
  if (released_) {
    deferred_cancels_.clear();
    return std::nullopt;
  }
  // The board made these bytes since the previous pull.
  bytes_since_ = *std::exchange(last_pull_at_, now);
  if (pull.failure) {
    // The endpoint failed: every read waiting on it ends so, with what had arrived.
    staged_.clear();
    const std::vector<size_t> waiting(order_.begin(), order_.end());
    for (size_t slot : waiting) finish(slot, TransferResult{slots_.at(slot)->filled, pull.failure});
    apply_deferred_cancels();
    return flush_log(lock, std::nullopt);
  }
  if (pull.fail_one) {
    // A read that fails before it got anything, so no streamed byte is lost with it.
    for (size_t slot : order_) {
      if (slots_.at(slot)->filled == 0) {
        finish(slot, TransferResult{0, pull.fail_one});
        break;
      }
    }
  }
  if (pull.replay) {
    // Straight into the transfers; only what finds no room waits in staged_.
    for (std::span<const uint8_t> piece : pull.replayed) {
      const size_t placed = staged_.empty() ? place(piece, pull.replay) : 0;
      staged_.insert(staged_.end(), piece.begin() + static_cast<std::ptrdiff_t>(placed), piece.end());
    }
  } else if (staged_.empty()) {
    staged_.swap(incoming_);  // the common case: no copy
  } else {
    staged_.insert(staged_.end(), incoming_.begin(), incoming_.end());
  }
  place();
  if (pull.drained && staged_.empty()) {
    // The board has nothing more: the read being filled ends short.
    if (SimTransfer* transfer = front(); transfer && transfer->filled != 0) {
      finish(order_.front(), TransferResult{transfer->filled, std::nullopt});
    }
  }
  apply_deferred_cancels();
  std::optional<std::chrono::nanoseconds> due = pull.next_due;
  // While the board streams; a read waiting for a stream that is off waits for ever.
  if (const auto flush_due = end_waiting_read(); flush_due && due) due = std::min(*due, *flush_due);
  return flush_log(lock, due);
}

std::optional<std::chrono::nanoseconds> SimQueueState::end_waiting_read() {
  SimTransfer* transfer = front();
  if (!transfer || !transfer->short_after) return std::nullopt;
  if (transfer->filled == 0) return transfer->short_after;
  const auto waited = claim_->bus().now() - transfer->first_byte_at;
  if (waited < *transfer->short_after) return *transfer->short_after - waited;
  finish(order_.front(), TransferResult{transfer->filled, std::nullopt});
  return std::nullopt;
}

void SimQueueState::apply_deferred_cancels() {
  for (size_t slot : std::exchange(deferred_cancels_, {})) {
    complete_locked(slot, TransferResult{0, platform::TransferError{TransferFailure::Cancelled, 0}});
  }
}

std::optional<std::chrono::nanoseconds> SimQueueState::flush_log(std::unique_lock<std::mutex>& lock,
                                                                 std::optional<std::chrono::nanoseconds> due) {
  if (unlogged_.empty()) return due;
  std::vector<std::pair<size_t, TransferResult>> lines;
  lines.swap(unlogged_);
  lock.unlock();
  for (const auto& [length, result] : lines) claim_->bus().log_bulk_in_done(claim_->ref(), endpoint_, length, result);
  lock.lock();
  return due;
}

void start_in(const std::shared_ptr<SimQueueState>& state, size_t slot, size_t length) {
  Claim& claim = state->claim();
  const BulkInStart start = claim.bus().bulk_in_submitted(claim.ref(), state->endpoint(), length);
  const std::span<uint8_t> buffer = state->start(slot, length, start.hangs, start.target, start.short_after);
  if (start.failure) {
    state->complete(slot, TransferResult{0, start.failure});
  } else if (start.hangs) {
    claim.bus().hold_hung([state, slot, buffer] {
      std::fill(buffer.begin(), buffer.end(), kLateByte);
      const TransferResult result{buffer.size(), platform::TransferError{TransferFailure::Cancelled, 0}};
      state->claim().bus().log_bulk_in_done(state->claim().ref(), state->endpoint(), buffer.size(), result);
      state->complete(slot, result);
    });
  }
  // Otherwise the read waits: the board has nothing to stream yet.
}

}  // namespace zub::sim
