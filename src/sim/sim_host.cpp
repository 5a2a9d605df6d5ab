// The UsbHost shell of the simulated board: devices, claimed interfaces and bulk queues.
#include "sim/sim_host.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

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

class SimBulkQueue final : public platform::BulkQueue {
 public:
  SimBulkQueue(std::shared_ptr<Claim> claim, uint8_t endpoint) : claim_(std::move(claim)), endpoint_(endpoint) {}

  ~SimBulkQueue() override {
    // Nothing runs behind the queue's back in the simulator: cancelling completes at once.
    cancel_all();
  }

  uint8_t endpoint() const override { return endpoint_; }

  void submit(size_t slot, std::span<uint8_t> buffer) override {
    if (!(endpoint_ & 0x80)) throw HostError(HostErrorKind::Other, "bulk IN submit on an OUT endpoint");
    reserve(slot, buffer.size());
    if (auto failure = claim_->bus().bulk_in_submitted(claim_->ref(), endpoint_, buffer.size())) {
      complete(slot, TransferResult{0, failure});
    }
    // Otherwise the read waits: the board has nothing to stream yet.
  }

  void submit_out(size_t slot, std::span<const uint8_t> data) override {
    if (endpoint_ & 0x80) throw HostError(HostErrorKind::Other, "bulk OUT submit on an IN endpoint");
    reserve(slot, data.size());
    complete(slot, claim_->bus().bulk_out(claim_->ref(), endpoint_, data));
  }

  std::optional<BulkCompletion> next_completion(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mutex_);
    if (completions_.empty() && pending_.empty()) return std::nullopt;
    if (!changed_.wait_for(lock, timeout, [&] { return !completions_.empty(); })) return std::nullopt;
    BulkCompletion completion = completions_.front();
    completions_.pop_front();
    // Taking a completion frees its slot for the next submit.
    pending_.erase(completion.slot);
    done_.erase(completion.slot);
    return completion;
  }

  void cancel_all() override {
    std::vector<std::pair<size_t, size_t>> cancelled;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [slot, length] : pending_) {
        if (!done_.contains(slot)) cancelled.emplace_back(slot, length);
      }
    }
    for (const auto& [slot, length] : cancelled) {
      const TransferResult result{0, TransferError{TransferFailure::Cancelled, 0}};
      if (endpoint_ & 0x80) claim_->bus().log_bulk_in_done(claim_->ref(), endpoint_, length, result);
      complete(slot, result);
    }
  }

  size_t pending() const override {
    std::lock_guard lock(mutex_);
    return pending_.size();
  }

 private:
  void reserve(size_t slot, size_t length) {
    std::lock_guard lock(mutex_);
    if (pending_.contains(slot)) throw HostError(HostErrorKind::Other, fmt::format("bulk slot {} is in use", slot));
    pending_.emplace(slot, length);
  }

  void complete(size_t slot, TransferResult result) {
    {
      std::lock_guard lock(mutex_);
      if (done_.contains(slot)) return;
      done_.insert(slot);
      completions_.push_back(BulkCompletion{slot, result});
    }
    changed_.notify_all();
  }

  // Constant after construction.
  std::shared_ptr<Claim> claim_;
  const uint8_t endpoint_;

  // Guarded by mutex_: submitted slots until their completion is taken.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<size_t, size_t> pending_;  // slot -> length
  std::set<size_t> done_;             // pending slots whose completion is queued
  std::deque<BulkCompletion> completions_;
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

std::vector<platform::UsbDeviceRecord> SimHost::enumerate() { return bus_->enumerate(); }

std::optional<std::pair<std::string, std::string>> SimHost::read_strings(const platform::UsbDeviceRecord& device) {
  return bus_->read_strings(device);
}

std::unique_ptr<platform::UsbDevice> SimHost::open(const platform::UsbDeviceRecord& device) {
  const BoardRef ref = bus_->open(device);
  return std::make_unique<SimDevice>(std::make_shared<Claim>(bus_, ref));
}

std::vector<std::string> SimHost::log_lines_for_test() const { return bus_->log_lines(); }

std::optional<BoardModel> SimHost::board_model_for_test(std::string_view serial) const {
  return bus_->board_model(serial);
}

bool SimHost::change_board_for_test(std::string_view serial, const std::function<void(BoardModel&)>& change) {
  return bus_->change_board(serial, change);
}

}  // namespace zub::sim
