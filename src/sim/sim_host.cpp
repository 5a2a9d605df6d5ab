// The UsbHost shell of the simulated board: devices, claimed interfaces and bulk queues.
#include "sim/sim_host.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <span>

#include <fmt/format.h>

namespace zub::sim {

namespace {

using platform::BulkCompletion;
using platform::HostError;
using platform::HostErrorKind;
using platform::TransferError;
using platform::TransferFailure;
using platform::TransferResult;

// The claimed interface: released (and logged closed) when the device and all its queues
// are gone.
class Claim {
 public:
  Claim(std::shared_ptr<SimBus> bus, BoardRef ref) : bus_(std::move(bus)), ref_(ref) {}
  ~Claim() { bus_->close(ref_); }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

  SimBus& bus() { return *bus_; }
  const BoardRef& ref() const { return ref_; }

 private:
  std::shared_ptr<SimBus> bus_;
  BoardRef ref_;
};

// One transfer of a simulated queue, with its buffer (IN only). Counted on the bus, so that
// tests see when it is freed.
class SimTransfer {
 public:
  explicit SimTransfer(SimBus& bus) : bus_(&bus) { bus_->bulk_transfer_made(); }
  ~SimTransfer() { bus_->bulk_transfer_freed(); }
  SimTransfer(const SimTransfer&) = delete;
  SimTransfer& operator=(const SimTransfer&) = delete;

  std::vector<uint8_t> buffer;
  size_t length = 0;
  bool in_flight = false;  // submitted, not completed yet
  bool pending = false;    // submitted, completion not taken yet
  bool hung = false;       // ignores cancels (fault "hang")

 private:
  SimBus* bus_;
};

// What the simulated transfers complete into. Shared with every hung transfer the bus holds,
// so that one left in flight by release still has its buffer and the claim (the device stays
// open) until it completes.
class SimQueueState {
 public:
  SimQueueState(std::shared_ptr<Claim> claim, uint8_t endpoint) : claim_(std::move(claim)), endpoint_(endpoint) {}

  Claim& claim() { return *claim_; }
  uint8_t endpoint() const { return endpoint_; }
  bool is_in() const { return endpoint_ & 0x80; }

  // Checks that `slot` may be submitted. Throws HostError.
  void check_free(size_t slot) {
    std::lock_guard lock(mutex_);
    if (released_) throw HostError(HostErrorKind::Other, "bulk queue released");
    const auto it = slots_.find(slot);
    if (it != slots_.end() && it->second->pending) {
      throw HostError(HostErrorKind::Other, fmt::format("bulk slot {} is in use", slot));
    }
  }

  // Puts `slot` in flight; returns its buffer (empty for OUT).
  std::span<uint8_t> start(size_t slot, size_t length, bool hung) {
    std::lock_guard lock(mutex_);
    auto& transfer = slots_[slot];
    if (!transfer) transfer = std::make_unique<SimTransfer>(claim_->bus());
    // The buffers circulate: a slot read again for the same length keeps its buffer.
    if (is_in() && transfer->buffer.size() != length) transfer->buffer = std::vector<uint8_t>(length);
    transfer->length = length;
    transfer->in_flight = true;
    transfer->pending = true;
    transfer->hung = hung;
    ++in_flight_;
    ++pending_;
    return transfer->buffer;
  }

  // The simulator's transfer callback. Once the queue is released the transfer is freed
  // with its buffer instead of queued.
  void complete(size_t slot, TransferResult result) {
    {
      std::lock_guard lock(mutex_);
      const auto it = slots_.find(slot);
      if (it == slots_.end() || !it->second->in_flight) return;
      SimTransfer& transfer = *it->second;
      transfer.in_flight = false;
      transfer.hung = false;
      --in_flight_;
      if (released_) {
        slots_.erase(it);
      } else {
        std::span<const uint8_t> data;
        if (is_in()) {
          result.length = std::min(result.length, transfer.buffer.size());
          data = std::span<const uint8_t>(transfer.buffer).first(result.length);
        }
        completions_.push_back(BulkCompletion{slot, result, data});
      }
    }
    changed_.notify_all();
  }

