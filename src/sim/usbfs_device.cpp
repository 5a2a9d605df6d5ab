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

// A control URB's buffer starts with the 8-byte setup packet; replies go after it (data_offset),
// and wLength counts only the bytes behind it.
constexpr size_t kSetupBytes = 8;
// bmRequestType of a standard, device-recipient IN request, as GET_DESCRIPTOR uses; kTypeMask
// picks the standard, class or vendor bits.
constexpr uint8_t kStandardDeviceIn = 0x80;
constexpr uint8_t kGetDescriptor = 0x06;
constexpr uint8_t kDirectionIn = 0x80;
constexpr uint8_t kTypeMask = 0x60;
constexpr uint8_t kTypeVendor = 0x40;
// The pump looks at new reads this often while the board has nothing for the ones it has.
constexpr std::chrono::milliseconds kPumpWait{10};

// Callers keep at + 1 inside bytes; submit_control's size check covers the reads at 2, 4 and 6.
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
  // A failure without its own mapping reports the OS code, negated like the others, or -EIO when
  // there is none.
  return error.os_code != 0 ? -static_cast<int>(error.os_code) : -EIO;
}

// Positive errno values for a failing ioctl, unlike the negative URB statuses above.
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

// The first bulk IN endpoint in configuration order is the only one reads stream from; a board
// without one accepts no bulk IN URBs.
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
  // Under the lock stopping_ ends the pump's wait and the claim is detached; the queue is released
  // after the join and outside the lock.
  Detached detached;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    detached = detach_queue_locked();
  }
  work_.notify_all();
  pump_.join();
  release_queue(std::move(detached));
}

UsbfsClient UsbfsDevice::open_client() {
  std::lock_guard lock(mutex_);
  // Client ids count up from 1 and are never reused, so a closed client's id finds nothing.
  const UsbfsClient client = next_client_++;
  clients_[client];
  return client;
}

void UsbfsDevice::close_client(UsbfsClient client) {
  Detached detached;
  {
    std::lock_guard lock(mutex_);
    // Only the claiming client's close gives up the claim; erasing the entry drops its held and
    // unreaped URBs, and a later finish_now for it finds no client.
    if (owner_ == client) detached = detach_queue_locked();
    clients_.erase(client);
  }
  release_queue(std::move(detached));
}

int UsbfsDevice::claim_interface(UsbfsClient client, unsigned interface) {
  {
    std::lock_guard lock(mutex_);
    if (unplugged_) return ENODEV;
    if (interface != 0 || !clients_.count(client)) return EINVAL;
    // A claim repeated by the owner succeeds without reopening anything.
    if (owner_) return owner_ == client ? 0 : EBUSY;
  }
  // The bus is opened without the lock and may throw HostError, so every condition is checked
  // again afterwards.
  BoardRef ref;
  try {
    ref = bus_->open(board_.record);
  } catch (const platform::HostError& error) {
    return errno_of(error.kind());
  }
  Detached claimed;
  // Claim, read queue and waker are built before the second check, so a losing attempt lets them
  // go the same way a detach does.
  claimed.claim = std::make_shared<Claim>(bus_, ref);
  if (stream_endpoint_) {
    claimed.reads = std::make_shared<SimQueueState>(claimed.claim, *stream_endpoint_);
    // The waker holds only a weak pointer: once the queue is released the callback does nothing
    // instead of keeping it alive.
    claimed.waker = bus_->add_stream_waker([weak = std::weak_ptr<SimQueueState>(claimed.reads)] {
      if (auto state = weak.lock()) state->wake();
    });
  }
  int error = 0;
  {
    std::lock_guard lock(mutex_);
    // Another client may have claimed it, or the board gone, while the bus opened it.
    if (unplugged_) {
      error = ENODEV;
    } else if (!clients_.count(client)) {
      error = EINVAL;
    } else if (owner_) {
      // If the same client won a concurrent claim, this call succeeds but its own new claim is
      // still released below.
      error = owner_ == client ? 0 : EBUSY;
    } else {
      owner_ = client;
      claim_ = std::move(claimed.claim);
      reads_ = std::move(claimed.reads);
      waker_ = claimed.waker;
      return 0;
    }
  }
  release_queue(std::move(claimed));
  return error;
}

