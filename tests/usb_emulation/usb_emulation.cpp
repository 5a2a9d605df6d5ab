// The emulated USB bus: the umockdev testbed, the sysfs picture of each board and hub, and the
// usbfs ioctls of each board's node carried to its sim::UsbfsDevice.
#include "usb_emulation/usb_emulation.hpp"

#include <linux/usb/ch9.h>  // USB_DIR_IN
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>  // _IOR and friends, for the usbdevfs request numbers
#include <umockdev.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "base/hex.hpp"
#include "platform/libusb_strings.hpp"
#include "sim/usb_descriptors.hpp"
#include "sim/usbfs_device.hpp"

namespace zub::test {

namespace {

// The watcher polls the sim bus at this interval; a notify on changed_ wakes it early but only
// stopping_ ends the wait.
constexpr std::chrono::milliseconds kWatchInterval{5};
// Upper bound for wait_replugged; after it the call returns nullopt.
constexpr std::chrono::seconds kReplugWait{10};
constexpr uint8_t kRootHubAddress = 1;
constexpr uint8_t kFirstHubAddress = 100;

// Each call sets the same four bits; scatter_gather only adds USBDEVFS_CAP_BULK_SCATTER_GATHER on
// top of them.
uint32_t capabilities(bool scatter_gather) {
  uint32_t caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                  USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
  if (scatter_gather) caps |= USBDEVFS_CAP_BULK_SCATTER_GATHER;
  return caps;
}

// Zero-pads both numbers to three digits, so bus 1, address 5 gives "bus/usb/001/005"; the same
// string names the testbed node and DEVNAME.
std::string devnode(uint8_t bus, uint8_t address) { return fmt::format("bus/usb/{:03d}/{:03d}", bus, address); }

// An ASCII sysfs attribute in umockdev's text format.
std::string attribute(std::string_view name, std::string_view value) {
  // Backslashes are doubled and newlines become a literal backslash-n, so a value never breaks the
  // one-line record.
  std::string escaped;
  for (char c : value) {
    if (c == '\\') escaped += "\\\\";
    else if (c == '\n') escaped += "\\n";
    else escaped.push_back(c);
  }
  // Each attribute line ends with a literal backslash-n before the real line break, so
  // attribute("busnum", "1") yields "A: busnum=1\n" followed by a newline.
  return fmt::format("A: {}={}\\n\n", name, escaped);
}

// One USB device as umockdev-record writes it.
std::string device_text(const std::string& syspath, uint8_t bus, uint8_t address, std::string_view speed,
                        const std::vector<uint8_t>& descriptors, uint16_t vid, uint16_t pid, uint16_t bcd) {
  // P: is the sysfs path and N: the node below /dev that umockdev creates for the device.
  std::string text = fmt::format("P: {}\nN: {}\n", syspath, devnode(bus, address));
  text += fmt::format("E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: DEVNAME=/dev/{}\n", devnode(bus, address));
  // PRODUCT is lowercase hex without padding, while idVendor and the like below are padded to four
  // digits: vid 0xabc, pid 0x12, bcd 0x100 give "abc/12/100" here but "0abc" as idVendor.
  text += fmt::format("E: BUSNUM={:03d}\nE: DEVNUM={:03d}\nE: PRODUCT={:x}/{:x}/{:x}\n", bus, address, vid, pid, bcd);
  text += attribute("busnum", std::to_string(bus));
  text += attribute("devnum", std::to_string(address));
  text += attribute("speed", speed);
  text += attribute("bConfigurationValue", "1");
  text += attribute("idVendor", fmt::format("{:04x}", vid));
  text += attribute("idProduct", fmt::format("{:04x}", pid));
  text += attribute("bcdDevice", fmt::format("{:04x}", bcd));
  // The descriptors go in as a binary attribute written as lowercase hex.
  text += "H: descriptors=" + base::hex_lower(descriptors) + "\n";
  return text;
}

// A hub: a device descriptor of class 9 and one interface with its status endpoint.
std::vector<uint8_t> hub_descriptors() {
  return {18, 0x01, 0x00, 0x02, 0x09, 0x00, 0x01, 64, 0x6B, 0x1D, 0x02, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
          9,  0x02, 25,   0x00, 1,    1,    0,    0xE0, 0,  9,    0x04, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00,
          7,  0x05, 0x81, 0x03, 0x04, 0x00, 0x0C};
}

// Adds one component per prefix of the port chain, so bus 2 with ports {1, 3} gives
// "/devices/usb2/" + name(2, {1}) + "/" + name(2, {1, 3}). An empty chain leaves just
// "/devices/usb2".
std::string syspath_of(uint8_t bus, const std::vector<uint8_t>& ports) {
  std::string path = fmt::format("/devices/usb{}", bus);
  for (size_t depth = 1; depth <= ports.size(); ++depth) {
    path = fmt::format("{}/{}", path, platform::sysfs_device_name(bus, std::span<const uint8_t>(ports.data(), depth)));
  }
  return path;
}

// std::stoi throws on a bus_id that is not a number; values above 255 are truncated by the cast.
uint8_t bus_number(const platform::UsbDeviceRecord& record) { return static_cast<uint8_t>(std::stoi(record.bus_id)); }

}  // namespace

struct UsbEmulation::Testbed {
  UMockdevTestbed* testbed = nullptr;
  ~Testbed() {
    if (testbed) g_object_unref(testbed);
  }
};

// One board plugged in at one address: its node's ioctl handler and the usbfs device behind it.
// Each connection to the node (an open of it) is a usbfs client of its own; the URBs in flight
// keep that client's data blocks, written back when they are reaped.
struct UsbEmulation::Plug {
  // A connection to the node as the device knows it.
  struct Connection {
    // Handle that the UsbfsDevice gave this connection when it was opened; every claim, submit,
    // reap and discard goes through it.
    sim::UsbfsClient client = 0;
    // Signal id kept so forget can disconnect the close notification before releasing the peer.
    gulong closed_handler = 0;
    // URBs submitted and not yet reaped, keyed by the URB's address in the caller's process; each
    // value holds one reference, taken by the resolve in submit.
    std::map<uint64_t, UMockdevIoctlData*> flying;
  };