  // In-flight transfers that a cancel ends, with their lengths; none once released.
  std::vector<std::pair<size_t, size_t>> cancellable() {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<size_t, size_t>> result;
    if (released_) return result;
    for (const auto& [slot, transfer] : slots_) {
      if (transfer->in_flight && !transfer->hung) result.emplace_back(slot, transfer->length);
    }
    return result;
  }

  std::optional<BulkCompletion> next_completion(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (completions_.empty() && pending_ == 0) return std::nullopt;
    if (!changed_.wait_for(lock, timeout, [&] { return !completions_.empty(); })) return std::nullopt;
    BulkCompletion completion = completions_.front();
    completions_.pop_front();
    // Taking a completion frees its slot for the next submit.
    slots_.at(completion.slot)->pending = false;
    --pending_;
    return completion;
  }

  // Drops what was not taken and frees every transfer that ended; from now on completions
  // free their transfer. Returns the transfers to cancel, or nothing when released before.
  std::optional<std::vector<std::pair<size_t, size_t>>> mark_released() {
    std::lock_guard lock(mutex_);
    if (released_) return std::nullopt;
    std::vector<std::pair<size_t, size_t>> cancel;
    for (const auto& [slot, transfer] : slots_) {
      if (transfer->in_flight && !transfer->hung) cancel.emplace_back(slot, transfer->length);
    }
    released_ = true;
    completions_.clear();
    pending_ = 0;
    std::erase_if(slots_, [](const auto& entry) { return !entry.second->in_flight; });
    return cancel;
  }

  // Waits up to `timeout` for the transfers in flight; returns how many are left.
  size_t wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return in_flight_ == 0; });
    return in_flight_;
  }

  size_t pending() const {
    std::lock_guard lock(mutex_);
    return pending_;
  }

 private:
  // Constant after construction.
  const std::shared_ptr<Claim> claim_;
  const uint8_t endpoint_;

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<size_t, std::unique_ptr<SimTransfer>> slots_;
  std::deque<BulkCompletion> completions_;
  size_t in_flight_ = 0;
  size_t pending_ = 0;  // submitted slots whose completion is not taken yet
  bool released_ = false;
};

// The bytes a hung transfer writes when the simulator finally lets it go, as a board's late
// completion would: straight into the buffer it was given.
constexpr uint8_t kLateByte = 0xA5;

class SimBulkQueue final : public platform::BulkQueue {
 public:
  SimBulkQueue(std::shared_ptr<Claim> claim, uint8_t endpoint)
      : state_(std::make_shared<SimQueueState>(std::move(claim), endpoint)) {}

  // Nothing completes behind the queue's back in the simulator except a hung transfer, which
  // only the simulator lets go: waiting would not help.
  ~SimBulkQueue() override { release(std::chrono::milliseconds(0)); }

  uint8_t endpoint() const override { return state_->endpoint(); }

  void submit(size_t slot, size_t length) override {
    if (!state_->is_in()) throw HostError(HostErrorKind::Other, "bulk IN submit on an OUT endpoint");
    state_->check_free(slot);
    Claim& claim = state_->claim();
    const BulkInStart start = claim.bus().bulk_in_submitted(claim.ref(), state_->endpoint(), length);
    const std::span<uint8_t> buffer = state_->start(slot, length, start.hangs);
    if (start.failure) {
      state_->complete(slot, TransferResult{0, start.failure});
    } else if (start.hangs) {
      claim.bus().hold_hung([state = state_, slot, buffer] {
        std::fill(buffer.begin(), buffer.end(), kLateByte);
        const TransferResult result{buffer.size(), TransferError{TransferFailure::Cancelled, 0}};
        state->claim().bus().log_bulk_in_done(state->claim().ref(), state->endpoint(), buffer.size(), result);
        state->complete(slot, result);
      });
    }
    // Otherwise the read waits: the board has nothing to stream yet.
  }

