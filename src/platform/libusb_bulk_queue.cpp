// Queued bulk transfers over libusb's asynchronous interface.
#include "platform/libusb_bulk_queue.hpp"

#include <sys/time.h>  // timeval

#include <algorithm>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "platform/libusb_errors.hpp"

namespace zub::platform {

namespace {

// Cancelled transfers come back within milliseconds; a queue destroyed without release waits
// this long before it leaves what is still in flight to libusb.
constexpr std::chrono::seconds kDrainLimit{10};

timeval to_timeval(std::chrono::microseconds duration) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(duration.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(duration.count() % 1000000);
  return tv;
}

}  // namespace

LibusbBulkQueue::LibusbBulkQueue(std::shared_ptr<LibusbHandle> handle, uint8_t endpoint)
    : endpoint_(endpoint), shared_(std::make_shared<Shared>(std::move(handle))) {}

LibusbBulkQueue::~LibusbBulkQueue() {
  const size_t left = release(kDrainLimit);
  if (left > 0) {
    std::fprintf(stderr,
                 "usb: bulk endpoint 0x%02X closed with %zu transfers still in flight; each is freed once it "
                 "completes\n",
                 endpoint_, left);
  }
}

void LibusbBulkQueue::submit(size_t slot, size_t length) {
  if (!(endpoint_ & LIBUSB_ENDPOINT_IN)) throw HostError(HostErrorKind::Other, "bulk IN submit on an OUT endpoint");
  start(slot, nullptr, length);
}

void LibusbBulkQueue::submit_out(size_t slot, std::span<const uint8_t> data) {
  if (endpoint_ & LIBUSB_ENDPOINT_IN) throw HostError(HostErrorKind::Other, "bulk OUT submit on an IN endpoint");
  start(slot, data.data(), data.size());
}

void LibusbBulkQueue::start(size_t index, const uint8_t* out_data, size_t length) {
  if (length > static_cast<size_t>(INT32_MAX)) throw HostError(HostErrorKind::Other, "bulk transfer too large");
  Slot* slot = nullptr;
  uint8_t* buffer = nullptr;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->released) throw HostError(HostErrorKind::Other, "bulk queue released");
    auto& entry = shared_->slots[index];
    if (!entry) {
      entry = std::make_unique<Slot>();
      entry->shared = shared_.get();
      entry->index = index;
      entry->transfer = libusb_alloc_transfer(0);
      if (!entry->transfer) {
        shared_->slots.erase(index);
        throw HostError(HostErrorKind::Other, "cannot allocate a bulk transfer");
      }
    }
    if (entry->pending) throw HostError(HostErrorKind::Other, fmt::format("bulk slot {} is in use", index));
    slot = entry.get();
    if (out_data) {
      // usbfs copies an OUT transfer's bytes into the kernel when it is submitted, and the
      // completion does not touch them, so the caller's buffer is never read afterwards.
      buffer = const_cast<uint8_t*>(out_data);
    } else {
      // The buffers circulate: a slot read again for the same length keeps its buffer.
      if (slot->buffer.size() != length) slot->buffer = std::vector<uint8_t>(length);
      buffer = slot->buffer.data();
    }
    slot->in_flight = true;
    slot->pending = true;
    ++shared_->in_flight;
    ++shared_->pending;
  }
  // A stream has no natural end, so the transfer has no timeout of its own; callers wait
  // with next_completion and cancel.
  libusb_fill_bulk_transfer(slot->transfer, shared_->handle->get(), endpoint_, buffer, static_cast<int>(length),
                            &LibusbBulkQueue::on_transfer_done, slot, 0);
  const int result = libusb_submit_transfer(slot->transfer);
  shared_->handle->note_result(result);
  if (result < 0) {
    {
      std::lock_guard lock(shared_->mutex);
      slot->in_flight = false;
      slot->pending = false;
      --shared_->in_flight;
      --shared_->pending;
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
  shared.handle->note_transfer_status(transfer->status);
  std::shared_ptr<Shared> last;
  {
    std::lock_guard lock(shared.mutex);
    slot->in_flight = false;
    --shared.in_flight;
    shared.completed = 1;
    if (shared.abandoned) {
      // Nobody waits for it any more: free the transfer (libusb allows that inside its own
      // callback) and its buffer.
      shared.slots.erase(slot->index);
      if (shared.in_flight == 0) last = std::move(shared.self);
    } else if (!shared.released) {
      // An OUT slot has no buffer of its own, so its view stays empty.
      const auto data = std::span<const uint8_t>(slot->buffer).first(std::min(result.length, slot->buffer.size()));
      shared.completions.push_back(BulkCompletion{slot->index, result, data});
    }
  }
  if (last) {
    // Dropping the last reference here could close the device inside libusb's event
    // handling, which still uses the handle after this callback returns.
    LibusbContext& context = last->handle->owner();
    context.retire(std::move(last));
  }
}

void LibusbBulkQueue::handle_events_for(std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->completions.empty()) return;
    shared_->completed = 0;
  }
  timeval tv = to_timeval(timeout);
  const int result = libusb_handle_events_timeout_completed(shared_->handle->context(), &tv, &shared_->completed);
  shared_->handle->owner().sweep_retired();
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
        shared_->slots[completion.slot]->pending = false;
        --shared_->pending;
        return completion;
      }
      if (shared_->in_flight == 0 || shared_->released) return std::nullopt;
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
    if (shared_->released) return;
    for (auto& [index, slot] : shared_->slots) {
      if (slot->in_flight) flying.push_back(slot->transfer);
    }
    ++shared_->cancelling;
  }
  // Not under the mutex: libusb takes its own locks here, and a callback on another thread may
  // be waiting for ours. A transfer that completed meanwhile answers NOT_FOUND, harmlessly;
  // release frees no transfer before the cancels under way are done.
  for (libusb_transfer* transfer : flying) libusb_cancel_transfer(transfer);
  {
    std::lock_guard lock(shared_->mutex);
    --shared_->cancelling;
  }
  shared_->cancelled.notify_all();
}

size_t LibusbBulkQueue::release(std::chrono::milliseconds timeout) {
  std::vector<libusb_transfer*> flying;
  {
    std::unique_lock lock(shared_->mutex);
    if (shared_->released) return 0;
    shared_->released = true;
    // A cancel_all from another thread may still hold transfer pointers; from now on no new
    // one starts.
    shared_->cancelled.wait(lock, [&] { return shared_->cancelling == 0; });
    shared_->completions.clear();
    shared_->pending = 0;
    for (auto& [index, slot] : shared_->slots) {
      slot->pending = false;
      if (slot->in_flight) flying.push_back(slot->transfer);
    }
  }
  // While `released` and not yet `abandoned`, callbacks free nothing, so these stay valid.
  for (libusb_transfer* transfer : flying) libusb_cancel_transfer(transfer);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->in_flight == 0) break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    handle_events_for(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                      std::chrono::milliseconds(1));
  }
  std::lock_guard lock(shared_->mutex);
  std::erase_if(shared_->slots, [](const auto& entry) { return !entry.second->in_flight; });
  const size_t left = shared_->in_flight;
  if (left > 0) {
    shared_->abandoned = true;
    shared_->self = shared_;
  }
  return left;
}

size_t LibusbBulkQueue::pending() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->pending;
}

}  // namespace zub::platform
