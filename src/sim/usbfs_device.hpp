// The simulated board as a Linux usbfs device node: URBs submitted, reaped and discarded the way
// the kernel handles them, answered by the sim bus (vendor requests, image loader, stream source,
// fault rules). Pure logic: an emulation carries a program's usbfs ioctls here, so that an
// unmodified libusb talks to the same board model the simulated host does.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "platform/named_thread.hpp"
#include "sim/sim_bus.hpp"

namespace zub::sim {

class Claim;
class SimQueueState;

enum class UrbType { Control, Bulk, Other };

// One URB as the device gets it.
struct UrbSubmit {
  uint64_t id = 0;  // the client's URB address: reaps and discards name the URB by it
  UrbType type = UrbType::Bulk;
  uint8_t endpoint = 0;
  bool short_not_ok = false;  // a short IN read ends -EREMOTEIO, and its continuations with it
  bool continuation = false;  // continues the transfer of the URB before it on the endpoint
  size_t length = 0;          // the URB's buffer length
  std::vector<uint8_t> out;   // control: the setup packet and OUT data; bulk OUT: the bytes
};

// A URB the device finished, for the client to reap.
struct UrbDone {
  uint64_t id = 0;
  int status = 0;  // 0 or a negative errno value, as usbfs reports it
  size_t actual_length = 0;
  size_t data_offset = 0;     // where `data` goes in the URB's buffer (after the setup for control)
  std::vector<uint8_t> data;  // the bytes read

  friend bool operator==(const UrbDone&, const UrbDone&) = default;
};

// One open of the device node. Each open has its own URBs and reaps only those; the
// interface is claimed by one open at a time.
using UsbfsClient = uint64_t;

class UsbfsDevice {
 public:
  // `board` as the bus presents it now (SimBus::present).
  UsbfsDevice(std::shared_ptr<SimBus> bus, PresentBoard board);
  // Drops what is held and joins the pump.
  ~UsbfsDevice();
  UsbfsDevice(const UsbfsDevice&) = delete;
  UsbfsDevice& operator=(const UsbfsDevice&) = delete;

  const PresentBoard& board() const { return board_; }

  // An open and a close of the node. A closing client's claim is released and its URBs end
  // unseen; every other client's stay as they are.
  UsbfsClient open_client();
  void close_client(UsbfsClient client);

  // The ioctls. Each returns 0 or the errno value the ioctl fails with. Any thread; none blocks.
  // The claim is EBUSY while another client holds it.
  int claim_interface(UsbfsClient client, unsigned interface);
  int release_interface(UsbfsClient client, unsigned interface);
  int set_interface(unsigned interface, unsigned alternate);
  int clear_halt(unsigned endpoint);
  int reset_endpoint(unsigned endpoint);
  int submit(UsbfsClient client, UrbSubmit urb);
  int discard(UsbfsClient client, uint64_t id);
  // The client's oldest URB the device finished; else EAGAIN, or ENODEV once unplugged and
  // nothing is left.
  std::variant<UrbDone, int> reap(UsbfsClient client);

  // The kernel's part of an unplug: every URB held completes -ESHUTDOWN, and from then on
  // every operation but reaping those answers ENODEV. A board that leaves the bus with a
  // transaction error on a read ("fault-then-disconnect") is unplugged by the device itself,
  // its URBs ending -EPROTO, as a host controller sees a board pulled mid-transfer.
  void unplug();
  // Called, outside the device's lock, whenever URBs finished. Set before the first ioctl.
  void set_done_listener(std::function<void()> listener) { done_listener_ = std::move(listener); }
  // URBs in flight or finished and not reaped yet, over every client.
  size_t urbs_held() const;

 private:
  struct Held {
    uint64_t id = 0;
    UrbType type = UrbType::Bulk;
    bool short_not_ok = false;
    bool continuation = false;
    size_t length = 0;
    std::optional<size_t> slot;  // a read on the stream endpoint; else held by a "timeout" fault
    bool kernel_cancelled = false;
    bool discarding = false;
  };
  struct Client {
    std::map<uint64_t, Held> held;  // submitted, not finished
    std::deque<UrbDone> done;
  };
  // What a released claim leaves to let go of outside the lock.
  struct Detached {
    std::shared_ptr<Claim> claim;
    std::shared_ptr<SimQueueState> reads;
    std::optional<size_t> waker;
  };

  int submit_control(UsbfsClient client, UrbSubmit urb);
  int submit_bulk_out(UsbfsClient client, UrbSubmit urb);
  int submit_bulk_in(UsbfsClient client, UrbSubmit urb);
  // 0 when `client` holds the claim, else the errno a bulk URB gets. Requires: mutex_ held.
  int check_claim_locked(UsbfsClient client) const;
  // A finished URB that was not held: queued for the client to reap, or held when a
  // "timeout" fault keeps it until discarded.
  void finish_now(UsbfsClient client, const UrbSubmit& urb, const platform::TransferResult& result,
                  std::vector<uint8_t> data, size_t data_offset);
  // Every URB held completes with `status`; from then on the node answers ENODEV.
  void unplug_with(int status);
  // The board this node is for has left the bus (it comes back as a new device).
  bool board_left() const;
  void pump();
  void finish_read(const platform::BulkCompletion& completion, const std::shared_ptr<SimQueueState>& state);
  // Lets go of the claim and the read queue; the reads the queue still holds end unseen.
  // Requires: mutex_ held; returns what to release once it is not.
  Detached detach_queue_locked();
  void release_queue(Detached detached);
  // Ends the discarded reads that no read still running is queued before: the host
  // controller gives cancelled reads back in queue order, which libusb relies on when it
  // gathers the bytes of a transfer's URBs.
  void end_discarded_reads();
  void notify_done();

  // Constant after construction.
  const std::shared_ptr<SimBus> bus_;
  const PresentBoard board_;
  const std::optional<uint8_t> stream_endpoint_;  // the board's bulk IN endpoint
  std::function<void()> done_listener_;

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::condition_variable work_;  // reads in flight, or stopping
  bool unplugged_ = false;
  bool stopping_ = false;
  UsbfsClient next_client_ = 1;
  std::map<UsbfsClient, Client> clients_;
  // The claim, its read queue and the reads in flight on it belong to one client.
  std::optional<UsbfsClient> owner_;
  std::shared_ptr<Claim> claim_;
  std::shared_ptr<SimQueueState> reads_;  // the stream endpoint's transfers while claimed
  std::optional<size_t> waker_;
  std::map<size_t, uint64_t> by_slot_;     // reads in flight by their slot
  std::vector<size_t> free_slots_;
  size_t next_slot_ = 0;
  std::deque<uint64_t> read_order_;        // reads in flight, in submission order

  platform::NamedThread pump_;  // "zub-usbfs-pump": moves the stream into the reads
};

}  // namespace zub::sim
