// Asynchronous bulk transfers of the libusb backend (internal to src/platform).
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/libusb_context.hpp"
#include "platform/usb_host.hpp"

namespace zub::platform {

// Completions are delivered by libusb's callbacks, which run on whichever thread handles
// events: the thread waiting in next_completion or release, or another thread inside a
// synchronous control transfer. The callback only updates the shared state under its mutex.
class LibusbBulkQueue final : public BulkQueue {
 public:
  LibusbBulkQueue(std::shared_ptr<LibusbHandle> handle, uint8_t endpoint);
  ~LibusbBulkQueue() override;

  uint8_t endpoint() const override { return endpoint_; }
  void submit(size_t slot, size_t length) override;
  void submit_out(size_t slot, std::span<const uint8_t> data) override;
  std::optional<BulkCompletion> next_completion(std::chrono::milliseconds timeout) override;
  void cancel_all() override;
  size_t release(std::chrono::milliseconds timeout) override;
  size_t pending() const override;

 private:
  struct Shared;
  // One transfer with its buffer (IN only; an OUT transfer points at the caller's bytes).
  struct Slot {
    ~Slot() { libusb_free_transfer(transfer); }
    Shared* shared = nullptr;
    size_t index = 0;
    libusb_transfer* transfer = nullptr;
    std::vector<uint8_t> buffer;
    bool in_flight = false;  // submitted, callback not run yet
    bool pending = false;    // submitted, completion not taken yet
  };
  // What the callbacks touch: the transfers, their buffers and the device handle. Once
  // release left transfers in flight, it keeps itself alive through `self` until the last of
  // their callbacks has run.
  struct Shared {
    explicit Shared(std::shared_ptr<LibusbHandle> device) : handle(std::move(device)) {}
    // Constant after construction.
    const std::shared_ptr<LibusbHandle> handle;
    // Guarded by mutex.
    std::mutex mutex;
    std::map<size_t, std::unique_ptr<Slot>> slots;
    std::deque<BulkCompletion> completions;
    size_t in_flight = 0;
    size_t pending = 0;
    size_t cancelling = 0;   // cancel_all calls working on the transfers outside the mutex
    std::condition_variable cancelled;  // cancelling went down
    bool released = false;   // completions are dropped; the releasing thread frees the slots
    bool abandoned = false;  // release is over: each callback frees its own slot
    std::shared_ptr<Shared> self;
    // Set by our callbacks; libusb_handle_events_timeout_completed returns once it is nonzero.
    int completed = 0;
  };

  static void LIBUSB_CALL on_transfer_done(libusb_transfer* transfer);
  // An IN transfer reads into the slot's own buffer; an OUT one sends `out_data`.
  void start(size_t slot, const uint8_t* out_data, size_t length);
  // Runs libusb's event handling until one of our callbacks ran or `timeout` passed, then
  // frees what callbacks retired meanwhile.
  void handle_events_for(std::chrono::milliseconds timeout);

  // Constant after construction.
  const uint8_t endpoint_;
  const std::shared_ptr<Shared> shared_;
};

}  // namespace zub::platform
