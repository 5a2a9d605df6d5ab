// Asynchronous bulk transfers of the libusb backend (internal to src/platform).
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "platform/libusb_context.hpp"
#include "platform/usb_host.hpp"

namespace zub::platform {

// Completions are delivered by libusb's callbacks, which run on whichever thread handles
// events: the thread waiting in next_completion, or another thread inside a synchronous
// control transfer. The callback only queues the result under the shared mutex.
class LibusbBulkQueue final : public BulkQueue {
 public:
  LibusbBulkQueue(std::shared_ptr<LibusbHandle> handle, uint8_t endpoint);
  ~LibusbBulkQueue() override;

  uint8_t endpoint() const override { return endpoint_; }
  void submit(size_t slot, std::span<uint8_t> buffer) override;
  void submit_out(size_t slot, std::span<const uint8_t> data) override;
  std::optional<BulkCompletion> next_completion(std::chrono::milliseconds timeout) override;
  void cancel_all() override;
  size_t pending() const override;

 private:
  // What the callbacks touch. Shared with every slot, so that a transfer the destructor had
  // to abandon can still complete into it after the queue is gone.
  struct Shared {
    std::mutex mutex;
    std::deque<BulkCompletion> completions;  // guarded by mutex
    size_t in_flight = 0;                    // guarded by mutex
    // Set by our callbacks; libusb_handle_events_timeout_completed returns once it is nonzero.
    int completed = 0;
  };
  struct Slot {
    std::shared_ptr<Shared> shared;
    size_t index = 0;
    libusb_transfer* transfer = nullptr;
    bool in_flight = false;  // submitted, callback not run yet
    bool pending = false;    // submitted, completion not taken yet
  };

  static void LIBUSB_CALL on_transfer_done(libusb_transfer* transfer);
  void start(size_t slot, uint8_t* buffer, size_t length);
  // Runs libusb's event handling until one of our callbacks ran or `timeout` passed.
  void handle_events_for(std::chrono::milliseconds timeout);

  // Constant after construction.
  std::shared_ptr<LibusbHandle> handle_;
  const uint8_t endpoint_;

  const std::shared_ptr<Shared> shared_;

  // Guarded by shared_->mutex.
  std::map<size_t, std::unique_ptr<Slot>> slots_;
  size_t pending_ = 0;
};

}  // namespace zub::platform
