// The engine thread's loop run on the test's own thread: commands in order, the end on
// Shutdown or a closed channel, commands left behind Shutdown, the board let go of, and the
// watch of a running capture under a steady stream of commands.
#include "capture/engine_loop.hpp"

#include <future>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "capture/board_selection.hpp"
#include "capture/capture_stop.hpp"
#include "capture/engine_commands.hpp"
#include "capture/engine_test_support.hpp"
#include "core/board_test_support.hpp"

namespace zub::capture {
namespace {

using test::EngineFixture;
using zub::test::log_ops;

// The loop's parts over the fixture, with the test keeping the command channel's sender.
struct LoopParts {
  EngineThreadParts parts;
  CommandSender commands;
};

LoopParts loop_parts(EngineFixture& fixture) {
  auto [cache_sender, cache_receiver] = store::make_cache_channel();
  auto [command_sender, command_receiver] = make_command_channel();
  return LoopParts{EngineThreadParts{fixture.options(), fixture.environment(), fixture.objects(),
                                     std::move(cache_sender), std::move(command_receiver)},
                   std::move(command_sender)};
}

// Queues a command running `body` on the engine; the future gets its answer.
std::future<EngineAnswer> queue(CommandSender& sender, std::function<nlohmann::json(CaptureEngine&)> body) {
  CommandReply reply = unwithdrawable_reply();
  EXPECT_TRUE(sender.send(EngineCommand(InspectForTest{std::move(body), std::move(reply.sender)})));
  return std::move(reply.receiver.future());
}

TEST(EngineLoop, HandlesCommandsInOrderUntilShutdownAndDropsTheRest) {
  EngineFixture fixture;
  LoopParts loop = loop_parts(fixture);
  std::vector<int> order;
  auto first = queue(loop.commands, [&](CaptureEngine&) {
    order.push_back(1);
    return nlohmann::json(1);
  });
  auto second = queue(loop.commands, [&](CaptureEngine&) {
    order.push_back(2);
    return nlohmann::json(2);
  });
  ASSERT_TRUE(loop.commands.send(EngineCommand(Shutdown{})));
  auto behind = queue(loop.commands, [&](CaptureEngine&) {
    order.push_back(3);
    return nlohmann::json(3);
  });

  run_engine_loop(std::move(loop.parts));

  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(std::get<nlohmann::json>(first.get()), nlohmann::json(1));
  EXPECT_EQ(std::get<nlohmann::json>(second.get()), nlohmann::json(2));
  EXPECT_THROW(behind.get(), std::future_error) << "dropped unanswered, so its caller sees the reply break";
  EXPECT_FALSE(loop.commands.send(EngineCommand(Shutdown{}))) << "nobody receives any more";
  EXPECT_EQ(fixture.log_size(), 0u) << "no board was touched";
}

TEST(EngineLoop, EndsWhenEverySenderIsGone) {
  EngineFixture fixture;
  LoopParts loop = loop_parts(fixture);
  auto answer = queue(loop.commands, [](CaptureEngine&) { return nlohmann::json("served first"); });
  { CommandSender gone = std::move(loop.commands); }
  run_engine_loop(std::move(loop.parts));
  EXPECT_EQ(std::get<nlohmann::json>(answer.get()), nlohmann::json("served first"));
}

TEST(EngineLoop, TakesAnOpenBoardOutOfCaptureModeOnTheWayOut) {
  struct Case {
    const char* name;
    std::vector<sim::FaultRule> faults;
    size_t writes;  // a stalled register batch is tried once more
  };
  const Case cases[] = {
      {"write accepted", {}, 1},
      {"write stalls, the stop goes on",
       {zub::test::fault(sim::SimOp::CtrlOut, uint8_t{0x7C}, zub::test::action(sim::FaultActionKind::Stall))},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture fixture(sim::SimConfig{{zub::test::sim_board("ZUB0001")}, c.faults});
    LoopParts loop = loop_parts(fixture);
    size_t opened_at = 0;
    auto opened = queue(loop.commands, [&](CaptureEngine& engine) {
      ensure_device_open(engine, "ZUB0001");
      opened_at = fixture.log_size();
      return nlohmann::json(engine.board.has_value());
    });
    ASSERT_TRUE(loop.commands.send(EngineCommand(Shutdown{})));
    run_engine_loop(std::move(loop.parts));
    EXPECT_EQ(std::get<nlohmann::json>(opened.get()), nlohmann::json(true));
    const auto after = fixture.log_since(opened_at);
    // The capture control write, then the board is closed as the engine's state goes.
    ASSERT_EQ(after.size(), c.writes + 1);
    for (size_t i = 0; i < c.writes; ++i) {
      EXPECT_NE(after[i].find("ctrl-out ZUB0001 req=0x7C val=0x0000 idx=0x0000 data=08e20900"), std::string::npos)
          << after[i];
    }
    EXPECT_NE(after.back().find("close ZUB0001"), std::string::npos) << after.back();
  }
}

// Commands queued back to back never let a command wait run out; the capture is still watched
// once its time has come.
TEST(EngineLoop, SteadyCommandsDoNotHoldOffTheWatchOfTheCapture) {
  struct Seen {
    bool capturing = false;
    core::Clock::Instant polled_at{};
  };
  struct Case {
    const char* name;
    bool reader_ended;
    size_t commands;  // each moves the engine's time on by 100 ms
  };
  const Case cases[] = {
      {"a reader that ended is noticed", true, 6},
      {"the counters are polled once a second", false, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture fixture;
    LoopParts loop = loop_parts(fixture);
    const core::Clock::Instant start = fixture.clock().now();
    // The reader's report: sent at once, or kept open as by a reader that still runs.
    std::promise<std::optional<std::string>> report;
    auto session = std::make_shared<CaptureSession>();
    session->reader_done = report.get_future();
    session->serial = "ZUB0001";
    session->reader_stop = std::make_shared<std::atomic<bool>>(false);
    if (c.reader_ended) report.set_value("bulk read failed: Stall");
    auto installed = queue(loop.commands, [session](CaptureEngine& engine) {
      engine.session = std::move(*session);
      return nlohmann::json(true);
    });
    std::vector<Seen> seen;
    std::vector<std::future<EngineAnswer>> answers;
    for (size_t i = 0; i < c.commands; ++i) {
      answers.push_back(queue(loop.commands, [&](CaptureEngine& engine) {
        seen.push_back(Seen{engine.session.has_value(), engine.counters_polled_at});
        fixture.clock().advance(std::chrono::milliseconds(100));
        return nlohmann::json(true);
      }));
    }
    ASSERT_TRUE(loop.commands.send(EngineCommand(Shutdown{})));

    run_engine_loop(std::move(loop.parts));

    ASSERT_EQ(seen.size(), c.commands);
    if (c.reader_ended) {
      EXPECT_TRUE(seen.front().capturing);
      EXPECT_FALSE(seen.back().capturing) << "the reader's end was noticed between the commands";
    } else {
      EXPECT_TRUE(seen.back().capturing);
      EXPECT_GE(seen.back().polled_at - start, std::chrono::seconds(1)) << "the counters were polled";
    }
  }
}

}  // namespace
}  // namespace zub::capture