int UsbfsDevice::release_interface(UsbfsClient client, unsigned interface) {
  Detached detached;
  {
    std::lock_guard lock(mutex_);
    if (unplugged_) return ENODEV;
    // Only the owner can release; any other client, or a free interface, gets EINVAL.
    if (interface != 0 || owner_ != client) return EINVAL;
    detached = detach_queue_locked();
  }
  release_queue(std::move(detached));
  return 0;
}

int UsbfsDevice::set_interface(unsigned interface, unsigned alternate) {
  std::lock_guard lock(mutex_);
  if (unplugged_) return ENODEV;
  // Interface 0, alternate setting 0 is the only setting the configuration describes.
  return interface == 0 && alternate == 0 ? 0 : EINVAL;
}

int UsbfsDevice::clear_halt(unsigned endpoint) {
  {
    std::lock_guard lock(mutex_);
    if (unplugged_) return ENODEV;
  }
  // Goes to the bus outside the lock with the presented ref, so no claim is needed; a disconnect
  // maps to ENODEV, any other failure to EPIPE.
  const TransferResult result = bus_->clear_halt(board_.ref, static_cast<uint8_t>(endpoint));
  if (result.ok()) return 0;
  return result.error->failure == TransferFailure::Disconnected ? ENODEV : EPIPE;
}

int UsbfsDevice::reset_endpoint(unsigned endpoint) {
  std::lock_guard lock(mutex_);
  if (unplugged_) return ENODEV;
  // Only checks the address is EP0 or one of the board's bulk endpoints; nothing is reset.
  return endpoint == 0 || has_bulk_endpoint(board_.config, static_cast<uint8_t>(endpoint)) ? 0 : EINVAL;
}

int UsbfsDevice::submit(UsbfsClient client, UrbSubmit urb) {
  {
    std::lock_guard lock(mutex_);
    if (unplugged_) return ENODEV;
    const auto it = clients_.find(client);
    if (it == clients_.end()) return EINVAL;
    // An id still held cannot be submitted again; one that finished, even unreaped, can.
    if (it->second.held.count(urb.id)) return EBUSY;
  }
  switch (urb.type) {
    case UrbType::Control: return submit_control(client, std::move(urb));
    case UrbType::Bulk:
      // An endpoint the board lacks fails ENOENT before any claim check; the address's direction
      // bit picks IN or OUT.
      if (!has_bulk_endpoint(board_.config, urb.endpoint)) return ENOENT;
      return (urb.endpoint & kDirectionIn) ? submit_bulk_in(client, std::move(urb))
                                           : submit_bulk_out(client, std::move(urb));
    case UrbType::Other: break;
  }
  return EINVAL;
}

int UsbfsDevice::check_claim_locked(UsbfsClient client) const {
  if (owner_ == client) return 0;
  // The kernel would claim a free interface for the client; one another client holds is busy.
  return owner_ ? EBUSY : EINVAL;
}