  // The ioctl handler starts with one reference owned by the Plug, which the destructor drops.
  Plug(std::shared_ptr<sim::SimBus> bus, const sim::PresentBoard& board, uint32_t caps)
      : device(std::move(bus), board), capabilities(caps), handler(umockdev_ioctl_base_new()) {}
  ~Plug() {
    for (auto& [peer, connection] : connections) forget(peer, connection);
    g_object_unref(handler);
  }

  // Lets go of what the connection held; the device is told separately.
  static void forget(UMockdevIoctlClient* peer, Connection& connection) {
    for (auto& [id, data] : connection.flying) g_object_unref(data);
    connection.flying.clear();
    // Disconnected before the unref so on_connection_changed, which holds a raw Plug pointer, can
    // no longer fire for this peer.
    g_signal_handler_disconnect(peer, connection.closed_handler);
    g_object_unref(peer);
  }

  sim::UsbfsDevice device;
  const uint32_t capabilities;
  UMockdevIoctlBase* handler;
  std::string syspath;
  // Set false by unplug; the Plug stays in plugs_ so its node keeps answering and its URB count
  // still adds to urbs_held.
  bool plugged = true;
  // Touched by umockdev's ioctl thread only. Each peer is held (a reference) while connected.
  std::map<UMockdevIoctlClient*, Connection> connections;
};

namespace {

void answer(UMockdevIoctlClient* client, int error) {
  // Success completes with 0; any error completes with -1 and the given errno.
  umockdev_ioctl_client_complete(client, error == 0 ? 0 : -1, error);
}

unsigned unsigned_arg(UMockdevIoctlData* arg) {
  // Reads the ioctl's unsigned argument, which is passed by pointer.
  g_autoptr(UMockdevIoctlData) value = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr);
  unsigned number = 0;
  std::memcpy(&number, value->data, sizeof number);
  return number;
}

int submit(sim::UsbfsDevice& device, UsbEmulation::Plug::Connection& connection, UMockdevIoctlData* arg) {
  UMockdevIoctlData* urb_data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
  if (!urb_data) return EFAULT;
  auto* urb = reinterpret_cast<usbdevfs_urb*>(urb_data->data);
  // Checked before the cast to size_t below, where a negative length would become huge.
  if (urb->buffer_length < 0) {
    g_object_unref(urb_data);
    return EINVAL;
  }
  sim::UrbSubmit submit;
  // The caller's own URB address serves as the id, which is what DISCARDURB and the reaped pointer
  // carry too.
  submit.id = urb_data->client_addr;
  submit.endpoint = urb->endpoint;
  submit.length = static_cast<size_t>(urb->buffer_length);
  submit.short_not_ok = urb->flags & USBDEVFS_URB_SHORT_NOT_OK;
  submit.continuation = urb->flags & USBDEVFS_URB_BULK_CONTINUATION;
  submit.type = urb->type == USBDEVFS_URB_TYPE_CONTROL ? sim::UrbType::Control
                : urb->type == USBDEVFS_URB_TYPE_BULK  ? sim::UrbType::Bulk
                                                       : sim::UrbType::Other;
  if (submit.length > 0) {
    // The buffer becomes a block of its own: reaping writes the read bytes back through it.
    g_autoptr(UMockdevIoctlData) buffer =
        umockdev_ioctl_data_resolve(urb_data, G_STRUCT_OFFSET(usbdevfs_urb, buffer), submit.length, nullptr);
    if (!buffer) {
      g_object_unref(urb_data);
      return EFAULT;
    }
    // Only control transfers and OUT endpoints send buffer bytes to the device; a control URB's
    // buffer starts with its setup packet. An IN bulk buffer is only filled on reap.
    if (submit.type == sim::UrbType::Control || !(urb->endpoint & USB_DIR_IN)) {
      submit.out.assign(buffer->data, buffer->data + submit.length);
    }
  }
  // On refusal the reference from the resolve is dropped and nothing is tracked; on success the
  // map keeps it until reap.
  const int error = device.submit(connection.client, std::move(submit));
  if (error != 0) {
    g_object_unref(urb_data);
    return error;
  }
  connection.flying[urb_data->client_addr] = urb_data;
  return 0;
}

int reap(sim::UsbfsDevice& device, UsbEmulation::Plug::Connection& connection, UMockdevIoctlData* arg) {
  // Reap yields either an errno or one finished URB for this client only.
  auto outcome = device.reap(connection.client);
  if (const int* error = std::get_if<int>(&outcome)) return *error;
  sim::UrbDone& done = std::get<sim::UrbDone>(outcome);
  const auto it = connection.flying.find(done.id);
  // A finished id this connection does not track is answered as if nothing were ready.
  if (it == connection.flying.end()) return EAGAIN;
  UMockdevIoctlData* urb_data = it->second;
  connection.flying.erase(it);
  auto* urb = reinterpret_cast<usbdevfs_urb*>(urb_data->data);
  // Status and length are written into the URB block itself, which is copied back to the caller's
  // struct on completion.
  urb->status = done.status;
  urb->actual_length = static_cast<int>(done.actual_length);
  if (!done.data.empty() && urb->buffer_length > 0) {
    const size_t room = static_cast<size_t>(urb->buffer_length);
    // Copies at data_offset but never past buffer_length: with a 16-byte buffer, offset 10 and 8
    // bytes of data, n = min(8, 16 - 10) = 6. An offset at or past 16 copies nothing.
    const size_t n = done.data_offset < room ? std::min(done.data.size(), room - done.data_offset) : 0;
    std::memcpy(static_cast<uint8_t*>(urb->buffer) + done.data_offset, done.data.data(), n);
  }
  g_autoptr(UMockdevIoctlData) pointer = umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr);
  // Stores the reaped URB as the result pointer, so the caller gets back the address of its own
  // usbdevfs_urb.
  umockdev_ioctl_data_set_ptr(pointer, 0, urb_data);
  // Drops the reference the flying map held since submit.
  g_object_unref(urb_data);
  return 0;
}

gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user_data) {
  auto& plug = *static_cast<UsbEmulation::Plug*>(user_data);
  sim::UsbfsDevice& device = plug.device;
  const auto found = plug.connections.find(client);
  // A request from a connection that was never registered, or already closed, is refused with
  // EBADF.
  if (found == plug.connections.end()) {
    answer(client, EBADF);
    return TRUE;
  }
  UsbEmulation::Plug::Connection& connection = found->second;
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  switch (umockdev_ioctl_client_get_request(client)) {
    case USBDEVFS_GET_CAPABILITIES: {
      g_autoptr(UMockdevIoctlData) caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
      // The block is copied back to the caller's uint32_t when the call completes.
      std::memcpy(caps->data, &plug.capabilities, sizeof(uint32_t));
      answer(client, 0);
      return TRUE;
    }
    case USBDEVFS_CLAIMINTERFACE:
      answer(client, device.claim_interface(connection.client, unsigned_arg(arg)));
      return TRUE;
    case USBDEVFS_RELEASEINTERFACE:
      answer(client, device.release_interface(connection.client, unsigned_arg(arg)));
      return TRUE;
    case USBDEVFS_CLEAR_HALT: answer(client, device.clear_halt(unsigned_arg(arg))); return TRUE;
    case USBDEVFS_RESETEP: answer(client, device.reset_endpoint(unsigned_arg(arg))); return TRUE;
    case USBDEVFS_SETINTERFACE: {
      g_autoptr(UMockdevIoctlData) value = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_setinterface), nullptr);
      usbdevfs_setinterface setting{};
      std::memcpy(&setting, value->data, sizeof setting);
      answer(client, device.set_interface(setting.interface, setting.altsetting));
      return TRUE;
    }
    // No kernel driver is bound to the board's interface; an old kernel's answers make libusb
    // claim it straight away.
    case USBDEVFS_GETDRIVER: answer(client, ENODATA); return TRUE;
    case USBDEVFS_IOCTL: answer(client, ENODATA); return TRUE;
    case USBDEVFS_DISCONNECT_CLAIM: answer(client, ENOTTY); return TRUE;
    case USBDEVFS_SUBMITURB: answer(client, submit(device, connection, arg)); return TRUE;
    // libusb only ever reaps without waiting; a blocking reap is answered the same way.
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: answer(client, reap(device, connection, arg)); return TRUE;
    case USBDEVFS_DISCARDURB: {
      uint64_t id = 0;
      // The argument is the URB pointer value itself rather than a pointer to data; its bytes are
      // copied into a zeroed 64-bit id to match the ids from submit.
      std::memcpy(&id, arg->data, sizeof(void*));
      answer(client, device.discard(connection.client, id));
      return TRUE;
    }
    // Any usbfs request not listed is answered ENOTTY, as for an unsupported ioctl.
    default: answer(client, ENOTTY); return TRUE;
  }
}

