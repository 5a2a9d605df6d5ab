// One engine command's reply: the engine's end travels in the command, the caller's end waits
// for the answer, and a claim they share decides once whether the engine carries the command out
// or its caller withdrew it while it was still queued, and once more whether the answer of a
// command the engine took still has a reader when it comes.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/core_error.hpp"

namespace zub::capture {

// The engine answers every command it takes exactly once: a JSON value or a CoreError. A
// command dropped unanswered breaks its promise. Errors travel as values rather than as
// exception_ptr: libstdc++ counts exception_ptr references where ThreadSanitizer cannot see
// them, so an error released on the engine thread after its caller read it would show as a race.
using EngineAnswer = std::variant<nlohmann::json, base::CoreError>;

// Queued -> Taken (the engine begins it) or Withdrawn (its caller gave up first: it never runs).
// Taken -> Answered (the answer is on its way) or Abandoned (its caller gave up first: nobody
// reads the answer).
enum class CommandClaim : uint8_t { Queued, Taken, Withdrawn, Answered, Abandoned };

struct CommandReply;
CommandReply withdrawable_reply();
CommandReply unwithdrawable_reply();

// The engine's end. Moved with its command; used on the engine thread only. Made only with its
// caller's end, by one of the two functions above.
class ReplySender {
 public:
  ReplySender() = default;

  // Queued -> taken, before the engine does anything for the command. False when its caller
  // withdrew it first: the engine then drops it unanswered.
  bool take();
  // Taken -> answered, and the answer sent. False when its caller abandoned the command first:
  // the answer is dropped, and what only that caller would have undone is the engine's to undo.
  bool set_value(EngineAnswer answer);

 private:
  friend CommandReply withdrawable_reply();
  friend CommandReply unwithdrawable_reply();
  ReplySender(std::promise<EngineAnswer> promise, std::shared_ptr<std::atomic<CommandClaim>> claim)
      : promise_(std::move(promise)), claim_(std::move(claim)) {}

  std::promise<EngineAnswer> promise_;
  std::shared_ptr<std::atomic<CommandClaim>> claim_;  // null: never withdrawn nor abandoned
};

// What a caller that stops waiting has left behind.
enum class GiveUp : uint8_t {
  Withdrawn,  // the command was still queued: the engine never carries it out
  Abandoned,  // the engine is carrying it out (or, unwithdrawable, will): its answer goes unread
  Answered,   // the engine's answer came meanwhile: read it
};

// The caller's end; used by the thread that sent the command.
class ReplyReceiver {
 public:
  std::future<EngineAnswer>& future() { return future_; }
  // Withdraws the command while it is queued, and abandons it once the engine has taken it.
  GiveUp give_up();

 private:
  friend CommandReply withdrawable_reply();
  friend CommandReply unwithdrawable_reply();
  ReplyReceiver(std::future<EngineAnswer> future, std::shared_ptr<std::atomic<CommandClaim>> claim)
      : future_(std::move(future)), claim_(std::move(claim)) {}

  std::future<EngineAnswer> future_;
  std::shared_ptr<std::atomic<CommandClaim>> claim_;  // null: never withdrawn nor abandoned
};

struct CommandReply {
  ReplySender sender;
  ReplyReceiver receiver;
};

// A fresh reply whose command its caller may withdraw until the engine takes it, and abandon
// after. Every engine request uses one.
CommandReply withdrawable_reply();

// A fresh reply whose command, once sent, is carried out whatever its caller does: for the
// maintenance end, which must clear the flag however late it comes, and for tests.
CommandReply unwithdrawable_reply();

}  // namespace zub::capture