int UsbfsDevice::submit_control(UsbfsClient client, UrbSubmit urb) {
  // Control URBs need no claim; the buffer and the supplied bytes must both hold a full setup
  // packet.
  if (urb.length < kSetupBytes || urb.out.size() < kSetupBytes) return EINVAL;
  const uint8_t request_type = urb.out[0];
  const uint8_t request = urb.out[1];
  const uint16_t value = le16(urb.out, 2);
  const uint16_t index = le16(urb.out, 4);
  // The data stage is wLength capped by the room behind the setup: wLength 255 in a 72-byte URB
  // gives 64.
  const size_t length = std::min<size_t>(le16(urb.out, 6), urb.length - kSetupBytes);
  const std::chrono::milliseconds no_wait(0);

  if (request_type == kStandardDeviceIn && request == kGetDescriptor) {
    std::optional<std::vector<uint8_t>> reply;
    // wValue carries the descriptor type in its high byte and the index in its low: 0x0302 asks
    // for string 2, the product.
    switch (value >> 8) {
      case 0x01: reply = device_descriptor(board_.config); break;
      case 0x02: reply = configuration_descriptor(board_.config); break;
      case 0x03: reply = string_descriptor(board_.config, static_cast<uint8_t>(value)); break;
      default: break;
    }
    // An unknown type, or a string the board lacks, stalls with no data.
    if (!reply) {
      finish_now(client, urb, TransferResult{0, TransferError{TransferFailure::Stall, 0}}, {}, kSetupBytes);
    } else {
      // The reply is cut to the data stage, so a host reading only the first 9 bytes of the
      // configuration gets just its header with wTotalLength.
      reply->resize(std::min(reply->size(), length));
      const size_t got = reply->size();
      finish_now(client, urb, TransferResult{got, std::nullopt}, std::move(*reply), kSetupBytes);
    }
    return 0;
  }
  if ((request_type & kTypeMask) != kTypeVendor) {
    // The board answers no other standard or class request.
    finish_now(client, urb, TransferResult{0, TransferError{TransferFailure::Stall, 0}}, {}, kSetupBytes);
    return 0;
  }
  // Vendor requests go to the bus; for IN the buffer is sized to the data stage and cut to the
  // length the bus reports.
  if (request_type & kDirectionIn) {
    std::vector<uint8_t> reply(length);
    const TransferResult result = bus_->control_in(board_.ref, request, value, index, reply, no_wait);
    reply.resize(std::min(result.length, reply.size()));
    finish_now(client, urb, result, std::move(reply), kSetupBytes);
  } else {
    // OUT data is the bytes behind the setup, no more than the data stage and no more than were
    // supplied.
    const auto data = std::span<const uint8_t>(urb.out).subspan(kSetupBytes, std::min(length, urb.out.size() - kSetupBytes));
    finish_now(client, urb, bus_->control_out(board_.ref, request, value, index, data, no_wait), {}, kSetupBytes);
  }
  return 0;
}

int UsbfsDevice::submit_bulk_out(UsbfsClient client, UrbSubmit urb) {
  BoardRef ref;
  {
    std::lock_guard lock(mutex_);
    if (const int error = check_claim_locked(client)) return error;
    ref = claim_->ref();
  }
  // Bulk OUT finishes at once from the bus's result and is queued for reap with no data.
  finish_now(client, urb, bus_->bulk_out(ref, urb.endpoint, urb.out), {}, 0);
  return 0;
}

int UsbfsDevice::submit_bulk_in(UsbfsClient client, UrbSubmit urb) {
  std::shared_ptr<SimQueueState> reads;
  size_t slot = 0;
  {
    std::lock_guard lock(mutex_);
    if (const int error = check_claim_locked(client)) return error;
    // reads_ exists only when stream_endpoint_ does, so the dereference holds; bulk IN on any
    // other endpoint fails.
    if (!reads_ || urb.endpoint != *stream_endpoint_) return EINVAL;
    // Freed slots are reused last-freed first; numbering restarts at 0 after each detach.
    if (free_slots_.empty()) {
      slot = next_slot_++;
    } else {
      slot = free_slots_.back();
      free_slots_.pop_back();
    }
    // Every read in flight is kept in three records in step: its held entry, by_slot_ for its
    // completion and read_order_ for cancelling in queue order.
    clients_.at(client).held[urb.id] = Held{urb.id, urb.type, urb.short_not_ok, urb.continuation, urb.length, slot};
    by_slot_[slot] = urb.id;
    read_order_.push_back(urb.id);
    reads = reads_;
  }
  // Started outside the lock; the pump is then woken, as its wait needs reads_ and a nonempty
  // by_slot_.
  start_in(reads, slot, urb.length);
  work_.notify_all();
  return 0;
}

void UsbfsDevice::finish_now(UsbfsClient client, const UrbSubmit& urb, const TransferResult& result,
                             std::vector<uint8_t> data, size_t data_offset) {
  {
    std::lock_guard lock(mutex_);
    const auto it = clients_.find(client);
    if (it == clients_.end()) return;  // closed meanwhile: the URB ends unseen
    if (!result.ok() && result.error->failure == TransferFailure::Cancelled) {
      // A "timeout" fault: the board never answers, and the URB waits for its discard.
      it->second.held[urb.id] = Held{urb.id, urb.type, urb.short_not_ok, urb.continuation, urb.length, std::nullopt};
      return;
    }
    // Every other result, stalls and errors included, is queued for reap with its usbfs status.
    UrbDone done;
    done.id = urb.id;
    done.status = result.ok() ? 0 : urb_status(*result.error);
    done.actual_length = result.length;
    done.data_offset = data_offset;
    done.data = std::move(data);
    it->second.done.push_back(std::move(done));
  }
  // The listener runs after the lock is dropped.
  notify_done();
}

