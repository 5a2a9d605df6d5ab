// The UsbHost shell of the simulated board: devices, claimed interfaces and bulk queues.
#include "sim/sim_host.hpp"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "sim/sim_queue_state.hpp"

namespace zub::sim {

namespace {

using platform::BulkCompletion;
using platform::HostError;
using platform::HostErrorKind;
using platform::TransferError;
using platform::TransferFailure;
using platform::TransferResult;

// Wraps one endpoint's SimQueueState, which it shares with the bus's stream waker and with any
// hung-transfer callback. IN reads fill from the board stream while next_completion pumps. OUT
// writes complete synchronously inside submit_out.
class SimBulkQueue final : public platform::BulkQueue {
 public:
  SimBulkQueue(std::shared_ptr<Claim> claim, uint8_t endpoint)
      : state_(std::make_shared<SimQueueState>(std::move(claim), endpoint)) {
    if (state_->is_in()) {
      // The waker holds only a weak pointer, so the bus's waker list never keeps a dead queue's
      // state alive; a wake after the state is gone does nothing.
      waker_ = state_->bus().add_stream_waker([weak = std::weak_ptr<SimQueueState>(state_)] {
        if (auto state = weak.lock()) state->wake();
      });
    }
  }

  // Nothing completes behind the queue's back in the simulator except a hung transfer, which
  // only the simulator lets go: waiting would not help.
  ~SimBulkQueue() override {
    // Cancels every in-flight read that is not hung and returns without waiting; after an explicit
    // release, mark_released yields nothing, so this does nothing.
    release(std::chrono::milliseconds(0));
    // Removed only after the release, so a wake during the cancels still reaches the state; only
    // IN queues hold a waker id.
    if (waker_) state_->bus().remove_stream_waker(*waker_);
  }

  uint8_t endpoint() const override { return state_->endpoint(); }

  void submit(size_t slot, size_t length) override {
    if (!state_->is_in()) throw HostError(HostErrorKind::Other, "bulk IN submit on an OUT endpoint");
    // Checked before attachment, so a busy slot or a released queue throws Other even when the
    // board has gone.
    state_->check_free(slot);
    check_attached();
    // The bus decides this read's fate at submit (an immediate failure, a hang or a shorter
    // target); otherwise the read waits for the stream.
    start_in(state_, slot, length);
  }

  void submit_out(size_t slot, std::span<const uint8_t> data) override {
    if (state_->is_in()) throw HostError(HostErrorKind::Other, "bulk OUT submit on an IN endpoint");
    state_->check_free(slot);
    check_attached();
    state_->start(slot, data.size(), false);
    Claim& claim = state_->claim();
    // The completion is queued before submit_out returns, so next_completion finds it without any
    // pump.
    state_->complete(slot, claim.bus().bulk_out(claim.ref(), state_->endpoint(), data));
  }

  std::optional<BulkCompletion> next_completion(std::chrono::milliseconds timeout) override {
    return state_->next_completion(timeout);
  }

  // Hung reads are never in this list, so they stay in flight until the simulator lets them go.
  void cancel_all() override { cancel(state_->cancellable()); }

  size_t release(std::chrono::milliseconds timeout) override {
    const auto cancelled = state_->mark_released();
    // A second release cancels nothing and reports 0.
    if (!cancelled) return 0;
    cancel(*cancelled);
    // Returns how many transfers are still in flight when the wait ends, e.g. the hung ones.
    return state_->wait_idle(timeout);
  }

  size_t pending() const override { return state_->pending(); }

 private:
  // A board that left the bus refuses new transfers at their submit, as libusb reports a
  // device the kernel has let go; the transfers in flight end through their completions.
  void check_attached() const {
    Claim& claim = state_->claim();
    if (!claim.bus().attached(claim.ref())) throw HostError(HostErrorKind::Disconnected, "device is no longer attached");
  }

