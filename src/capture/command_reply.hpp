// One engine command's reply: the engine's end travels in the command, the caller's end waits
// for the answer, and a claim they share decides once whether the engine carries the command out
// or its caller withdrew it while it was still queued.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/core_error.hpp"
#include "platform/channel.hpp"

namespace zub::capture {

// The engine answers every command it takes exactly once: a JSON value or a CoreError. A
// command dropped unanswered breaks its promise. Errors travel as values rather than as
// exception_ptr: libstdc++ counts exception_ptr references where ThreadSanitizer cannot see
// them, so an error released on the engine thread after its caller read it would show as a race.
using EngineAnswer = std::variant<nlohmann::json, base::CoreError>;
// A bare one-shot reply; a command built from its promise cannot be withdrawn.
using EngineReply = platform::Reply<EngineAnswer>;

enum class CommandClaim : uint8_t { Queued, Taken, Withdrawn };

// The engine's end. Moved with its command; used on the engine thread only.
class ReplySender {
 public:
  ReplySender() = default;
  // A command its caller can never withdraw: once sent, it is carried out.
  ReplySender(std::promise<EngineAnswer> promise)  // NOLINT(google-explicit-constructor)
      : promise_(std::move(promise)) {}
  ReplySender(std::promise<EngineAnswer> promise, std::shared_ptr<std::atomic<CommandClaim>> claim)
      : promise_(std::move(promise)), claim_(std::move(claim)) {}

  // Queued -> taken, before the engine does anything for the command. False when its caller
  // withdrew it first: the engine then drops it unanswered.
  bool take();
  void set_value(EngineAnswer answer) { promise_.set_value(std::move(answer)); }

 private:
  std::promise<EngineAnswer> promise_;
  std::shared_ptr<std::atomic<CommandClaim>> claim_;  // null: never withdrawn
};

// The caller's end; used by the thread that sent the command.
class ReplyReceiver {
 public:
  // A bare future: its command cannot be withdrawn.
  ReplyReceiver(std::future<EngineAnswer> future)  // NOLINT(google-explicit-constructor)
      : future_(std::move(future)) {}
  ReplyReceiver(std::future<EngineAnswer> future, std::shared_ptr<std::atomic<CommandClaim>> claim)
      : future_(std::move(future)), claim_(std::move(claim)) {}

  std::future<EngineAnswer>& future() { return future_; }
  // Queued -> withdrawn. True when the command was still queued: the engine will never carry
  // it out. False once the engine took it (or when it cannot be withdrawn).
  bool withdraw();

 private:
  std::future<EngineAnswer> future_;
  std::shared_ptr<std::atomic<CommandClaim>> claim_;  // null: never withdrawn
};

struct CommandReply {
  ReplySender sender;
  ReplyReceiver receiver;
};

// A fresh reply whose command its caller may withdraw until the engine takes it.
CommandReply withdrawable_reply();

}  // namespace zub::capture