int UsbfsDevice::discard(UsbfsClient client, uint64_t id) {
  bool read = false;
  {
    std::lock_guard lock(mutex_);
    if (unplugged_) return ENODEV;
    const auto client_it = clients_.find(client);
    if (client_it == clients_.end()) return EINVAL;
    Client& owner = client_it->second;
    const auto it = owner.held.find(id);
    if (it == owner.held.end()) return EINVAL;
    // A URB held without a slot is one a "timeout" fault keeps; its discard completes it at once
    // with -ENOENT.
    if (!it->second.slot) {
      owner.done.push_back(UrbDone{id, -ENOENT, 0, 0, {}});
      owner.held.erase(it);
    } else {
      // A read in flight is only marked; it is cancelled once every read ahead of it has finished
      // or is discarding too.
      it->second.discarding = true;
      read = true;
    }
  }
  if (!read) {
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
    if (!owner_) return;
    const Client& owner = clients_.at(*owner_);
    // Walks from the oldest read and stops at the first not discarding: with A, B, C in flight and
    // B, C discarded, nothing is cancelled until A finishes and finish_read calls here again.
    for (uint64_t id : read_order_) {
      // Every id in read_order_ has a held entry with a slot in the owner's table.
      const Held& held = owner.held.at(id);
      if (!held.discarding) break;
      slots.push_back(*held.slot);
    }
    reads = reads_;
  }
  // A read that finished meanwhile is on its way to the reap list already.
  if (reads) {
    // Cancelled reads come back through the pump and finish_read like any completion.
    for (size_t slot : slots) reads->cancel_one(slot);
  }
}

std::variant<UrbDone, int> UsbfsDevice::reap(UsbfsClient client) {
  std::lock_guard lock(mutex_);
  const auto it = clients_.find(client);
  if (it != clients_.end() && !it->second.done.empty()) {
    UrbDone done = std::move(it->second.done.front());
    it->second.done.pop_front();
    return done;
  }
  // A client id that is not open is answered like one with nothing finished.
  return unplugged_ ? ENODEV : EAGAIN;
}

void UsbfsDevice::unplug() { unplug_with(-ESHUTDOWN); }

void UsbfsDevice::unplug_with(int status) {
  Detached detached;
  {
    std::lock_guard lock(mutex_);
    // A second unplug, such as a pulled board after unplug(), does nothing.
    if (unplugged_) return;
    unplugged_ = true;
    for (auto& [client, state] : clients_) {
      // Reads and fault-held URBs alike end with status; held is emptied first, so the detach
      // below finds no reads to drop.
      for (const auto& [id, held] : state.held) state.done.push_back(UrbDone{id, status, 0, 0, {}});
      state.held.clear();
    }
    detached = detach_queue_locked();
  }
  release_queue(std::move(detached));
  notify_done();
}

bool UsbfsDevice::board_left() const {
  const std::vector<PresentBoard> boards = bus_->present();
  return std::none_of(boards.begin(), boards.end(), [&](const PresentBoard& present) {
    // The board counts as gone unless the bus still presents the same board with the same
    // generation.
    return present.ref.board == board_.ref.board && present.ref.generation == board_.ref.generation;
  });
}

size_t UsbfsDevice::urbs_held() const {
  std::lock_guard lock(mutex_);
  size_t held = 0;
  // Counts in-flight and finished-but-unreaped URBs alike.
  for (const auto& [client, state] : clients_) held += state.held.size() + state.done.size();
  return held;
}

UsbfsDevice::Detached UsbfsDevice::detach_queue_locked() {
  if (owner_) {
    auto& held = clients_.at(*owner_).held;
    // Only reads (entries with a slot) leave; URBs a "timeout" fault holds stay with the client
    // until discarded.
    std::erase_if(held, [](const auto& entry) { return entry.second.slot.has_value(); });
  }
  owner_.reset();
  by_slot_.clear();
  free_slots_.clear();
  next_slot_ = 0;
  read_order_.clear();
  // Claim, queue and waker move out, leaving the members empty for the next claim.
  return Detached{std::exchange(claim_, nullptr), std::exchange(reads_, nullptr), std::exchange(waker_, std::nullopt)};
}

