// The requests the commands send, served by the real router over an engine that keeps every
// command queued: the service answers each one before its command stops listening.
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api/api_router.hpp"
#include "api/dashboard_assets.hpp"
#include "command_fakes.hpp"
#include "support/caller_probe.hpp"
#include "support/engine_stand_in.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace zub::cli {
namespace {

using namespace std::chrono_literals;

const std::string kToken(64, 'c');
// The requests look at their caller and their clock this often, so that a row takes a few
// milliseconds after the clock moves, not a tick of the service's.
constexpr std::chrono::milliseconds kCallerCheck{1};

// The request as the router is handed it from the connection.
service::Request as_received(const test::SentRequest& sent, std::function<bool()> client_gone) {
  service::Request request;
  request.method = sent.method;
  request.path = sent.path;
  request.headers["authorization"] = "Bearer " + kToken;
  request.body = sent.body.value_or("");
  request.client_gone = std::move(client_gone);
  return request;
}

// Every route that sends an engine command, through the command that requests it.
std::vector<std::vector<std::string>> engine_commands() {
  return {
      {"list"},
      {"status"},
      {"capture", "start"},
      {"capture", "stop"},
      {"counters"},
      {"timestamp"},
      {"speed", "fs"},
      {"led"},
      {"io"},
      {"io", "3"},
      {"probe"},
      {"probe", "--seconds", "0.5"},
      {"probe", "--seconds", "500"},
      {"firmware", "upgrade", "--serial", "ZUB0001"},
      {"recover"},
      {"filter", "hardware"},
      {"export"},
      {"cache", "clear"},
  };
}

// The engine is held, so each command waits in the queue until the service gives up on it: that
// must happen before the command's own limit, or the command line reports a timeout the service
// does not know of and the command runs later.
TEST(RouteWaits, TheServiceGivesUpOnEveryEngineRequestBeforeItsCommandDoes) {
  const std::vector<std::vector<std::string>> commands = engine_commands();
  zub::test::TempDir temp;
  std::promise<void> release;
  const api::WebState state{
      zub::test::start_engine_stand_in(temp.path() / "zubra", {.held = release.get_future().share()}), kToken,
      api::embedded_web_assets(), std::make_shared<std::atomic<bool>>(false),
      std::make_shared<platform::TextBufferPool>(0, 0)};
  // Lets the engine go before the state's release shuts it down, however the test ends.
  struct ReleaseAtEnd {
    std::promise<void>& release;
    ~ReleaseAtEnd() { release.set_value(); }
  } release_at_end{release};
  const auto clock = std::make_shared<zub::test::SharedFakeClock>();
  capture::EngineWaits waits;
  waits.request_clock = clock;
  waits.caller_check = kCallerCheck;
  state.engine.set_waits_for_test(waits);

  for (const std::vector<std::string>& args : commands) {
    test::FakeApi api;
    test::run_command(args, api);
    ASSERT_EQ(api.sent.size(), 1u);
    const test::SentRequest& sent = api.sent.front();
    SCOPED_TRACE(sent.text());
    zub::test::CallerProbe client;
    std::future<service::Response> reply =
        std::async(std::launch::async, [&] { return api::handle_request(state, as_received(sent, client.gone())); });
    EXPECT_TRUE(client.wait_for_asks(1)) << "the request never waited for the engine";
    clock->advance(std::chrono::milliseconds(sent.limit_ms) - 1ms);
    const bool answered = reply.wait_for(30s) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the service still waits when its command gives up";
    client.hang_up();  // a request still waiting ends now
    const service::Response response = reply.get();
    if (answered) {
      EXPECT_EQ(response.status, 504);
      EXPECT_EQ(response.body,
                R"({"code":"timeout","error":"capture engine did not answer the command in time","ok":false})");
    }
  }
}

// Each command is taken by the engine, which then holds it as a long board command does: the
// service still answers before the command line gives up, and says that the command goes on. A
// cache clear or an export whose maintenance begin was taken is undone instead, and not done.
TEST(RouteWaits, TheServiceAnswersEveryTakenEngineRequestBeforeItsCommandGivesUp) {
  const std::string goes_on =
      R"({"code":"timeout","error":"capture engine is still carrying out the command","ok":false})";
  const std::string not_done =
      R"({"code":"timeout","error":"capture engine did not answer the command in time","ok":false})";
  zub::test::TempDir temp;
  const auto clock = std::make_shared<zub::test::SharedFakeClock>();
  int row = 0;
  for (const std::vector<std::string>& args : engine_commands()) {
    test::FakeApi api;
    test::run_command(args, api);
    ASSERT_EQ(api.sent.size(), 1u);
    const test::SentRequest& sent = api.sent.front();
    SCOPED_TRACE(sent.text());
    std::promise<void> taken;
    std::promise<void> release;
    // The first command taken is held; a maintenance end after it is answered at once.
    const auto hold = [&taken, released = release.get_future().share(), first = std::make_shared<bool>(true)] {
      if (!std::exchange(*first, false)) return;
      taken.set_value();
      released.wait();
    };
    const api::WebState state{
        zub::test::start_engine_stand_in(temp.path() / std::to_string(++row), {.after_take = hold}), kToken,
        api::embedded_web_assets(), std::make_shared<std::atomic<bool>>(false),
        std::make_shared<platform::TextBufferPool>(0, 0)};
    capture::EngineWaits waits;
    waits.request_clock = clock;
    waits.caller_check = kCallerCheck;
    state.engine.set_waits_for_test(waits);
    zub::test::CallerProbe client;
    std::future<service::Response> reply;
    // Lets the engine go before the request is waited for, however the row ends.
    struct ReleaseAtEnd {
      std::promise<void>& release;
      ~ReleaseAtEnd() { release.set_value(); }
    } release_at_end{release};

    reply = std::async(std::launch::async, [&] { return api::handle_request(state, as_received(sent, client.gone())); });
    ASSERT_EQ(taken.get_future().wait_for(30s), std::future_status::ready) << "the engine never took the command";
    clock->advance(std::chrono::milliseconds(sent.limit_ms) - 1ms);
    ASSERT_EQ(reply.wait_for(30s), std::future_status::ready) << "the service still waits when its command gives up";
    const service::Response response = reply.get();
    const bool maintenance = sent.path == "/api/export" || sent.path == "/api/cache/clear";
    EXPECT_EQ(response.status, 504);
    EXPECT_EQ(response.body, maintenance ? not_done : goes_on);
  }
}

}  // namespace
}  // namespace zub::cli
