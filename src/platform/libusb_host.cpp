// libusb backend: context, enumeration with sysfs strings, open and claim, control transfers.
#include "platform/libusb_host.hpp"

#include <array>
#include <charconv>
#include <climits>

#include <fmt/format.h>

#include "platform/libusb_bulk_queue.hpp"
#include "platform/libusb_context.hpp"
#include "platform/libusb_errors.hpp"
#include "platform/libusb_strings.hpp"

namespace zub::platform {

namespace {

constexpr uint8_t kVendorIn = 0xC0;   // IN, vendor, device recipient
constexpr uint8_t kVendorOut = 0x40;  // OUT, vendor, device recipient
constexpr int kClaimedInterface = 0;
constexpr size_t kMaxPortDepth = 8;  // USB allows 7 tiers below the root

// libusb's own messages would land in the service log; they are dropped.
void LIBUSB_CALL drop_libusb_log(libusb_context*, enum libusb_log_level, const char*) {}

unsigned int timeout_ms(std::chrono::milliseconds timeout) {
  // 0 means "no timeout" to libusb; the host layer always has one.
  if (timeout.count() <= 0) return 1;
  if (timeout.count() > UINT_MAX) return UINT_MAX;
  return static_cast<unsigned int>(timeout.count());
}

// The device behind a record: bus and port chain (stable while plugged in) and address
// (new after every reconnect), so that a board that came back is not mistaken for the old one.
std::string handle_key_of(uint8_t bus, std::span<const uint8_t> ports, uint8_t address) {
  return fmt::format("{}/{}", sysfs_device_name(bus, ports), address);
}

struct DeviceList {
  libusb_device** devices = nullptr;
  ssize_t count = 0;
  ~DeviceList() {
    if (devices) libusb_free_device_list(devices, 1);
  }
};

std::vector<uint8_t> port_chain_of(libusb_device* device) {
  std::array<uint8_t, kMaxPortDepth> ports{};
  const int depth = libusb_get_port_numbers(device, ports.data(), static_cast<int>(ports.size()));
  if (depth <= 0) return {};
  return std::vector<uint8_t>(ports.begin(), ports.begin() + depth);
}

std::optional<std::string> read_descriptor_string(libusb_device_handle* handle, uint8_t index) {
  if (index == 0) return std::nullopt;
  std::array<uint8_t, 255> buffer{};
  const int languages = libusb_get_string_descriptor(handle, 0, 0, buffer.data(), static_cast<int>(buffer.size()));
  if (languages < 4) return std::nullopt;
  const uint16_t language = static_cast<uint16_t>(buffer[2] | buffer[3] << 8);
  const int length = libusb_get_string_descriptor(handle, index, language, buffer.data(), static_cast<int>(buffer.size()));
  if (length < 2) return std::nullopt;
  return decode_string_descriptor(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(length)));
}

class LibusbDevice final : public UsbDevice {
 public:
  LibusbDevice(std::shared_ptr<LibusbHandle> handle) : handle_(std::move(handle)) {}

  TransferResult control_in(uint8_t request, uint16_t value, uint16_t index, std::span<uint8_t> data,
                            std::chrono::milliseconds timeout) override {
    if (data.size() > 0xFFFF) return TransferResult{0, TransferError{TransferFailure::InvalidArgument, 0}};
    const int result = libusb_control_transfer(handle_->get(), kVendorIn, request, value, index, data.data(),
                                               static_cast<uint16_t>(data.size()), timeout_ms(timeout));
    // The transfer ran libusb's event handling, where bulk callbacks may have retired queues.
    handle_->owner().sweep_retired();
    handle_->note_result(result);
    if (result < 0) return TransferResult{0, transfer_error_from_libusb(result)};
    return TransferResult{static_cast<size_t>(result), std::nullopt};
  }

  TransferResult control_out(uint8_t request, uint16_t value, uint16_t index, std::span<const uint8_t> data,
                             std::chrono::milliseconds timeout) override {
    if (data.size() > 0xFFFF) return TransferResult{0, TransferError{TransferFailure::InvalidArgument, 0}};
    // libusb only reads the buffer of an OUT request.
    auto* bytes = const_cast<uint8_t*>(data.data());
    const int result = libusb_control_transfer(handle_->get(), kVendorOut, request, value, index, bytes,
                                               static_cast<uint16_t>(data.size()), timeout_ms(timeout));
    handle_->owner().sweep_retired();
    handle_->note_result(result);
    if (result < 0) return TransferResult{0, transfer_error_from_libusb(result)};
    return TransferResult{static_cast<size_t>(result), std::nullopt};
  }