void UsbfsDevice::release_queue(Detached detached) {
  // The waker is removed first, so the bus stops waking the queue being released.
  if (detached.waker) bus_->remove_stream_waker(*detached.waker);
  const std::shared_ptr<SimQueueState>& state = detached.reads;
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
      // Sleeps until a claim has reads in flight or the device is stopping.
      work_.wait(lock, [&] { return stopping_ || (reads_ && !by_slot_.empty()); });
      if (stopping_) return;
      reads = reads_;
    }
    // Waits at most kPumpWait for a completion, then loops so stopping, a new claim or new reads
    // are seen again.
    if (std::optional<platform::BulkCompletion> completion = reads->next_completion(kPumpWait)) {
      finish_read(*completion, reads);
    }
  }
}

void UsbfsDevice::finish_read(const platform::BulkCompletion& completion,
                              const std::shared_ptr<SimQueueState>& state) {
  std::vector<size_t> cancel;
  bool transaction_error = false;
  {
    std::lock_guard lock(mutex_);
    if (state != reads_) return;  // the client that queued it is gone
    const auto slot_it = by_slot_.find(completion.slot);
    // A completion whose slot no longer maps to a read is dropped.
    if (slot_it == by_slot_.end()) return;
    const uint64_t id = slot_it->second;
    Client& owner = clients_.at(*owner_);
    const Held held = owner.held.at(id);
    by_slot_.erase(slot_it);
    owner.held.erase(id);
    // The finished read leaves all three records and frees its slot before its status is worked
    // out.
    free_slots_.push_back(completion.slot);
    std::erase(read_order_, id);

    const TransferResult& result = completion.result;
    UrbDone done;
    done.id = id;
    // The count is capped at the URB's length: 600 bytes received for a 512-byte URB report 512.
    done.actual_length = std::min(result.length, held.length);
    done.data.assign(completion.data.begin(), completion.data.begin() + static_cast<ptrdiff_t>(done.actual_length));
    if (!result.ok()) {
      done.status = urb_status(*result.error);
      // A read the kernel cancelled after a failed transfer reports -ECONNRESET, keeping -ENOENT
      // for the client's own discards.
      if (held.kernel_cancelled && done.status == -ENOENT) done.status = -ECONNRESET;
    } else if (done.actual_length < held.length && held.short_not_ok) {
      done.status = -EREMOTEIO;
    }
    if (done.status != 0 && done.status != -ENOENT && done.status != -ECONNRESET) {
      // The kernel ends the continuations queued on the endpoint up to the first URB that
      // starts a transfer of its own: the transfers behind it read on. (It also refuses new
      // continuations until the next transfer starts; a read on a halted endpoint fails here
      // at once, much sooner than a host controller reports it, so that would cut transfers
      // libusb is still submitting and leave them complete with nothing.)
      for (uint64_t later : read_order_) {
        // The finished read is already out of read_order_, so the walk starts behind it: with
        // continuations C1, C2 then N3 queued, C1 and C2 are cancelled and N3 reads on.
        Held& other = owner.held.at(later);
        if (!other.continuation) break;
        other.kernel_cancelled = true;
        cancel.push_back(*other.slot);
      }
    }
    // Only -EPROTO leads to the pulled-board check below.
    transaction_error = done.status == -EPROTO;
    owner.done.push_back(std::move(done));
  }
  // Cancellations run outside the lock and come back through the pump.
  for (size_t slot : cancel) state->cancel_one(slot);
  if (transaction_error && board_left()) {
    // The board was pulled: the host controller ends the other URBs in flight with
    // transaction errors too, and the kernel then finds the device gone.
    unplug_with(-EPROTO);
    // unplug_with has already notified and left no claim, so the rest is skipped.
    return;
  }
  // With the finished read gone, discarded reads queued behind it may now be cancelled.
  end_discarded_reads();
  notify_done();
}

void UsbfsDevice::notify_done() {
  // Called after every lock is released, from ioctl threads and from the pump.
  if (done_listener_) done_listener_();
}

}  // namespace zub::sim
