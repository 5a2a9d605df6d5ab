// The two ends of a command's reply: who wins each race of their claim, and that a reply is
// made only in one of its two named forms.
#include "capture/command_reply.hpp"

#include <future>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

namespace zub::capture {
namespace {

// An engine operation written with a bare promise and future would make a command its caller
// can never withdraw, without saying so: neither converts, and only withdrawable_reply() and
// unwithdrawable_reply() make the ends.
static_assert(!std::is_convertible_v<std::promise<EngineAnswer>, ReplySender>);
static_assert(!std::is_constructible_v<ReplySender, std::promise<EngineAnswer>>);
static_assert(!std::is_convertible_v<std::future<EngineAnswer>, ReplyReceiver>);
static_assert(!std::is_constructible_v<ReplyReceiver, std::future<EngineAnswer>>);

enum class Step { Take, Withdraw };

// What each step found, in words.
std::string run_step(Step step, CommandReply& reply) {
  switch (step) {
    case Step::Take:
      return reply.sender.take() ? "taken" : "dropped";
    case Step::Withdraw:
      return reply.receiver.withdraw() ? "withdrawn" : "runs";
  }
  return "?";
}

TEST(CommandReply, EachSideFindsWhatTheOtherDidFirst) {
  struct Row {
    std::string name;
    bool withdrawable;
    std::vector<Step> steps;
    std::vector<std::string> found;
  };
  const std::vector<Row> rows = {
      {"withdrawn while queued", true, {Step::Withdraw, Step::Take}, {"withdrawn", "dropped"}},
      {"withdrawn once taken", true, {Step::Take, Step::Withdraw}, {"taken", "runs"}},
      {"unwithdrawable", false, {Step::Withdraw, Step::Take}, {"runs", "taken"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CommandReply reply = row.withdrawable ? withdrawable_reply() : unwithdrawable_reply();
    std::vector<std::string> found;
    for (const Step step : row.steps) found.push_back(run_step(step, reply));
    EXPECT_EQ(found, row.found);
  }
}

}  // namespace
}  // namespace zub::capture
