// The engine handle's operations as callers see them: after the engine has ended, with an
// engine that does not answer, callers that give up on queued commands, the maintenance
// bracket, and the bounded wait for the writer.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/core_error.hpp"
#include "capture/capture_stop.hpp"
#include "capture/capture_test_support.hpp"
#include "capture/engine_test_support.hpp"
#include "capture/maintenance.hpp"
#include "platform/data_dir.hpp"
#include "store/export.hpp"
#include "store/records_query.hpp"
#include "support/caller_probe.hpp"
#include "support/expect_core_error.hpp"
#include "support/fake_clock.hpp"
#include "support/files.hpp"

namespace zub::capture {
namespace {

using test::CaptureFixture;

store::ExportRequest export_request(std::string format, std::optional<std::string> filter = std::nullopt) {
  store::ExportRequest request;
  request.format = std::move(format);
  request.filter = std::move(filter);
  return request;
}

// Every operation that sends a command.
std::vector<std::pair<std::string, std::function<void(const EngineHandle&)>>> command_operations() {
  return {
      {"devices", [](const EngineHandle& h) { h.devices(); }},
      {"status", [](const EngineHandle& h) { h.status(std::nullopt); }},
      {"capture_start", [](const EngineHandle& h) { h.capture_start(StartRequest{}); }},
      {"capture_stop", [](const EngineHandle& h) { h.capture_stop(); }},
      {"filter_hardware", [](const EngineHandle& h) { h.filter_hardware(config::HwFilter{}); }},
      {"speed", [](const EngineHandle& h) { h.speed("hs"); }},
      {"led", [](const EngineHandle& h) { h.led(config::LedConfig{}); }},
      {"io_set", [](const EngineHandle& h) { h.io_set(1); }},
      {"io_get", [](const EngineHandle& h) { h.io_get(); }},
      {"probe", [](const EngineHandle& h) { h.probe(std::nullopt, 3); }},
      {"timestamp", [](const EngineHandle& h) { h.timestamp(); }},
      {"firmware_upgrade", [](const EngineHandle& h) { h.firmware_upgrade("ZUB0001"); }},
      {"recover", [](const EngineHandle& h) { h.recover(std::nullopt, 1); }},
      {"counters", [](const EngineHandle& h) { h.counters(); }},
      {"cache_maintenance_begin", [](const EngineHandle& h) { static_cast<void>(cache_maintenance_begin(h)); }},
      {"cache_clear", [](const EngineHandle& h) { h.cache_clear(); }},
      {"export", [](const EngineHandle& h) { h.export_cache(export_request("raw")); }},
  };
}

// Holds the engine in a command, as a long board command does, from construction until
// release(); the command's caller waits on a thread of its own, and its reply cannot be
// withdrawn. Construction returns once the engine is in the command.
class HeldEngine {
 public:
  explicit HeldEngine(const EngineHandle& handle) {
    auto entered = std::make_shared<std::promise<void>>();
    std::future<void> inside = entered->get_future();
    caller_ = std::thread([&handle, entered, released = release_.get_future().share()] {
      CommandReply reply = unwithdrawable_reply();
      const auto body = [entered, released](CaptureEngine&) {
        entered->set_value();
        released.wait();
        return nlohmann::json(nullptr);
      };
      try {
        handle.engine_request(InspectForTest{body, std::move(reply.sender)}, std::move(reply.receiver), RequestWait{});
      } catch (const base::CoreError&) {
        // A test that shortened the reply wait stopped waiting; the engine still holds.
      }
    });
    inside.wait();
  }
  HeldEngine(const HeldEngine&) = delete;
  HeldEngine& operator=(const HeldEngine&) = delete;
  ~HeldEngine() { release(); }

  // Lets the engine go and returns once the held command's caller has its answer.
  void release() {
    if (!caller_.joinable()) return;
    release_.set_value();
    caller_.join();
  }