// The close of the node: the kernel releases the client's claim and ends its URBs unseen.
void on_connection_changed(GObject* object, GParamSpec*, gpointer user_data) {
  auto* peer = reinterpret_cast<UMockdevIoctlClient*>(object);
  // The notify fires on any change of "connected"; only the change to false is acted on.
  if (umockdev_ioctl_client_get_connected(peer)) return;
  auto& plug = *static_cast<UsbEmulation::Plug*>(user_data);
  const auto it = plug.connections.find(peer);
  // A peer already forgotten is left alone.
  if (it == plug.connections.end()) return;
  // The device learns of the close first, while the connection's client handle is still in the
  // map.
  plug.device.close_client(it->second.client);
  UsbEmulation::Plug::forget(peer, it->second);
  plug.connections.erase(it);
}

void on_client_connected(UMockdevIoctlBase*, UMockdevIoctlClient* peer, gpointer user_data) {
  auto& plug = *static_cast<UsbEmulation::Plug*>(user_data);
  UsbEmulation::Plug::Connection connection;
  // Each open gets its own usbfs client, so claims and URBs of one open are not seen by another.
  connection.client = plug.device.open_client();
  // Held while connected, so that a new connection never takes over its address.
  g_object_ref(peer);
  // The Plug pointer is the signal's user data, so the Plug must outlive the connection or the
  // handler must be disconnected first, as forget does.
  connection.closed_handler = g_signal_connect(peer, "notify::connected", G_CALLBACK(on_connection_changed), &plug);
  plug.connections.emplace(peer, std::move(connection));
}

}  // namespace

UsbEmulation::UsbEmulation(sim::SimConfig config, EmulationOptions options, sim::SimOptions sim_options)
    : options_(options),
      bus_(std::make_shared<sim::SimBus>(std::move(config), std::move(sim_options))),
      testbed_(std::make_unique<Testbed>()) {
  // The testbed is created before any board is plugged, since plug adds devices to it.
  testbed_->testbed = umockdev_testbed_new();
  if (!testbed_->testbed) throw std::runtime_error("umockdev testbed could not be created");
  // Boards present at start are plugged here, on this thread, before the watcher starts, so the
  // watcher finds them already known.
  for (const sim::PresentBoard& board : bus_->present()) plug(board);
  watcher_ = platform::NamedThread::spawn("zub-usb-watch", [this] { watch(); });
}