  void cancel(const std::vector<std::pair<size_t, size_t>>& transfers) {
    for (const auto& [slot, length] : transfers) {
      // Length 0 here becomes the bytes already placed in the read, so a cancel hands over what
      // the board had sent.
      const TransferResult result{0, TransferError{TransferFailure::Cancelled, 0}};
      Claim& claim = state_->claim();
      // Logged with the requested length, as reads finished by the stream are.
      if (state_->is_in()) claim.bus().log_bulk_in_done(claim.ref(), state_->endpoint(), length, result);
      state_->complete(slot, result);
    }
  }

  // Constant after construction.
  const std::shared_ptr<SimQueueState> state_;
  std::optional<size_t> waker_;
};

// Every control result passes through noted, so a Disconnected failure sets the claim's flag that
// disconnected() reports.
class SimDevice final : public platform::UsbDevice {
 public:
  explicit SimDevice(std::shared_ptr<Claim> claim) : claim_(std::move(claim)) {}

  TransferResult control_in(uint8_t request, uint16_t value, uint16_t index, std::span<uint8_t> data,
                            std::chrono::milliseconds timeout) override {
    return noted(claim_->bus().control_in(claim_->ref(), request, value, index, data, timeout));
  }

  TransferResult control_out(uint8_t request, uint16_t value, uint16_t index, std::span<const uint8_t> data,
                             std::chrono::milliseconds timeout) override {
    return noted(claim_->bus().control_out(claim_->ref(), request, value, index, data, timeout));
  }

  TransferResult clear_halt(uint8_t endpoint) override {
    return noted(claim_->bus().clear_halt(claim_->ref(), endpoint));
  }

  bool disconnected() const override { return claim_->disconnected(); }

  std::unique_ptr<platform::BulkQueue> open_bulk(uint8_t endpoint) override {
    // With the default board's endpoints 0x81 and 0x01, open_bulk(0x82) throws NotFound and a
    // non-bulk match throws Other.
    for (const SimEndpoint& candidate : claim_->bus().endpoints(claim_->ref())) {
      if (candidate.address != endpoint) continue;
      if (candidate.type != EndpointType::Bulk) throw HostError(HostErrorKind::Other, "incorrect endpoint type");
      return std::make_unique<SimBulkQueue>(claim_, endpoint);
    }
    throw HostError(HostErrorKind::NotFound, "specified endpoint does not exist on this interface");
  }

 private:
  TransferResult noted(TransferResult result) {
    claim_->note(result);
    return result;
  }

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

// The Claim is shared by the device and every queue it opens; its destructor closes the board on
// the bus, so the board stays open until all of them, including states held by hung reads, are
// gone.
std::unique_ptr<platform::UsbDevice> SimHost::open(const platform::UsbDeviceRecord& device) {
  const BoardRef ref = bus_->open(device);
  return std::make_unique<SimDevice>(std::make_shared<Claim>(bus_, ref));
}

std::vector<std::string> SimHost::log_lines_for_test() const { return bus_->log_lines(); }

// Returns how many hung reads it let go.
size_t SimHost::complete_hung_transfers_for_test() { return bus_->let_go_hung(); }

size_t SimHost::bulk_transfers_for_test() const { return bus_->bulk_transfers(); }

std::optional<BoardModel> SimHost::board_model_for_test(std::string_view serial) const {
  return bus_->board_model(serial);
}

std::optional<StreamOracle> SimHost::stream_oracle_for_test(std::string_view serial) const {
  return bus_->stream_oracle(serial);
}

bool SimHost::set_stream_replay_for_test(std::string_view serial, std::shared_ptr<const std::vector<uint8_t>> bytes) {
  return bus_->set_stream_replay(serial, std::move(bytes));
}

bool SimHost::change_board_for_test(std::string_view serial, const std::function<void(BoardModel&)>& change) {
  return bus_->change_board(serial, change);
}

}  // namespace zub::sim
