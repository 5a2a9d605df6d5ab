// The simulated board behind usbfs ioctls: control, bulk OUT and streamed bulk IN URBs.
#include "sim/usbfs_device.hpp"

#include <algorithm>
#include <cerrno>
#include <span>
#include <utility>

#include "sim/sim_queue_state.hpp"
#include "sim/usb_descriptors.hpp"

namespace zub::sim {

namespace {

using platform::TransferError;
using platform::TransferFailure;
using platform::TransferResult;

constexpr size_t kSetupBytes = 8;
constexpr uint8_t kStandardDeviceIn = 0x80;
constexpr uint8_t kGetDescriptor = 0x06;
constexpr uint8_t kDirectionIn = 0x80;
constexpr uint8_t kTypeMask = 0x60;
constexpr uint8_t kTypeVendor = 0x40;
// The pump looks at new reads this often while the board has nothing for the ones it has.
constexpr std::chrono::milliseconds kPumpWait{10};

uint16_t le16(const std::vector<uint8_t>& bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// The URB status usbfs reports for a transfer's end.
int urb_status(const TransferError& error) {
  switch (error.failure) {
    case TransferFailure::Cancelled: return -ENOENT;
    case TransferFailure::Stall: return -EPIPE;
    case TransferFailure::Disconnected: return -ESHUTDOWN;
    case TransferFailure::Fault: return -EPROTO;
    case TransferFailure::InvalidArgument: return -EINVAL;
    case TransferFailure::Other: break;
  }
  return error.os_code != 0 ? -static_cast<int>(error.os_code) : -EIO;
}

int errno_of(platform::HostErrorKind kind) {
  switch (kind) {
    case platform::HostErrorKind::Disconnected: return ENODEV;
    case platform::HostErrorKind::Busy: return EBUSY;
    case platform::HostErrorKind::PermissionDenied: return EACCES;
    case platform::HostErrorKind::NotFound: return ENOENT;
    case platform::HostErrorKind::Other: break;
  }
  return EIO;
}

std::optional<uint8_t> bulk_in_endpoint(const SimBoardConfig& config) {
  for (const SimEndpoint& endpoint : config.endpoints) {
    if (endpoint.type == EndpointType::Bulk && (endpoint.address & kDirectionIn)) return endpoint.address;
  }
  return std::nullopt;
}

bool has_bulk_endpoint(const SimBoardConfig& config, uint8_t address) {
  return std::any_of(config.endpoints.begin(), config.endpoints.end(), [&](const SimEndpoint& endpoint) {
    return endpoint.address == address && endpoint.type == EndpointType::Bulk;
  });
}

}  // namespace

UsbfsDevice::UsbfsDevice(std::shared_ptr<SimBus> bus, PresentBoard board)
    : bus_(std::move(bus)), board_(std::move(board)), stream_endpoint_(bulk_in_endpoint(board_.config)) {
  pump_ = platform::NamedThread::spawn("zub-usbfs-pump", [this] { pump(); });
}

UsbfsDevice::~UsbfsDevice() {
  std::shared_ptr<SimQueueState> reads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    reads = detach_queue_locked();
  }
  work_.notify_all();
  pump_.join();
  release_queue(reads);
}

int UsbfsDevice::claim_interface(unsigned interface) {
  {
    std::lock_guard lock(mutex_);
    if (unplugged_) return ENODEV;
    if (interface != 0) return EINVAL;
    if (claim_) return 0;
  }
  BoardRef ref;
  try {
    ref = bus_->open(board_.record);
  } catch (const platform::HostError& error) {
    return errno_of(error.kind());
  }
  auto claim = std::make_shared<Claim>(bus_, ref);
  std::shared_ptr<SimQueueState> reads;
  if (stream_endpoint_) reads = std::make_shared<SimQueueState>(claim, *stream_endpoint_);
  std::optional<size_t> waker;
  if (reads) {
    waker = bus_->add_stream_waker([weak = std::weak_ptr<SimQueueState>(reads)] {
      if (auto state = weak.lock()) state->wake();
    });
  }
  std::lock_guard lock(mutex_);
  claim_ = std::move(claim);
  reads_ = std::move(reads);
  waker_ = waker;
  return 0;
}

int UsbfsDevice::release_interface(unsigned interface) {
  std::shared_ptr<SimQueueState> reads;
  {
    std::lock_guard lock(mutex_);
    if (unplugged_) return ENODEV;
    if (interface != 0 || !claim_) return EINVAL;
    reads = detach_queue_locked();
  }
  release_queue(reads);
  return 0;
}

int UsbfsDevice::set_interface(unsigned interface, unsigned alternate) {
  std::lock_guard lock(mutex_);
  if (unplugged_) return ENODEV;
  return interface == 0 && alternate == 0 ? 0 : EINVAL;
}

int UsbfsDevice::clear_halt(unsigned endpoint) {
  {
    std::lock_guard lock(mutex_);
    if (unplugged_) return ENODEV;
  }
  const TransferResult result = bus_->clear_halt(board_.ref, static_cast<uint8_t>(endpoint));
  if (result.ok()) return 0;
  return result.error->failure == TransferFailure::Disconnected ? ENODEV : EPIPE;
}

int UsbfsDevice::reset_endpoint(unsigned endpoint) {
  std::lock_guard lock(mutex_);
  if (unplugged_) return ENODEV;
  return endpoint == 0 || has_bulk_endpoint(board_.config, static_cast<uint8_t>(endpoint)) ? 0 : EINVAL;
}

int UsbfsDevice::submit(UrbSubmit urb) {
  {
    std::lock_guard lock(mutex_);
    if (unplugged_) return ENODEV;
    if (held_.count(urb.id)) return EBUSY;
  }
  switch (urb.type) {
    case UrbType::Control: return submit_control(std::move(urb));
    case UrbType::Bulk:
      if (!has_bulk_endpoint(board_.config, urb.endpoint)) return ENOENT;
      return (urb.endpoint & kDirectionIn) ? submit_bulk_in(std::move(urb)) : submit_bulk_out(std::move(urb));
    case UrbType::Other: break;
  }
  return EINVAL;
}

int UsbfsDevice::submit_control(UrbSubmit urb) {
  if (urb.length < kSetupBytes || urb.out.size() < kSetupBytes) return EINVAL;
  const uint8_t request_type = urb.out[0];
  const uint8_t request = urb.out[1];
  const uint16_t value = le16(urb.out, 2);
  const uint16_t index = le16(urb.out, 4);
  const size_t length = std::min<size_t>(le16(urb.out, 6), urb.length - kSetupBytes);
  const std::chrono::milliseconds no_wait(0);

  if (request_type == kStandardDeviceIn && request == kGetDescriptor) {
    std::optional<std::vector<uint8_t>> reply;
    switch (value >> 8) {
      case 0x01: reply = device_descriptor(board_.config); break;
      case 0x02: reply = configuration_descriptor(board_.config); break;
      case 0x03: reply = string_descriptor(board_.config, static_cast<uint8_t>(value)); break;
      default: break;
    }
    if (!reply) {
      finish_now(urb, TransferResult{0, TransferError{TransferFailure::Stall, 0}}, {}, kSetupBytes);
    } else {
      reply->resize(std::min(reply->size(), length));
      const size_t got = reply->size();
      finish_now(urb, TransferResult{got, std::nullopt}, std::move(*reply), kSetupBytes);
    }
    return 0;
  }
  if ((request_type & kTypeMask) != kTypeVendor) {
    // The board answers no other standard or class request.
    finish_now(urb, TransferResult{0, TransferError{TransferFailure::Stall, 0}}, {}, kSetupBytes);
    return 0;
  }
  if (request_type & kDirectionIn) {
    std::vector<uint8_t> reply(length);
    const TransferResult result = bus_->control_in(board_.ref, request, value, index, reply, no_wait);
    reply.resize(std::min(result.length, reply.size()));
    finish_now(urb, result, std::move(reply), kSetupBytes);
  } else {
    const auto data = std::span<const uint8_t>(urb.out).subspan(kSetupBytes, std::min(length, urb.out.size() - kSetupBytes));
    finish_now(urb, bus_->control_out(board_.ref, request, value, index, data, no_wait), {}, kSetupBytes);
  }
  return 0;
}

int UsbfsDevice::submit_bulk_out(UrbSubmit urb) {
  BoardRef ref;
  {
    std::lock_guard lock(mutex_);
    if (!claim_) return EINVAL;
    ref = claim_->ref();
  }
  finish_now(urb, bus_->bulk_out(ref, urb.endpoint, urb.out), {}, 0);
  return 0;
}

int UsbfsDevice::submit_bulk_in(UrbSubmit urb) {
  std::shared_ptr<SimQueueState> reads;
  size_t slot = 0;
  {
    std::lock_guard lock(mutex_);
    if (!reads_ || urb.endpoint != *stream_endpoint_) return EINVAL;
    if (free_slots_.empty()) {
      slot = next_slot_++;
    } else {
      slot = free_slots_.back();
      free_slots_.pop_back();
    }
    held_[urb.id] = Held{urb.id, urb.type, urb.short_not_ok, urb.continuation, urb.length, slot, false};
    by_slot_[slot] = urb.id;
    read_order_.push_back(urb.id);
    reads = reads_;
  }
  start_in(reads, slot, urb.length);
  work_.notify_all();
  return 0;
}

void UsbfsDevice::finish_now(const UrbSubmit& urb, const TransferResult& result, std::vector<uint8_t> data,
                             size_t data_offset) {
  {
    std::lock_guard lock(mutex_);
    if (!result.ok() && result.error->failure == TransferFailure::Cancelled) {
      // A "timeout" fault: the board never answers, and the URB waits for its discard.
      held_[urb.id] = Held{urb.id, urb.type, urb.short_not_ok, urb.continuation, urb.length, std::nullopt, false};
      return;
    }
    UrbDone done;
    done.id = urb.id;
    done.status = result.ok() ? 0 : urb_status(*result.error);
    done.actual_length = result.length;
    done.data_offset = data_offset;
    done.data = std::move(data);
    done_.push_back(std::move(done));
  }
  notify_done();
}

int UsbfsDevice::discard(uint64_t id) {
  std::shared_ptr<SimQueueState> reads;
  {
    std::lock_guard lock(mutex_);
    if (unplugged_) return ENODEV;
    const auto it = held_.find(id);
    if (it == held_.end()) return EINVAL;
    if (!it->second.slot) {
      done_.push_back(UrbDone{id, -ENOENT, 0, 0, {}});
      held_.erase(it);
    } else {
      it->second.discarding = true;
      reads = reads_;
    }
  }
  if (!reads) {
    notify_done();
    return 0;
  }
  end_discarded_reads();
  return 0;
}

void UsbfsDevice::end_discarded_reads() {
  std::shared_ptr<SimQueueState> reads;
  std::vector<size_t> slots;
  {
    std::lock_guard lock(mutex_);
    for (uint64_t id : read_order_) {
      const Held& held = held_.at(id);
      if (!held.discarding) break;
      slots.push_back(*held.slot);
    }
    reads = reads_;
  }
  // A read that finished meanwhile is on its way to the reap list already.
  if (reads) {
    for (size_t slot : slots) reads->cancel_one(slot);
  }
}

std::variant<UrbDone, int> UsbfsDevice::reap() {
  std::lock_guard lock(mutex_);
  if (!done_.empty()) {
    UrbDone done = std::move(done_.front());
    done_.pop_front();
    return done;
  }
  return unplugged_ ? ENODEV : EAGAIN;
}

void UsbfsDevice::new_client() {
  std::shared_ptr<SimQueueState> reads;
  {
    std::lock_guard lock(mutex_);
    reads = detach_queue_locked();
    done_.clear();
  }
  release_queue(reads);
}

void UsbfsDevice::unplug() {
  std::shared_ptr<SimQueueState> reads;
  {
    std::lock_guard lock(mutex_);
    if (unplugged_) return;
    unplugged_ = true;
    for (const auto& [id, held] : held_) done_.push_back(UrbDone{id, -ESHUTDOWN, 0, 0, {}});
    reads = detach_queue_locked();
  }
  release_queue(reads);
  notify_done();
}

size_t UsbfsDevice::urbs_held() const {
  std::lock_guard lock(mutex_);
  return held_.size() + done_.size();
}

std::shared_ptr<SimQueueState> UsbfsDevice::detach_queue_locked() {
  held_.clear();
  by_slot_.clear();
  free_slots_.clear();
  next_slot_ = 0;
  read_order_.clear();
  if (waker_) bus_->remove_stream_waker(*waker_);
  waker_.reset();
  claim_.reset();
  return std::exchange(reads_, nullptr);
}

void UsbfsDevice::release_queue(const std::shared_ptr<SimQueueState>& state) {
  if (!state) return;
  // As the simulated host's queue release: what is not hung ends now and is freed; a hung
  // read keeps the state (and the claim) until the simulator lets it go.
  if (const auto cancel = state->mark_released()) {
    for (const auto& [slot, length] : *cancel) {
      state->complete(slot, TransferResult{0, TransferError{TransferFailure::Cancelled, 0}});
    }
  }
}

void UsbfsDevice::pump() {
  for (;;) {
    std::shared_ptr<SimQueueState> reads;
    {
      std::unique_lock lock(mutex_);
      work_.wait(lock, [&] { return stopping_ || (reads_ && !by_slot_.empty()); });
      if (stopping_) return;
      reads = reads_;
    }
    if (std::optional<platform::BulkCompletion> completion = reads->next_completion(kPumpWait)) {
      finish_read(*completion, reads);
    }
  }
}

void UsbfsDevice::finish_read(const platform::BulkCompletion& completion,
                              const std::shared_ptr<SimQueueState>& state) {
  std::vector<size_t> cancel;
  {
    std::lock_guard lock(mutex_);
    if (state != reads_) return;  // the client that queued it is gone
    const auto slot_it = by_slot_.find(completion.slot);
    if (slot_it == by_slot_.end()) return;
    const uint64_t id = slot_it->second;
    const Held held = held_.at(id);
    by_slot_.erase(slot_it);
    held_.erase(id);
    free_slots_.push_back(completion.slot);
    std::erase(read_order_, id);

    const TransferResult& result = completion.result;
    UrbDone done;
    done.id = id;
    done.actual_length = std::min(result.length, held.length);
    done.data.assign(completion.data.begin(), completion.data.begin() + static_cast<ptrdiff_t>(done.actual_length));
    if (!result.ok()) {
      done.status = urb_status(*result.error);
      if (held.kernel_cancelled && done.status == -ENOENT) done.status = -ECONNRESET;
    } else if (done.actual_length < held.length && held.short_not_ok) {
      done.status = -EREMOTEIO;
    }
    if (done.status != 0 && done.status != -ENOENT && done.status != -ECONNRESET) {
      // The kernel ends the continuations queued on the endpoint. (It also refuses new ones
      // until the next transfer starts; a read on a halted endpoint fails here at once, much
      // sooner than a host controller reports it, so that would cut transfers libusb is still
      // submitting and leave them complete with nothing.)
      for (uint64_t later : read_order_) {
        Held& other = held_.at(later);
        if (!other.continuation) continue;
        other.kernel_cancelled = true;
        cancel.push_back(*other.slot);
      }
    }
    done_.push_back(std::move(done));
  }
  for (size_t slot : cancel) state->cancel_one(slot);
  end_discarded_reads();
  notify_done();
}

void UsbfsDevice::notify_done() {
  if (done_listener_) done_listener_();
}

}  // namespace zub::sim