UsbEmulation::~UsbEmulation() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so the watcher's wait predicate cannot miss it.
    stopping_ = true;
  }
  changed_.notify_all();
  // Joined before any unplug so the watcher cannot plug or unplug at the same time.
  watcher_.join();
  // A hung read holds its queue state; let it end before the devices go.
  bus_->let_go_hung();
  for (auto& plug : plugs_) {
    // Plugs already unplugged by the watcher are skipped; their events were already sent.
    if (plug->plugged) unplug(*plug);
  }
  // The testbed is released first, while every Plug that its nodes' handlers point to still
  // exists.
  testbed_.reset();
  plugs_.clear();
}

std::vector<std::string> UsbEmulation::child_environment() const {
  // Children load the umockdev preload library so their libusb sees the testbed.
  std::vector<std::string> env = {"LD_PRELOAD=libumockdev-preload.so.0"};
  // The testbed's root is passed on only if UMOCKDEV_DIR is set in this process; otherwise the
  // child gets the preload line alone.
  if (const char* dir = std::getenv("UMOCKDEV_DIR")) env.push_back(std::string("UMOCKDEV_DIR=") + dir);
  return env;
}

void UsbEmulation::add_hubs(const platform::UsbDeviceRecord& record) {
  const uint8_t bus = bus_number(record);
  std::vector<uint8_t> chain;
  // At each depth the hub for the first depth ports is added, starting with the root hub at the
  // empty chain; the board itself, at the full chain, is added by plug.
  for (size_t depth = 0; depth < record.port_chain.size(); ++depth) {
    const std::string name = platform::sysfs_device_name(bus, chain);
    // hubs_ holds sysfs names, so a hub shared by several boards is added once.
    if (std::find(hubs_.begin(), hubs_.end(), name) == hubs_.end()) {
      // Root hubs take address 1; other hubs take 100 plus the number of hubs added so far on any
      // bus. With one root hub in hubs_, the next hub gets address 101.
      const uint8_t address = depth == 0 ? kRootHubAddress : static_cast<uint8_t>(kFirstHubAddress + hubs_.size());
      const std::string text = device_text(syspath_of(bus, chain), bus, address, "480", hub_descriptors(), 0x1D6B,
                                           0x0002, 0x0100);
      umockdev_testbed_add_from_string(testbed_->testbed, text.c_str(), nullptr);
      hubs_.push_back(name);
    }
    // The port is appended after the check, so depth d uses exactly d ports.
    chain.push_back(record.port_chain[depth]);
  }
}

void UsbEmulation::plug(const sim::PresentBoard& board) {
  const platform::UsbDeviceRecord& record = board.record;
  const uint8_t bus = bus_number(record);
  // Every plug gets capabilities from the same options, so all boards answer alike.
  auto plug = std::make_unique<Plug>(bus_, board, capabilities(options_.scatter_gather));
  plug->syspath = syspath_of(bus, record.port_chain);
  // Both handlers are connected before the node is attached, so no ioctl or open arrives
  // unhandled.
  g_signal_connect(plug->handler, "handle-ioctl", G_CALLBACK(on_ioctl), plug.get());
  g_signal_connect(plug->handler, "client-connected", G_CALLBACK(on_client_connected), plug.get());
  add_hubs(record);
  // The handler first: libusb may open the node as soon as the "add" event is out.
  const std::string node = "/dev/" + devnode(bus, record.address);
  umockdev_testbed_attach_ioctl(testbed_->testbed, node.c_str(), plug->handler, nullptr);

  // sysfs carries the device descriptor followed by the configuration descriptor, in that order.
  std::vector<uint8_t> descriptors = sim::device_descriptor(board.config);
  const std::vector<uint8_t> configuration = sim::configuration_descriptor(board.config);
  descriptors.insert(descriptors.end(), configuration.begin(), configuration.end());
  std::string text = device_text(plug->syspath, bus, record.address, sim::sysfs_speed(record.speed), descriptors,
                                 record.vid, record.pid, record.bcd_device);
  // String attributes appear only for strings the board's config has.
  if (board.config.manufacturer) text += attribute("manufacturer", *board.config.manufacturer);
  if (board.config.product) text += attribute("product", *board.config.product);
  if (board.config.serial) text += attribute("serial", *board.config.serial);
  // Adding the device is what announces it to libusb.
  umockdev_testbed_add_from_string(testbed_->testbed, text.c_str(), nullptr);
  // Only plugs_ is guarded; the lock is taken here last so waiters in wait_replugged see a fully
  // attached plug.
  std::lock_guard lock(mutex_);
  plugs_.push_back(std::move(plug));
  changed_.notify_all();
}