  std::unique_ptr<BulkQueue> open_bulk(uint8_t endpoint) override {
    libusb_config_descriptor* config = nullptr;
    const int result = libusb_get_active_config_descriptor(libusb_get_device(handle_->get()), &config);
    if (result < 0) throw host_error_from_libusb(result, "cannot read the configuration descriptor");
    std::optional<uint8_t> attributes;
    for (int i = 0; i < config->bNumInterfaces && !attributes; ++i) {
      const libusb_interface& interface = config->interface[i];
      for (int alt = 0; alt < interface.num_altsetting && !attributes; ++alt) {
        const libusb_interface_descriptor& setting = interface.altsetting[alt];
        if (setting.bInterfaceNumber != kClaimedInterface || setting.bAlternateSetting != 0) continue;
        for (int e = 0; e < setting.bNumEndpoints; ++e) {
          if (setting.endpoint[e].bEndpointAddress == endpoint) attributes = setting.endpoint[e].bmAttributes;
        }
      }
    }
    libusb_free_config_descriptor(config);
    if (!attributes) throw HostError(HostErrorKind::NotFound, "specified endpoint does not exist on this interface");
    if ((*attributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK) {
      throw HostError(HostErrorKind::Other, "incorrect endpoint type");
    }
    return std::make_unique<LibusbBulkQueue>(handle_, endpoint);
  }

  TransferResult clear_halt(uint8_t endpoint) override {
    const int result = libusb_clear_halt(handle_->get(), endpoint);
    handle_->note_result(result);
    if (result < 0) return TransferResult{0, transfer_error_from_libusb(result)};
    return TransferResult{0, std::nullopt};
  }

  bool disconnected() const override { return handle_->disconnected(); }

 private:
  std::shared_ptr<LibusbHandle> handle_;
};

}  // namespace

std::shared_ptr<LibusbContext> LibusbContext::create() {
  // Set before libusb_init so that its own start-up messages are dropped as well.
  libusb_set_log_cb(nullptr, &drop_libusb_log, LIBUSB_LOG_CB_GLOBAL);
  libusb_context* context = nullptr;
  const int result = libusb_init(&context);
  if (result < 0) {
    throw HostError(HostErrorKind::Other, fmt::format("cannot start USB access: {}", libusb_strerror(result)));
  }
  libusb_set_option(context, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_NONE);
  return std::shared_ptr<LibusbContext>(new LibusbContext(context));
}

LibusbContext::~LibusbContext() { libusb_exit(context_); }

void LibusbContext::retire(std::shared_ptr<void> object) {
  std::lock_guard lock(mutex_);
  retired_.push_back(std::move(object));
}

void LibusbContext::sweep_retired() {
  std::vector<std::shared_ptr<void>> retired;
  {
    std::lock_guard lock(mutex_);
    retired.swap(retired_);
  }
  // Destroyed here, outside the lock: a device handle closing takes libusb's own locks.
}

LibusbHandle::~LibusbHandle() {
  libusb_release_interface(handle_, kClaimedInterface);
  libusb_close(handle_);
}

LibusbHost::LibusbHost(std::filesystem::path sysfs_root) : sysfs_root_(std::move(sysfs_root)) {}

LibusbHost::~LibusbHost() {
  if (context_) context_->sweep_retired();
}

std::shared_ptr<LibusbContext> LibusbHost::context() {
  std::lock_guard lock(mutex_);
  if (!context_) context_ = LibusbContext::create();
  return context_;
}

std::vector<UsbDeviceRecord> LibusbHost::enumerate() {
  const auto ctx = context();
  DeviceList list;
  list.count = libusb_get_device_list(ctx->get(), &list.devices);
  if (list.count < 0) throw host_error_from_libusb(static_cast<int>(list.count), "cannot list USB devices");

  std::vector<UsbDeviceRecord> records;
  for (ssize_t i = 0; i < list.count; ++i) {
    libusb_device* device = list.devices[i];
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) < 0) continue;
    UsbDeviceRecord record;
    record.vid = descriptor.idVendor;
    record.pid = descriptor.idProduct;
    record.bcd_device = descriptor.bcdDevice;
    const uint8_t bus = libusb_get_bus_number(device);
    record.bus_id = std::to_string(bus);
    record.address = libusb_get_device_address(device);
    record.port_chain = port_chain_of(device);
    record.speed = speed_from_libusb(libusb_get_device_speed(device));
    record.handle_key = handle_key_of(bus, record.port_chain, record.address);

