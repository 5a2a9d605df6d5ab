// The simulated boards and fault rules, as read from the JSON file named by ZUB_SIM_CONFIG.
// Every default describes the one board presented without a file: serial "ZUB0001",
// bcdDevice 0x1701, high speed, built-in firmware, the device image loaded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/usb_host.hpp"

namespace zub::sim {

inline constexpr uint32_t kBuiltInFirmwareVersion = 0x1A1124EA;

enum class LogicKind { None, Device, Capture };
enum class EndpointType { Bulk, Interrupt, Isochronous };

struct SimEndpoint {
  uint8_t address = 0;
  EndpointType type = EndpointType::Bulk;
};

struct SimRebootConfig {
  bool ack = true;
  uint32_t delay_ms = 1500;
  std::string return_mode = "new";  // "new" | "old" | "never"
};

// The record stream while capture is enabled (bulk IN 0x81).
struct SimStreamConfig {
  double rate_mbps = 4;   // board bytes per second, in MB/s
  bool max_rate = false;  // "rate": "max": as fast as the host takes it (benchmarks)
  uint64_t seed = 1;
  bool random_cuts = true;  // "cuts": "random" ends transfers at any length, "full" fills them
  uint32_t junk_rate = 0;   // junk words before records, per record in 1/65536 units
  uint64_t fifo_bytes = 8u << 20;  // board buffer; past it records are dropped
  uint32_t io_toggle_ms = 0;       // IO lines toggle every so many ms of board time; 0 never
  // A pending read holding any bytes ends short once this long has passed since its first
  // byte, as a board flushing its buffer at light traffic does; none: only when full.
  std::optional<uint32_t> short_after_us;
  // Faults, counted in ms of the simulator's time from the capture enable.
  std::optional<uint32_t> disconnect_after_ms;  // the board drops off the bus
  std::optional<uint32_t> stall_after_ms;       // bulk IN 0x81 halts until the host clears it
};

// Faults of the throughput probe.
struct SimProbeConfig {
  uint32_t extra_bytes = 0;         // BYTE_COUNT counts bytes it never sent
  uint32_t drops = 0;               // DROP_COUNT advance at the probe start
  uint32_t seq_skew = 0;            // SEQ_COUNT advance beyond PACKET_COUNT
  uint32_t failed_completions = 0;  // the first N completions of a probe fail
  std::optional<uint32_t> start_counters;  // value of the four counters when the probe starts
};

struct SimBoardConfig {
  // USB identity. An absent string is one the board cannot deliver.
  std::optional<std::string> serial;
  std::optional<std::string> manufacturer = "ZUB";
  std::optional<std::string> product = "Zubra";
  uint16_t vid = 0x16C0;
  uint16_t pid = 0x05DC;
  uint16_t bcd_device = 0x1701;
  std::string bus_id = "1";
  uint8_t address = 5;
  std::vector<uint8_t> port_chain{1};
  platform::UsbSpeed speed = platform::UsbSpeed::High;
  // Firmware.
  uint32_t app1_version = kBuiltInFirmwareVersion;
  uint32_t app2_version = 0;
  bool app2_valid = false;
  // Logic present at power-on: a board fresh from its own flash presents the device image;
  // "none" is the unconfigured board (as after a reboot or a download preparation).
  LogicKind logic = LogicKind::Device;
  uint8_t capture_version = 2;
  bool scratch_broken = false;
  // Image load, firmware slots and reboot (served by the load and firmware behaviour).
  std::string config = "ok";  // "ok" | "never"
  uint32_t config_delay_ms = 100;
  std::string identity_after_load = "image";  // "image" | "none"
  std::string app2 = "ok";                    // "ok" | "never_valid"
  uint32_t app2_verify_delay_ms = 100;
  SimRebootConfig reboot;
  uint32_t disconnect_on_download = 0;
  // Capture hardware.
  uint32_t phy_switch_ms = 5;
  std::string filter_apply = "ok";  // "ok" | "never"
  std::string enable = "ok";        // "ok" | "never"
  double probe_rate_mbps = 40;
  SimStreamConfig stream;
  SimProbeConfig probe;
  // Interface 0.
  std::vector<SimEndpoint> endpoints{{0x81, EndpointType::Bulk}, {0x01, EndpointType::Bulk}};
};

// What a fault rule matches.
enum class SimOp { CtrlIn, CtrlOut, BulkOut, BulkIn, Strings, Open, Claim };

// Hang (bulk-in only): the transfer ignores cancels and stays in flight until the simulator
// lets it go (SimHost::complete_hung_transfers_for_test, or the host going away).
// FaultThenDisconnect (bulk-in only): a board pulled mid-transfer as a host controller sees
// it: the read fails with a transaction error, then the board is gone from the bus.
enum class FaultActionKind {
  Stall,
  Timeout,
  Disconnect,
  Fault,
  Invalid,
  Other,
  Short,
  Echo,
  HostError,
  Hang,
  FaultThenDisconnect
};

struct FaultAction {
  FaultActionKind kind = FaultActionKind::Stall;
  uint32_t number = 0;   // Other: the os code; Short: the bytes kept; Echo: the pair position
  uint8_t echo_byte = 0;  // Echo: the byte put in its place
  // HostError (open and claim):
  platform::HostErrorKind host_kind = platform::HostErrorKind::Other;
  std::string host_message;
  std::optional<int32_t> host_code;
};

struct FaultRule {
  SimOp on = SimOp::CtrlIn;
  std::optional<std::string> serial;
  std::optional<uint8_t> request;
  std::optional<uint16_t> value;
  std::optional<uint16_t> index;
  uint64_t skip = 0;
  std::optional<uint64_t> count;  // nullopt: every match after `skip`
  FaultAction action;
};

struct SimConfig {
  std::vector<SimBoardConfig> boards;
  std::vector<FaultRule> faults;
};

// The board presented when no configuration is given.
SimConfig default_sim_config();

// Throws base::CoreError (Config) naming the offending member.
SimConfig parse_sim_config(std::string_view text);
SimConfig load_sim_config(const std::filesystem::path& path);

std::string_view sim_op_name(SimOp op);

}  // namespace zub::sim