void UsbEmulation::unplug(Plug& plug) {
  // The kernel's part first: the URBs held end, and the node answers ENODEV. Then the
  // "remove" event, while the device is still there to describe, and the device itself.
  plug.device.unplug();
  // The stored syspath has no "/sys" prefix; the testbed calls take the full path.
  const std::string syspath = "/sys" + plug.syspath;
  umockdev_testbed_uevent(testbed_->testbed, syspath.c_str(), "remove");
  umockdev_testbed_remove_device(testbed_->testbed, syspath.c_str());
  std::lock_guard lock(mutex_);
  // Marked under the lock and notified so address_of and wait_replugged see the board gone.
  plug.plugged = false;
  changed_.notify_all();
}

void UsbEmulation::watch() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // wait_for with a predicate returns true only when stopping_ is set; a timeout or a notify
      // from plug or unplug just runs another scan.
      if (changed_.wait_for(lock, kWatchInterval, [&] { return stopping_; })) return;
    }
    // Taken outside mutex_.
    const std::vector<sim::PresentBoard> present = bus_->present();
    std::vector<Plug*> gone;
    std::vector<const sim::PresentBoard*> arrived;
    {
      std::lock_guard lock(mutex_);
      for (auto& plug : plugs_) {
        if (!plug->plugged) continue;
        // Boards are matched by handle_key; a plugged Plug whose key no longer appears on the sim
        // bus counts as gone.
        const bool still = std::any_of(present.begin(), present.end(), [&](const sim::PresentBoard& board) {
          return board.record.handle_key == plug->device.board().record.handle_key;
        });
        if (!still) gone.push_back(plug.get());
      }
      for (const sim::PresentBoard& board : present) {
        // A present board counts as arrived only if no plugged Plug has its key; an old unplugged
        // Plug with the same key does not count.
        const bool known = std::any_of(plugs_.begin(), plugs_.end(), [&](const auto& plug) {
          return plug->plugged && plug->device.board().record.handle_key == board.record.handle_key;
        });
        if (!known) arrived.push_back(&board);
      }
    }
    // Done outside the lock because unplug and plug take mutex_ themselves; the board pointers
    // still point into present, which lives to the end of this pass.
    for (Plug* plug : gone) unplug(*plug);
    for (const sim::PresentBoard* board : arrived) plug(*board);
  }
}

std::optional<uint8_t> UsbEmulation::address_of(const std::string& serial) const {
  std::lock_guard lock(mutex_);
  for (const auto& plug : plugs_) {
    const platform::UsbDeviceRecord& record = plug->device.board().record;
    // The first plugged match wins; unplugged plugs of the same board are skipped.
    if (plug->plugged && record.serial == serial) return record.address;
  }
  return std::nullopt;
}

std::optional<uint8_t> UsbEmulation::wait_replugged(const std::string& serial, uint8_t old_address) {
  std::unique_lock lock(mutex_);
  std::optional<uint8_t> address;
  // The predicate is checked before the first wait. It scans every plug, so if several plugged
  // ones match, the last in plugs_ wins: old_address 5 and a replug at 6 returns 6.
  changed_.wait_for(lock, kReplugWait, [&] {
    for (const auto& plug : plugs_) {
      const platform::UsbDeviceRecord& record = plug->device.board().record;
      if (plug->plugged && record.serial == serial && record.address != old_address) address = record.address;
    }
    return address.has_value();
  });
  return address;
}

size_t UsbEmulation::urbs_held() const {
  std::lock_guard lock(mutex_);
  size_t held = 0;
  // Sums over unplugged plugs as well as plugged ones.
  for (const auto& plug : plugs_) held += plug->device.urbs_held();
  return held;
}

}  // namespace zub::test
