// The commands the engine thread serves, each with the one-shot reply its caller waits on, and
// their dispatch.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/core_error.hpp"
#include "capture/capture_start.hpp"
#include "capture/command_reply.hpp"
#include "capture/engine.hpp"
#include "config/capture_config.hpp"
#include "platform/channel.hpp"

namespace zub::capture {

struct Devices {
  ReplySender reply_sender;
};
struct Status {
  std::optional<std::string> serial;
  ReplySender reply_sender;
};
struct CaptureStart {
  StartRequest request;
  ReplySender reply_sender;
};
struct CaptureStop {
  ReplySender reply_sender;
};
struct FilterHardware {
  config::HwFilter filter;
  ReplySender reply_sender;
};
struct Speed {
  std::string speed;
  ReplySender reply_sender;
};
struct Led {
  config::LedConfig led;
  ReplySender reply_sender;
};
struct IoSet {
  uint8_t mask = 0;
  ReplySender reply_sender;
};
struct IoGet {
  ReplySender reply_sender;
};
struct Probe {
  std::optional<std::string> serial;
  double seconds = 3;
  ReplySender reply_sender;
};
struct Timestamp {
  ReplySender reply_sender;
};
struct Counters {
  ReplySender reply_sender;
};
struct FirmwareUpgrade {
  std::string serial;  // empty when the request names none
  ReplySender reply_sender;
};
struct Recover {
  std::optional<std::string> serial;
  uint8_t level = 0;
  ReplySender reply_sender;
};
struct CacheMaintenanceBegin {
  ReplySender reply_sender;
};
// Sent with an unwithdrawable reply: an end that comes late must still clear the flag.
struct CacheMaintenanceEnd {
  ReplySender reply_sender;
};

// Ends the engine thread; carries no reply.
struct Shutdown {};

// Runs `body` on the engine thread against its state and replies what it returns (or the
// CoreError it throws). Lets tests look at state that only the engine thread may touch.
struct InspectForTest {
  std::function<nlohmann::json(CaptureEngine&)> body;
  ReplySender reply_sender;
};

using EngineCommand =
    std::variant<Devices, Status, CaptureStart, CaptureStop, FilterHardware, Speed, Led, IoSet, IoGet, Probe, Timestamp,
                 Counters, FirmwareUpgrade, Recover, CacheMaintenanceBegin, CacheMaintenanceEnd, Shutdown,
                 InspectForTest>;

using CommandSender = platform::CommandSender<EngineCommand>;
using CommandReceiver = platform::Receiver<EngineCommand>;

std::pair<CommandSender, CommandReceiver> make_command_channel();

// Carries out one command on the engine thread and sends its reply: every CoreError becomes
// the reply. The command is taken first, so one its caller withdrew is dropped unanswered
// before anything is done for it. Shutdown is the loop's own and does nothing here.
void handle_command(CaptureEngine& engine, EngineCommand command);

}  // namespace zub::capture