 private:
  std::promise<void> release_;
  std::thread caller_;
};

// The handle's request waits run on the returned clock, and look at it (and at their caller)
// every millisecond, so that a request sees the clock moved in a millisecond, not in a tick
// of the service's.
std::shared_ptr<zub::test::SharedFakeClock> use_request_clock(const EngineHandle& handle) {
  auto clock = std::make_shared<zub::test::SharedFakeClock>();
  EngineWaits waits;
  waits.request_clock = clock;
  waits.caller_check = std::chrono::milliseconds(1);
  handle.set_waits_for_test(waits);
  return clock;
}

// What a capture start may wait at the service, whose caller gives up after 60 s.
constexpr std::chrono::seconds kQueueWait{55};
// What an export's maintenance begin may wait at the service, whose caller gives up after 900 s.
constexpr std::chrono::seconds kExportWait{895};

// Holds the engine right after it takes the next command once armed, before it carries it out,
// until released; the hook shares the gate's state, so it may outlive the gate.
class TakeGate {
 public:
  TakeGate() = default;
  TakeGate(const TakeGate&) = delete;
  TakeGate& operator=(const TakeGate&) = delete;
  ~TakeGate() { release(); }

  std::function<void(const CaptureEngine&)> hook() const {
    return [state = state_](const CaptureEngine&) {
      std::unique_lock lock(state->mutex);
      if (!state->armed) return;
      state->armed = false;
      state->held = true;
      state->changed.notify_all();
      state->changed.wait(lock, [&] { return state->released; });
    };
  }

  void arm() {
    std::lock_guard lock(state_->mutex);
    state_->armed = true;
  }

  // Blocks until the engine holds; false when it has not within 30 s.
  bool wait_held() const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::seconds(30), [&] { return state_->held; });
  }

