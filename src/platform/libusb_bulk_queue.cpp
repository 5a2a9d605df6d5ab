// Queued bulk transfers over libusb's asynchronous interface.
#include "platform/libusb_bulk_queue.hpp"

#include <sys/time.h>  // timeval

#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "platform/libusb_errors.hpp"

namespace zub::platform {

namespace {

// Cancelled transfers come back within milliseconds; a queue gone away with transfers
// still in flight after this long keeps them (leaks) rather than freeing live memory.
constexpr std::chrono::seconds kDrainLimit{10};
constexpr std::chrono::milliseconds kDrainStep{100};

timeval to_timeval(std::chrono::microseconds duration) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(duration.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(duration.count() % 1000000);
  return tv;
}

}  // namespace

LibusbBulkQueue::LibusbBulkQueue(std::shared_ptr<LibusbHandle> handle, uint8_t endpoint)
    : handle_(std::move(handle)), endpoint_(endpoint), shared_(std::make_shared<Shared>()) {}

LibusbBulkQueue::~LibusbBulkQueue() {
  cancel_all();
  const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
  while (true) {
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->in_flight == 0) break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "usb: bulk endpoint 0x%02X closed with transfers still in flight; keeping them\n",
                   endpoint_);
      std::lock_guard lock(shared_->mutex);
      for (auto& [index, slot] : slots_) {
        if (slot->in_flight) (void)slot.release();  // its callback may still run: never free it
      }
      break;
    }
    handle_events_for(kDrainStep);
  }
  for (auto& [index, slot] : slots_) {
    if (slot) libusb_free_transfer(slot->transfer);
  }
}

void LibusbBulkQueue::submit(size_t slot, std::span<uint8_t> buffer) {
  if (!(endpoint_ & LIBUSB_ENDPOINT_IN)) throw HostError(HostErrorKind::Other, "bulk IN submit on an OUT endpoint");
  start(slot, buffer.data(), buffer.size());
}

void LibusbBulkQueue::submit_out(size_t slot, std::span<const uint8_t> data) {
  if (endpoint_ & LIBUSB_ENDPOINT_IN) throw HostError(HostErrorKind::Other, "bulk OUT submit on an IN endpoint");
  // libusb only reads the buffer of an OUT transfer.
  start(slot, const_cast<uint8_t*>(data.data()), data.size());
}

void LibusbBulkQueue::start(size_t index, uint8_t* buffer, size_t length) {
  if (length > static_cast<size_t>(INT32_MAX)) throw HostError(HostErrorKind::Other, "bulk transfer too large");
  Slot* slot = nullptr;
  {
    std::lock_guard lock(shared_->mutex);
    auto& entry = slots_[index];
    if (!entry) {
      entry = std::make_unique<Slot>();
      entry->shared = shared_;
      entry->index = index;
      entry->transfer = libusb_alloc_transfer(0);
      if (!entry->transfer) {
        slots_.erase(index);
        throw HostError(HostErrorKind::Other, "cannot allocate a bulk transfer");
      }
    }
    if (entry->pending) throw HostError(HostErrorKind::Other, fmt::format("bulk slot {} is in use", index));
    slot = entry.get();
    slot->in_flight = true;
    slot->pending = true;
    ++shared_->in_flight;
    ++pending_;
  }
  // A stream has no natural end, so the transfer has no timeout of its own; callers wait
  // with next_completion and cancel.
  libusb_fill_bulk_transfer(slot->transfer, handle_->get(), endpoint_, buffer, static_cast<int>(length),
                            &LibusbBulkQueue::on_transfer_done, slot, 0);
  const int result = libusb_submit_transfer(slot->transfer);
  if (result < 0) {
    {
      std::lock_guard lock(shared_->mutex);
      slot->in_flight = false;
      slot->pending = false;
      --shared_->in_flight;
      --pending_;
    }
    throw host_error_from_libusb(result, fmt::format("cannot submit a transfer on endpoint 0x{:02X}", endpoint_));
  }
}

void LIBUSB_CALL LibusbBulkQueue::on_transfer_done(libusb_transfer* transfer) {
  auto* slot = static_cast<Slot*>(transfer->user_data);
  Shared& shared = *slot->shared;
  TransferResult result;
  result.length = transfer->actual_length > 0 ? static_cast<size_t>(transfer->actual_length) : 0;
  if (transfer->status != LIBUSB_TRANSFER_COMPLETED) result.error = transfer_error_from_status(transfer->status);
  std::lock_guard lock(shared.mutex);
  slot->in_flight = false;
  --shared.in_flight;
  shared.completions.push_back(BulkCompletion{slot->index, result});
  shared.completed = 1;
}

void LibusbBulkQueue::handle_events_for(std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->completions.empty()) return;
    shared_->completed = 0;
  }
  timeval tv = to_timeval(timeout);
  const int result = libusb_handle_events_timeout_completed(handle_->context(), &tv, &shared_->completed);
  if (result < 0 && result != LIBUSB_ERROR_INTERRUPTED && result != LIBUSB_ERROR_TIMEOUT) {
    // Event handling itself failed (rare); pause so that a caller's wait loop does not spin.
    timeval pause = to_timeval(std::chrono::milliseconds(10));
    select(0, nullptr, nullptr, nullptr, &pause);
  }
}

std::optional<BulkCompletion> LibusbBulkQueue::next_completion(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    {
      std::lock_guard lock(shared_->mutex);
      if (!shared_->completions.empty()) {
        BulkCompletion completion = shared_->completions.front();
        shared_->completions.pop_front();
        slots_[completion.slot]->pending = false;
        --pending_;
        return completion;
      }
      if (shared_->in_flight == 0) return std::nullopt;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    handle_events_for(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                      std::chrono::milliseconds(1));
  }
}

void LibusbBulkQueue::cancel_all() {
  std::vector<libusb_transfer*> flying;
  {
    std::lock_guard lock(shared_->mutex);
    for (auto& [index, slot] : slots_) {
      if (slot && slot->in_flight) flying.push_back(slot->transfer);
    }
  }
  // Not under the mutex: libusb takes its own locks here, and a callback on another thread may
  // be waiting for ours. A transfer that completed meanwhile answers NOT_FOUND, harmlessly.
  for (libusb_transfer* transfer : flying) libusb_cancel_transfer(transfer);
}

size_t LibusbBulkQueue::pending() const {
  std::lock_guard lock(shared_->mutex);
  return pending_;
}

}  // namespace zub::platform
