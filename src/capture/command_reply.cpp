// The claim of a command's reply: one compare-exchange on each side decides the race between
// the engine taking a command and its caller withdrawing it, and another the race between the
// engine answering it and its caller abandoning it.
#include "capture/command_reply.hpp"

#include <chrono>
#include <utility>

namespace zub::capture {

namespace {

bool claim(const std::shared_ptr<std::atomic<CommandClaim>>& shared, CommandClaim from, CommandClaim to) {
  return shared->compare_exchange_strong(from, to);
}

}  // namespace

bool ReplySender::take() { return !claim_ || claim(claim_, CommandClaim::Queued, CommandClaim::Taken); }

bool ReplySender::set_value(EngineAnswer answer) {
  if (claim_ && !claim(claim_, CommandClaim::Taken, CommandClaim::Answered)) return false;
  promise_.set_value(std::move(answer));
  return true;
}

GiveUp ReplyReceiver::give_up() {
  if (!claim_) {
    return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? GiveUp::Answered
                                                                                  : GiveUp::Abandoned;
  }
  if (claim(claim_, CommandClaim::Queued, CommandClaim::Withdrawn)) return GiveUp::Withdrawn;
  if (claim(claim_, CommandClaim::Taken, CommandClaim::Abandoned)) return GiveUp::Abandoned;
  return GiveUp::Answered;
}

CommandReply withdrawable_reply() {
  auto shared = std::make_shared<std::atomic<CommandClaim>>(CommandClaim::Queued);
  std::promise<EngineAnswer> promise;
  std::future<EngineAnswer> future = promise.get_future();
  return CommandReply{ReplySender(std::move(promise), shared), ReplyReceiver(std::move(future), std::move(shared))};
}

CommandReply unwithdrawable_reply() {
  std::promise<EngineAnswer> promise;
  std::future<EngineAnswer> future = promise.get_future();
  return CommandReply{ReplySender(std::move(promise), nullptr), ReplyReceiver(std::move(future), nullptr)};
}

}  // namespace zub::capture