  void release() {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by mutex.
    bool armed = false;
    bool held = false;
    bool released = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

nlohmann::json capturing_and_maintenance(const EngineHandle& handle) {
  return handle.inspect_for_test([](CaptureEngine& engine) {
    return nlohmann::json{{"capturing", engine.session.has_value()}, {"maintenance", engine.maintenance_flag->load()}};
  });
}

TEST(EngineRequests, AfterShutdownEveryCommandFailsAtOnceAndMaintenanceEndClearsTheFlagItself) {
  CaptureFixture fixture;
  EngineHandle& handle = fixture.start();
  handle.shutdown();
  for (const auto& [name, run] : command_operations()) {
    SCOPED_TRACE(name);
    EXPECT_CORE_ERROR(run(handle), base::ErrorKind::Usb, "capture engine is not running");
  }
  handle.maintenance_flag()->store(true);
  handle.cache_maintenance_end();
  EXPECT_FALSE(handle.maintenance_flag()->load());
  handle.shutdown();  // a second call is quiet
  EXPECT_TRUE(handle.join_cache_writer());
  // What needs no engine still answers.
  EXPECT_TRUE(handle.config_reply().contains("config"));
  EXPECT_EQ(handle.records(store::RecordsQuery{}).entries.size(), 0u);
}

TEST(EngineRequests, EngineThatDoesNotAnswerTimesOutAndTheMaintenanceEndReturnsQuietly) {
  CaptureFixture fixture;
  EngineHandle& handle = fixture.start();
  handle.set_waits_for_test(EngineWaits{std::chrono::milliseconds(20), std::chrono::milliseconds(20),
                                        kCacheWriterJoinWait});
  HeldEngine held(handle);
  // The callers behind the held command wait in the queue.
  EXPECT_CORE_ERROR(handle.io_get(), base::ErrorKind::Timeout, "capture engine did not answer the command in time");
  handle.maintenance_flag()->store(true);
  handle.cache_maintenance_end();  // times out without a word
  held.release();
  // The queued end still runs: the next begin succeeds.
  handle.set_waits_for_test(EngineWaits{});
  EXPECT_NO_THROW(static_cast<void>(cache_maintenance_begin(handle)));
  EXPECT_FALSE(handle.maintenance_flag()->load());
}

// A command still queued behind a long one when its caller gives up is dropped when the engine
// reaches it: a capture start whose caller was told it timed out never starts a capture, and a
// withdrawn maintenance begin leaves no flag that nobody would end.
TEST(EngineRequests, QueuedCommandWhoseCallerGaveUpNeverRuns) {
  enum class GiveUp { WaitRunsOut, HangsUp };
  struct Row {
    std::string name;
    GiveUp give_up;
    std::function<void(const EngineHandle&, const RequestWait&)> run;
  };
  const std::vector<Row> rows = {
      {"capture start, its wait runs out", GiveUp::WaitRunsOut,
       [](const EngineHandle& h, const RequestWait& w) { h.capture_start(StartRequest{}, w); }},
      {"capture start, its client hangs up", GiveUp::HangsUp,
       [](const EngineHandle& h, const RequestWait& w) { h.capture_start(StartRequest{}, w); }},
      {"maintenance begin, its wait runs out", GiveUp::WaitRunsOut,
       [](const EngineHandle& h, const RequestWait& w) { static_cast<void>(cache_maintenance_begin(h, w)); }},
      {"cache clear, its client hangs up", GiveUp::HangsUp,
       [](const EngineHandle& h, const RequestWait& w) { h.cache_clear(w); }},
      {"export, its wait runs out", GiveUp::WaitRunsOut,
       [](const EngineHandle& h, const RequestWait& w) { h.export_cache(export_request("raw"), w); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CaptureFixture fixture;
    EngineHandle& handle = fixture.start();
    const auto clock = use_request_clock(handle);
    zub::test::CallerProbe caller;
    if (row.give_up == GiveUp::HangsUp) caller.hang_up();
    std::future<void> request;  // ends after the hold below, which lets a command left queued run
    {
      HeldEngine held(handle);
      request = std::async(std::launch::async, [&] { row.run(handle, RequestWait{kQueueWait, caller.gone()}); });
      if (row.give_up == GiveUp::WaitRunsOut) {
        ASSERT_TRUE(caller.wait_for_asks(1)) << "the request never waited";
        clock->advance(kQueueWait);
      }
      ASSERT_EQ(request.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the caller still waits";
      EXPECT_CORE_ERROR(request.get(), base::ErrorKind::Timeout, "capture engine did not answer the command in time");
    }
    EXPECT_EQ(capturing_and_maintenance(handle), (nlohmann::json{{"capturing", false}, {"maintenance", false}}));
  }
}

// A command the engine took runs to its end, and its caller is told so before it gives up:
// when its wait runs out while the command runs (also when the command was taken just before
// that), or when it hangs up.
TEST(EngineRequests, CommandTheEngineTookRunsToItsEndAndItsCallerIsAnsweredInTime) {
  enum class GiveUp { WaitRunsOut, TakenLateWaitRunsOut, HangsUp };
  const std::vector<std::pair<std::string, GiveUp>> rows = {
      {"its queue wait runs out", GiveUp::WaitRunsOut},
      {"taken a second before its wait runs out", GiveUp::TakenLateWaitRunsOut},
      {"its client hangs up", GiveUp::HangsUp},
  };
  for (const auto& [name, give_up] : rows) {
    SCOPED_TRACE(name);
    CaptureFixture fixture;
    EngineHandle& handle = fixture.start();
    const auto clock = use_request_clock(handle);
    zub::test::CallerProbe caller;
    std::future<nlohmann::json> request;  // ends after the engine is let go, below
    auto entered = std::make_shared<std::promise<void>>();
    std::future<void> inside = entered->get_future();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::promise<void> release;
    CommandReply reply = withdrawable_reply();
    InspectForTest command{[entered, finished, released = release.get_future().share()](CaptureEngine&) {
                             entered->set_value();
                             released.wait();
                             finished->store(true);
                             return nlohmann::json("done");
                           },
                           std::move(reply.sender)};
    std::optional<HeldEngine> held;  // keeps the command queued for most of its wait
    if (give_up == GiveUp::TakenLateWaitRunsOut) held.emplace(handle);
    request = std::async(std::launch::async, [&] {
      const RequestWait wait{kQueueWait, caller.gone()};
      return handle.engine_request(std::move(command), std::move(reply.receiver), wait);
    });
    if (held) {
      ASSERT_TRUE(caller.wait_for_asks(1)) << "the request never waited";
      clock->advance(kQueueWait - std::chrono::seconds(1));
      ASSERT_TRUE(caller.wait_for_asks(caller.asks() + 2)) << "the request stopped waiting while queued";
      held->release();
    }
    ASSERT_EQ(inside.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the engine never took it";
    if (give_up == GiveUp::HangsUp) {
      caller.hang_up();
    } else {
      clock->advance(held ? std::chrono::seconds(1) : kQueueWait);
    }
    if (request.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the caller still waits";
      continue;  // the release's end lets the command finish
    }
    EXPECT_CORE_ERROR(request.get(), base::ErrorKind::Timeout, "capture engine is still carrying out the command");
    release.set_value();
    EXPECT_EQ(handle.inspect_for_test([&](CaptureEngine&) { return nlohmann::json(finished->load()); }),
              nlohmann::json(true));
  }
}

// A maintenance begin the engine has taken when its caller gives up, as an export's does when
// the engine reaches it at the last moment of its wait: the grant is taken back, since nobody
// would end it, and every later maintenance, capture and upgrade would be refused.
TEST(EngineRequests, MaintenanceBeginTakenAsItsCallerGivesUpLeavesNoMaintenance) {
  enum class GiveUp { WaitRunsOut, HangsUp };
  struct Row {
    std::string name;
    GiveUp give_up;
    std::chrono::milliseconds wait;
    std::function<void(const EngineHandle&, const RequestWait&)> run;
  };
  const std::vector<Row> rows = {
      {"export, its wait runs out", GiveUp::WaitRunsOut, kExportWait,
       [](const EngineHandle& h, const RequestWait& w) { h.export_cache(export_request("raw"), w); }},
      {"cache clear, its client hangs up", GiveUp::HangsUp, kQueueWait,
       [](const EngineHandle& h, const RequestWait& w) { h.cache_clear(w); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CaptureFixture fixture;
    zub::test::CallerProbe caller;
    std::future<void> request;  // ends after the gate lets the engine go, however the row ends
    TakeGate gate;
    EngineHandle& handle = fixture.start({}, [&](EngineEnvironment& e) { e.after_take_for_test = gate.hook(); });
    const auto clock = use_request_clock(handle);
    gate.arm();
    request = std::async(std::launch::async, [&] {
      struct Ended {
        zub::test::CallerProbe& caller;
        ~Ended() { caller.request_ended(); }
      } ended{caller};
      row.run(handle, RequestWait{row.wait, caller.gone()});
    });
    ASSERT_TRUE(gate.wait_held()) << "the engine never took the begin";
    if (row.give_up == GiveUp::WaitRunsOut) {
      clock->advance(row.wait);
      ASSERT_EQ(request.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the caller still waits";
      EXPECT_CORE_ERROR(request.get(), base::ErrorKind::Timeout, "capture engine did not answer the command in time");
      gate.release();
    } else {
      // The engine answers only once the caller has seen the hang-up and then stopped waiting
      // or looked again: a caller that stops waiting there leaves a grant nobody ends.
      const int asked = caller.hang_up();
      ASSERT_TRUE(caller.wait_for_asks_or_end(asked + 2)) << "the request never looked at its caller";
      gate.release();
      ASSERT_EQ(request.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the caller still waits";
      try {
        request.get();
      } catch (const base::CoreError&) {
        // Nobody reads what a hung-up caller is told.
      }
    }
    EXPECT_EQ(capturing_and_maintenance(handle), (nlohmann::json{{"capturing", false}, {"maintenance", false}}));
  }
}

TEST(EngineRequests, CacheWriterJoinWaitsOnlyUpToItsLimit) {
  CaptureFixture fixture;
  EngineHandle& handle = fixture.start();
  // The engine still holds a sender, so the writer cannot end yet.
  handle.set_waits_for_test(EngineWaits{kCommandReplyWait, kMaintenanceEndWait, std::chrono::milliseconds(0)});
  EXPECT_FALSE(handle.join_cache_writer());
  handle.shutdown();
}

// An engine held in a command past the limit is left to end alone; it still ends once free.
TEST(EngineRequests, ShutdownWaitsForTheEngineOnlyUpToItsLimit) {
  CaptureFixture fixture;
  EngineHandle& handle = fixture.start();
  handle.set_waits_for_test(EngineWaits{kCommandReplyWait, kMaintenanceEndWait, kCacheWriterJoinWait,
                                        std::chrono::milliseconds(20)});
  HeldEngine held(handle);
  EXPECT_FALSE(handle.shutdown());
  EXPECT_FALSE(handle.shutdown()) << "a later call gives the first one's answer";
  held.release();
  EXPECT_TRUE(test::wait_thread_gone("zub-engine", std::chrono::seconds(30))) << "the queued Shutdown ended it";
  EXPECT_TRUE(handle.join_cache_writer());
}

// The engine's own stop of a capture ends by itself within the reader's join, the flush's
// send and the wait for its answer; the service's wait for the engine covers all three, so an
// engine that would end is never left (and its cache writer with it).
TEST(EngineRequests, EngineJoinCoversTheEnginesBoundedStop) {
  const EngineEnvironment environment;
  const EngineWaits waits;
  const auto capture_stop = environment.reader_join_limit + environment.reader_options.cache_send_limit + kFlushWait;
  EXPECT_GT(waits.engine_join, capture_stop);
}

TEST(EngineRequests, MaintenanceEndsWhenAnExportFailsAndABadFormatTakesNoGuard) {
  CaptureFixture fixture;
  EngineHandle& handle = fixture.start();
  EXPECT_CORE_ERROR(handle.export_cache(export_request("csv")), base::ErrorKind::Config,
                    "unknown export format `csv` (use raw or jsonl)");
  try {
    handle.export_cache(export_request("jsonl", "(("));
    ADD_FAILURE() << "a bad filter was exported";
  } catch (const base::CoreError& error) {
    EXPECT_EQ(error.kind(), base::ErrorKind::Config);
  }
  // The guard ended on the way out: the next maintenance is granted.
  EXPECT_FALSE(handle.maintenance_flag()->load());
  EXPECT_TRUE(handle.cache_clear().contains("cache"));
  EXPECT_FALSE(handle.maintenance_flag()->load());
}

// An export whose requester has gone stops and lets go of maintenance, so a capture can start.
TEST(EngineRequests, ExportWhoseRequesterHasGoneEndsItsMaintenance) {
  CaptureFixture fixture;
  EngineHandle& handle = fixture.start();
  handle.capture_start(StartRequest{});
  fixture.clock().arm();
  fixture.clock().wait_exhausted();
  handle.capture_stop();
  store::ExportRequest request = export_request("raw");
  request.dest = (fixture.data_dir() / "partial.zub").string();
  int asks = 0;
  // Gone once the export runs: a requester gone before would have withdrawn its maintenance begin.
  const auto gone = [&] { return handle.maintenance_flag()->load() && ++asks > 0; };
  EXPECT_CORE_ERROR(handle.export_cache(request, RequestWait{kCommandReplyWait, gone}), base::ErrorKind::Io,
                    "Connection reset by peer");
  EXPECT_EQ(asks, 1);
  EXPECT_EQ(std::filesystem::file_size(request.dest.value()), 0u);
  EXPECT_FALSE(handle.maintenance_flag()->load());
  request.dest = (fixture.data_dir() / "whole.zub").string();
  EXPECT_GT(handle.export_cache(request)["bytes"].get<uint64_t>(), 0u);
}

// The handle hands its export the service's files of its data directory.
TEST(EngineRequests, ExportOntoTheTokenFileIsRefused) {
  CaptureFixture fixture;
  EngineHandle& handle = fixture.start();
  const std::filesystem::path token = platform::token_path(fixture.data_dir());
  platform::write_state_file(token, std::string(64, 'e'));
  store::ExportRequest request = export_request("raw");
  request.dest = token.string();
  EXPECT_CORE_ERROR(handle.export_cache(request), base::ErrorKind::Config,
                    "export destination `" + token.string() + "` is a service file");
  EXPECT_EQ(zub::test::read_lines(token), std::vector<std::string>{std::string(64, 'e')});
  EXPECT_FALSE(handle.maintenance_flag()->load());
}

}  // namespace
}  // namespace zub::capture
