// The parsed command line: the global options and one command with its argument record,
// every value already converted and every default filled in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace zub::cli {

// The four IO-window options that records and export share: any one given asks for a window.
struct IoWindowArgs {
  std::optional<uint64_t> before;  // microseconds
  std::optional<uint64_t> after;   // microseconds
  std::optional<uint8_t> channel;  // 0 or 1
  std::optional<std::string> edge;

  bool given() const { return before || after || channel || edge; }
};

struct RecordsArgs {
  std::optional<uint64_t> since;
  bool tail = false;
  uint64_t limit = 100;
  std::optional<std::string> filter;
  bool events = false;
  IoWindowArgs io_window;
  uint64_t max_data = 32;
};

struct ExportArgs {
  std::string format = "jsonl";
  std::optional<std::string> dest;
  std::optional<std::string> filter;
  std::optional<uint64_t> since_ts;  // 60 MHz ticks
  bool no_events = false;
  IoWindowArgs io_window;
  uint64_t max_data = 256;
};

// `enable` and `disable` are two flags; the grammar refuses both together.
struct HwArgs {
  bool enable = false;
  bool disable = false;
  std::string mode = "drop";
  std::optional<uint8_t> addr;  // 0 to 127
  std::optional<uint8_t> ep;    // 0 to 15
  bool len_nz = false;
  std::optional<uint8_t> type_mask;
  std::optional<uint8_t> resp_mask;
  std::optional<uint8_t> stat_mask;
  bool clear = false;
};

struct LedArgs {
  uint8_t mode = 0;
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t red_pattern = 0;
  uint8_t green_pattern = 0;
  uint8_t period = 0;
  std::optional<uint8_t> phase;
};

struct ProbeArgs {
  std::optional<std::string> serial;
  double seconds = 3.0;
};

struct RecoverArgs {
  std::optional<std::string> serial;
  uint8_t level = 1;  // 1 to 3
};

struct WebArgs {
  bool no_open = false;
};

// The nested choices; each alternative is one subcommand.
struct CaptureStart {
  std::optional<std::string> serial;
  std::optional<std::string> speed;
  std::optional<uint8_t> io;  // 0 to 3
  bool no_live_data = false;
};
struct CaptureStop {};
struct CaptureStatus {
  std::optional<std::string> serial;
};
using CaptureCommand = std::variant<CaptureStart, CaptureStop, CaptureStatus>;

struct FilterShow {};
struct FilterSoftware {
  std::optional<std::string> expr;
};
struct FilterHardware {
  HwArgs args;
};
using FilterCommand = std::variant<FilterShow, FilterSoftware, FilterHardware>;

struct CacheShow {};
// `disable` and `enable` may both be true; the cache config action decides what that means.
struct CacheConfig {
  std::optional<std::string> quota;
  std::optional<std::string> segment;
  std::optional<std::string> drop;
  bool disable = false;
  bool enable = false;
};
struct CacheClear {};
using CacheCommand = std::variant<CacheShow, CacheConfig, CacheClear>;

struct FirmwareUpgrade {
  std::string serial;
};
using FirmwareCommand = std::variant<FirmwareUpgrade>;

struct ServiceStart {};
struct ServiceStop {};
struct ServiceRestart {};
struct ServiceStatus {};
struct ServiceLogs {
  uint64_t lines = 80;
};
using ServiceCommand = std::variant<ServiceStart, ServiceStop, ServiceRestart, ServiceStatus, ServiceLogs>;

// The top-level commands, one type each, in the order of the command list.
namespace cmd {
struct List {};
struct Status {
  std::optional<std::string> serial;
};
struct Info {
  std::optional<std::string> serial;
};
struct Capture {
  CaptureCommand command;
};
struct Records {
  RecordsArgs args;
};
struct Stats {};
struct Counters {};
struct Timestamp {};
struct Export {
  ExportArgs args;
};
struct Filter {
  FilterCommand command;
};
struct Speed {
  std::string speed;
};
struct Led {
  LedArgs args;
};
struct Io {
  std::optional<uint8_t> mask;  // 0 to 3
};
struct Probe {
  ProbeArgs args;
};
struct Cache {
  CacheCommand command;
};
struct Firmware {
  FirmwareCommand command;
};
struct Recover {
  RecoverArgs args;
};
struct Service {
  ServiceCommand command;
};
struct Config {};
struct Web {
  WebArgs args;
};
struct Version {};
}  // namespace cmd

using Commands = std::variant<cmd::List, cmd::Status, cmd::Info, cmd::Capture, cmd::Records, cmd::Stats,
                              cmd::Counters, cmd::Timestamp, cmd::Export, cmd::Filter, cmd::Speed, cmd::Led,
                              cmd::Io, cmd::Probe, cmd::Cache, cmd::Firmware, cmd::Recover, cmd::Service,
                              cmd::Config, cmd::Web, cmd::Version>;

struct Cli {
  bool json = false;
  std::optional<std::filesystem::path> data_dir;
  std::optional<uint16_t> port;
  bool service = false;  // the hidden --service
  std::optional<Commands> command;
};

}  // namespace zub::cli