    const auto dir = sysfs_root_ / sysfs_device_name(bus, record.port_chain);
    record.manufacturer = read_sysfs_attribute(dir, "manufacturer");
    record.product = read_sysfs_attribute(dir, "product");
    record.serial = read_sysfs_attribute(dir, "serial");
    if (!record.serial && descriptor.iSerialNumber != 0 && !std::filesystem::exists(dir)) {
      // No sysfs here: ask the device itself, if we may open it.
      libusb_device_handle* handle = nullptr;
      if (libusb_open(device, &handle) == 0) {
        record.serial = read_descriptor_string(handle, descriptor.iSerialNumber);
        libusb_close(handle);
      }
    }
    records.push_back(std::move(record));
  }
  return records;
}

std::optional<std::pair<std::string, std::string>> LibusbHost::read_strings(const UsbDeviceRecord& device) {
  if (device.manufacturer && device.product) return std::pair{*device.manufacturer, *device.product};
  std::shared_ptr<LibusbContext> ctx;
  try {
    ctx = context();
  } catch (const HostError&) {
    return std::nullopt;
  }
  DeviceList list;
  list.count = libusb_get_device_list(ctx->get(), &list.devices);
  for (ssize_t i = 0; i < list.count; ++i) {
    libusb_device* candidate = list.devices[i];
    const auto ports = port_chain_of(candidate);
    const uint8_t bus = libusb_get_bus_number(candidate);
    if (handle_key_of(bus, ports, libusb_get_device_address(candidate)) != device.handle_key) continue;
    libusb_device_descriptor descriptor{};
    libusb_device_handle* handle = nullptr;
    if (libusb_get_device_descriptor(candidate, &descriptor) < 0 || libusb_open(candidate, &handle) != 0) {
      return std::nullopt;
    }
    auto manufacturer = device.manufacturer ? device.manufacturer : read_descriptor_string(handle, descriptor.iManufacturer);
    auto product = device.product ? device.product : read_descriptor_string(handle, descriptor.iProduct);
    libusb_close(handle);
    if (!manufacturer || !product) return std::nullopt;
    return std::pair{std::move(*manufacturer), std::move(*product)};
  }
  return std::nullopt;
}

std::unique_ptr<UsbDevice> LibusbHost::open(const UsbDeviceRecord& device) {
  const auto ctx = context();
  // A queue whose last transfer ended meanwhile may still hold this device's interface.
  ctx->sweep_retired();
  DeviceList list;
  list.count = libusb_get_device_list(ctx->get(), &list.devices);
  if (list.count < 0) throw host_error_from_libusb(static_cast<int>(list.count), "cannot list USB devices");
  for (ssize_t i = 0; i < list.count; ++i) {
    libusb_device* candidate = list.devices[i];
    const uint8_t bus = libusb_get_bus_number(candidate);
    if (handle_key_of(bus, port_chain_of(candidate), libusb_get_device_address(candidate)) != device.handle_key) {
      continue;
    }
    libusb_device_handle* raw = nullptr;
    const int opened = libusb_open(candidate, &raw);
    if (opened < 0) throw host_error_from_libusb(opened, fmt::format("cannot open the device {}", device.handle_key));
    auto handle = std::make_shared<LibusbHandle>(ctx, raw);
    // A kernel driver bound to interface 0 would refuse the claim; libusb gives it back on release.
    libusb_set_auto_detach_kernel_driver(raw, 1);
    const int claimed = libusb_claim_interface(raw, kClaimedInterface);
    if (claimed < 0) {
      // Closes the device again; the release inside is harmless for an unclaimed interface.
      handle.reset();
      throw host_error_from_libusb(claimed, "cannot claim interface 0");
    }
    return std::make_unique<LibusbDevice>(std::move(handle));
  }
  throw HostError(HostErrorKind::Disconnected, "device is no longer attached");
}

}  // namespace zub::platform
