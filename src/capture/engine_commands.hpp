// The commands the engine thread serves, each with the one-shot reply its caller waits on, and
// their dispatch.
#pragma once

#include <functional>
#include <future>
#include <variant>

#include <nlohmann/json.hpp>

#include "capture/engine.hpp"
#include "platform/channel.hpp"

namespace zub::capture {

// The engine answers every command but Shutdown exactly once: a JSON value, or a CoreError
// set as the exception. A caller that stopped waiting simply never reads the answer.
using EngineReply = platform::Reply<nlohmann::json>;
using ReplySender = std::promise<nlohmann::json>;

// Ends the engine thread; carries no reply.
struct Shutdown {};

// Runs `body` on the engine thread against its state and replies what it returns (or the
// CoreError it throws). Lets tests look at state that only the engine thread may touch.
struct InspectForTest {
  std::function<nlohmann::json(CaptureEngine&)> body;
  ReplySender reply_sender;
};

using EngineCommand = std::variant<Shutdown, InspectForTest>;

using CommandSender = platform::CommandSender<EngineCommand>;
using CommandReceiver = platform::Receiver<EngineCommand>;

std::pair<CommandSender, CommandReceiver> make_command_channel();

// Carries out one command on the engine thread and sends its reply: every CoreError becomes
// the reply. Shutdown is the loop's own and does nothing here.
void handle_command(CaptureEngine& engine, EngineCommand command);

}  // namespace zub::capture
