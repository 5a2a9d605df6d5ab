// Dispatch of the engine's commands and the sending of their replies.
#include "capture/engine_commands.hpp"

#include <type_traits>
#include <utility>

#include "base/core_error.hpp"

namespace zub::capture {

namespace {

// Runs `handling` and answers with its value or its CoreError. Anything else escaping is left
// to the thread's own report; the broken promise then tells the caller the engine stopped.
template <typename Handling>
void reply_with(ReplySender& reply, Handling&& handling) {
  nlohmann::json value;
  try {
    value = handling();
  } catch (const core::CoreError& error) {
    reply.set_value(EngineAnswer(error));
    return;
  }
  reply.set_value(EngineAnswer(std::move(value)));
}

}  // namespace

std::pair<CommandSender, CommandReceiver> make_command_channel() {
  return platform::make_command_channel<EngineCommand>();
}

void handle_command(CaptureEngine& engine, EngineCommand command) {
  std::visit(
      [&engine](auto& cmd) {
        using Command = std::decay_t<decltype(cmd)>;
        if constexpr (std::is_same_v<Command, Shutdown>) {
          return;
        } else if constexpr (std::is_same_v<Command, InspectForTest>) {
          reply_with(cmd.reply_sender, [&] { return cmd.body(engine); });
        }
      },
      command);
}

}  // namespace zub::capture
