// The three channel kinds between threads: an unbounded command channel, a bounded channel of
// N slots, and a one-shot reply (promise/future).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zub::platform {

enum class SendStatus {
  Sent,
  Timeout,  // every slot stayed taken for the whole wait
  Closed,   // the receiver is gone
};

enum class ReceiveStatus {
  Received,
  Timeout,  // nothing arrived in time
  Closed,   // every sender is gone and nothing is queued
};

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(size_t capacity) : capacity(capacity) {}

  const size_t capacity;  // 0: unbounded
  std::mutex mutex;
  std::condition_variable readable;
  std::condition_variable writable;
  std::condition_variable sender_blocked;  // for wait_for_blocked_senders_for_test only
  // Guarded by mutex.
  std::deque<T> queue;
  size_t senders = 1;
  size_t blocked_senders = 0;  // waiting in push for a free slot
  bool receiver_alive = true;
};

template <class T>
class SenderBase {
 public:
  explicit SenderBase(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
  SenderBase(const SenderBase& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  SenderBase(SenderBase&&) noexcept = default;
  SenderBase& operator=(const SenderBase& other) {
    if (this != &other) {
      SenderBase copy(other);
      std::swap(state_, copy.state_);
    }
    return *this;
  }
  SenderBase& operator=(SenderBase&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~SenderBase() { release(); }

  // False once the receiver is gone.
  bool receiver_alive() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

 protected:
  // Queues `item`, first waiting for a free slot when the channel is bounded: without a
  // limit for as long as it takes, else at most `limit`. `item` stays untouched unless sent.
  SendStatus push(T& item, std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    if (!state_) return SendStatus::Closed;
    {
      std::unique_lock lock(state_->mutex);
      const auto can_go = [&] {
        return !state_->receiver_alive || state_->capacity == 0 || state_->queue.size() < state_->capacity;
      };
      if (!can_go()) {
        ++state_->blocked_senders;
        state_->sender_blocked.notify_all();
        if (limit) {
          state_->writable.wait_for(lock, *limit, can_go);
        } else {
          state_->writable.wait(lock, can_go);
        }
        --state_->blocked_senders;
      }
      if (!state_->receiver_alive) return SendStatus::Closed;
      if (!can_go()) return SendStatus::Timeout;
      state_->queue.push_back(std::move(item));
    }
    state_->readable.notify_one();
    return SendStatus::Sent;
  }

  std::shared_ptr<ChannelState<T>> state_;

 private:
  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->senders;
    }
    state_->readable.notify_all();
    state_.reset();
  }
};

}  // namespace detail

// Receiving end, shared by both channel kinds. When it goes, queued items are dropped (a
// queued command's reply promise breaks, so its waiting caller sees that) and senders fail.
template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Blocks up to `timeout` for the next item.
  ReceiveStatus receive_for(std::chrono::milliseconds timeout, std::optional<T>& item) {
    std::unique_lock lock(state_->mutex);
    const bool ready = state_->readable.wait_for(
        lock, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (!state_->queue.empty()) {
      item.emplace(std::move(state_->queue.front()));
      state_->queue.pop_front();
      lock.unlock();
      state_->writable.notify_one();
      return ReceiveStatus::Received;
    }
    return ready ? ReceiveStatus::Closed : ReceiveStatus::Timeout;
  }

  // Blocks until an item arrives; nullopt once every sender is gone and the queue is empty.
  std::optional<T> receive() {
    std::optional<T> item;
    while (receive_for(std::chrono::hours(1), item) == ReceiveStatus::Timeout) {
    }
    return item;
  }

  // Test-only: blocks until at least `count` senders wait for a free slot.
  void wait_for_blocked_senders_for_test(size_t count) {
    std::unique_lock lock(state_->mutex);
    state_->sender_blocked.wait(lock, [&] { return state_->blocked_senders >= count; });
  }

  // Ends the channel now: senders fail from here on and queued items are destroyed.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
    state_->writable.notify_all();
    state_.reset();
    // `dropped` is destroyed here, outside the lock.
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// Sending end of the unbounded command channel; copyable (many producers).
template <class T>
class CommandSender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;

  // Never blocks. False (and `item` untouched) once the receiver is gone.
  bool send(T& item) { return this->push(item) == SendStatus::Sent; }
  bool send(T&& item) { return this->push(item) == SendStatus::Sent; }
};

// Sending end of the bounded channel; copyable.
template <class T>
class BoundedSender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;

  // Blocks while all slots are taken. False (and `item` untouched) once the receiver is gone,
  // including while blocked.
  bool send(T& item) { return this->push(item) == SendStatus::Sent; }
  bool send(T&& item) { return this->push(item) == SendStatus::Sent; }
  // As send, but waits at most `limit` for a free slot: Timeout (and `item` untouched) when
  // none came free, so a receiver that stopped taking cannot hold the sender for ever.
  SendStatus send_for(T& item, std::chrono::milliseconds limit) { return this->push(item, limit); }
};

template <class T>
std::pair<CommandSender<T>, Receiver<T>> make_command_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>(0);
  return {CommandSender<T>(state), Receiver<T>(state)};
}

// Requires: slots >= 1.
template <class T>
std::pair<BoundedSender<T>, Receiver<T>> make_bounded_channel(size_t slots) {
  auto state = std::make_shared<detail::ChannelState<T>>(slots);
  return {BoundedSender<T>(state), Receiver<T>(state)};
}

// One-shot reply: the command carries the promise, the caller waits on the future. A promise
// destroyed without a value gives the waiter std::future_error (broken_promise).
template <class T>
struct Reply {
  std::promise<T> promise;
  std::future<T> future = promise.get_future();
};

}  // namespace zub::platform