  void submit_out(size_t slot, std::span<const uint8_t> data) override {
    if (state_->is_in()) throw HostError(HostErrorKind::Other, "bulk OUT submit on an IN endpoint");
    state_->check_free(slot);
    state_->start(slot, data.size(), false);
    Claim& claim = state_->claim();
    state_->complete(slot, claim.bus().bulk_out(claim.ref(), state_->endpoint(), data));
  }

  std::optional<BulkCompletion> next_completion(std::chrono::milliseconds timeout) override {
    return state_->next_completion(timeout);
  }

  void cancel_all() override { cancel(state_->cancellable()); }

  size_t release(std::chrono::milliseconds timeout) override {
    const auto cancelled = state_->mark_released();
    if (!cancelled) return 0;
    cancel(*cancelled);
    return state_->wait_idle(timeout);
  }

  size_t pending() const override { return state_->pending(); }

 private:
  void cancel(const std::vector<std::pair<size_t, size_t>>& transfers) {
    for (const auto& [slot, length] : transfers) {
      const TransferResult result{0, TransferError{TransferFailure::Cancelled, 0}};
      Claim& claim = state_->claim();
      if (state_->is_in()) claim.bus().log_bulk_in_done(claim.ref(), state_->endpoint(), length, result);
      state_->complete(slot, result);
    }
  }

  // Constant after construction.
  const std::shared_ptr<SimQueueState> state_;
};

class SimDevice final : public platform::UsbDevice {
 public:
  explicit SimDevice(std::shared_ptr<Claim> claim) : claim_(std::move(claim)) {}

  TransferResult control_in(uint8_t request, uint16_t value, uint16_t index, std::span<uint8_t> data,
                            std::chrono::milliseconds timeout) override {
    return claim_->bus().control_in(claim_->ref(), request, value, index, data, timeout);
  }

  TransferResult control_out(uint8_t request, uint16_t value, uint16_t index, std::span<const uint8_t> data,
                             std::chrono::milliseconds timeout) override {
    return claim_->bus().control_out(claim_->ref(), request, value, index, data, timeout);
  }

  std::unique_ptr<platform::BulkQueue> open_bulk(uint8_t endpoint) override {
    for (const SimEndpoint& candidate : claim_->bus().endpoints(claim_->ref())) {
      if (candidate.address != endpoint) continue;
      if (candidate.type != EndpointType::Bulk) throw HostError(HostErrorKind::Other, "incorrect endpoint type");
      return std::make_unique<SimBulkQueue>(claim_, endpoint);
    }
    throw HostError(HostErrorKind::NotFound, "specified endpoint does not exist on this interface");
  }

 private:
  std::shared_ptr<Claim> claim_;
};

}  // namespace

SimHost::SimHost(SimOptions options) : bus_(std::make_shared<SimBus>(std::nullopt, std::move(options))) {}

SimHost::SimHost(SimConfig config, SimOptions options)
    : bus_(std::make_shared<SimBus>(std::move(config), std::move(options))) {}

SimHost::~SimHost() {
  // A hung transfer holds its queue's state, which holds the bus: let it end with the host.
  bus_->let_go_hung();
}

std::vector<platform::UsbDeviceRecord> SimHost::enumerate() { return bus_->enumerate(); }

std::optional<std::pair<std::string, std::string>> SimHost::read_strings(const platform::UsbDeviceRecord& device) {
  return bus_->read_strings(device);
}

std::unique_ptr<platform::UsbDevice> SimHost::open(const platform::UsbDeviceRecord& device) {
  const BoardRef ref = bus_->open(device);
  return std::make_unique<SimDevice>(std::make_shared<Claim>(bus_, ref));
}

std::vector<std::string> SimHost::log_lines_for_test() const { return bus_->log_lines(); }

size_t SimHost::complete_hung_transfers_for_test() { return bus_->let_go_hung(); }

size_t SimHost::bulk_transfers_for_test() const { return bus_->bulk_transfers(); }

std::optional<BoardModel> SimHost::board_model_for_test(std::string_view serial) const {
  return bus_->board_model(serial);
}

bool SimHost::change_board_for_test(std::string_view serial, const std::function<void(BoardModel&)>& change) {
  return bus_->change_board(serial, change);
}

}  // namespace zub::sim
