// The two ends of a command's reply: who wins each race of their claim, and that a reply is
// made only in one of its two named forms.
#include "capture/command_reply.hpp"

#include <algorithm>
#include <future>
#include <string>
#include <thread>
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

enum class Step { Take, Answer, GiveUp };

// What each step found, in words.
std::string run_step(Step step, CommandReply& reply) {
  switch (step) {
    case Step::Take:
      return reply.sender.take() ? "taken" : "dropped";
    case Step::Answer:
      return reply.sender.set_value(EngineAnswer(nlohmann::json("done"))) ? "sent" : "unread";
    case Step::GiveUp:
      switch (reply.receiver.give_up()) {
        case GiveUp::Withdrawn:
          return "withdrawn";
        case GiveUp::Abandoned:
          return "abandoned";
        case GiveUp::Answered:
          return "answered";
      }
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
      {"given up while queued", true, {Step::GiveUp, Step::Take}, {"withdrawn", "dropped"}},
      {"given up once taken", true, {Step::Take, Step::GiveUp, Step::Answer}, {"taken", "abandoned", "unread"}},
      {"given up once answered", true, {Step::Take, Step::Answer, Step::GiveUp}, {"taken", "sent", "answered"}},
      {"unwithdrawable, given up while queued", false, {Step::GiveUp, Step::Take, Step::Answer},
       {"abandoned", "taken", "sent"}},
      {"unwithdrawable, given up once answered", false, {Step::Take, Step::Answer, Step::GiveUp},
       {"taken", "sent", "answered"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CommandReply reply = row.withdrawable ? withdrawable_reply() : unwithdrawable_reply();
    std::vector<std::string> found;
    for (const Step step : row.steps) found.push_back(run_step(step, reply));
    EXPECT_EQ(found, row.found);
    const bool sent = found.back() == "sent" || found.back() == "answered";
    EXPECT_EQ(reply.receiver.future().wait_for(std::chrono::seconds(0)) == std::future_status::ready, sent);
  }
}

// The engine takes and answers while its caller gives up: every round ends in exactly one of
// "never run", "run, answer unread" and "run, answer read".
TEST(CommandReply, ARaceBetweenTheEngineAndItsCallerHasOneOutcome) {
  for (int round = 0; round < 500; ++round) {
    CommandReply reply = withdrawable_reply();
    std::vector<std::string> engine;
    std::thread engine_side([&] {
      engine.push_back(run_step(Step::Take, reply));
      if (engine.front() == "taken") engine.push_back(run_step(Step::Answer, reply));
    });
    std::vector<std::string> outcome{run_step(Step::GiveUp, reply)};
    engine_side.join();
    outcome.insert(outcome.end(), engine.begin(), engine.end());
    const std::vector<std::vector<std::string>> one_of = {
        {"withdrawn", "dropped"}, {"abandoned", "taken", "unread"}, {"answered", "taken", "sent"}};
    ASSERT_TRUE(std::find(one_of.begin(), one_of.end(), outcome) != one_of.end()) << testing::PrintToString(outcome);
    const std::string& caller = outcome.front();
    if (caller == "answered") {
      EXPECT_EQ(std::get<nlohmann::json>(reply.receiver.future().get()), nlohmann::json("done"));
    }
  }
}

}  // namespace
}  // namespace zub::capture
