// Engine start and shutdown on the simulator: the folders, config.json and the ring's
// capacity, the cache folder, the threads, the idle engine, and the errors at start.
#include "capture/engine_start.hpp"

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "capture/engine_handle.hpp"
#include "capture/engine_test_support.hpp"
#include "platform/named_thread.hpp"
#include "store/live_ring.hpp"
#include "support/expect_core_error.hpp"
#include "support/fake_clock.hpp"
#include "support/files.hpp"

namespace zub::capture {
namespace {

namespace fs = std::filesystem;
using base::ErrorKind;
using test::EngineFixture;
using test::thread_running;

// Capacities below are written as multiples of this, so 64 * kMiB reads as the 64 MiB that start
// gives the ring when config.json sets nothing.
constexpr uint64_t kMiB = 1024 * 1024;

TEST(EngineStart, StartsIdleWithItsFoldersRingAndThreads) {
  EngineFixture fixture;
  // The fake clock is moved before start so the engine's first poll time can be checked as 7
  // seconds below; a zero would not show that the engine reads this clock.
  fixture.clock().advance(std::chrono::seconds(7));
  EngineHandle engine = start_engine(fixture.options(), fixture.environment());

  // The empty name checks the data directory itself; the other three are the folders start makes
  // inside it.
  for (const char* folder : {"", "state", "cache", "logs"}) {
    EXPECT_TRUE(fs::is_directory(fixture.data_dir() / folder)) << folder;
  }
  EXPECT_FALSE(fs::exists(fixture.data_dir() / "config.json")) << "start writes nothing back";
  EXPECT_EQ(engine.cache()->cache_dir(), fixture.data_dir() / "cache");
  EXPECT_EQ(engine.options().data_dir, fixture.data_dir());
  // A fresh ring whose capacity is the 64 MiB default, the same value
  // RingCapacityFollowsTheLoadedConfiguration expects when there is no file.
  EXPECT_EQ(engine.ring()->ring_status(), (store::RingStatus{1, 1, 0, 0, 64 * kMiB, 0}));
  EXPECT_FALSE(engine.maintenance_flag()->load());
  EXPECT_EQ(engine.config()->snapshot().speed, "auto");
  EXPECT_EQ(engine.stats()->snapshot(), proto::ParserStats{});

  // The lambda runs on the engine thread and its JSON comes back as the reply, so the thread name
  // read inside it is the engine's, not the test's.
  const nlohmann::json state = engine.inspect_for_test([](CaptureEngine& e) {
    return nlohmann::json{
        {"thread", platform::current_thread_name()},
        {"board", e.board.has_value()},
        {"device", e.device.has_value()},
        {"session", e.session.has_value()},
        {"summary", e.last_summary.has_value()},
        {"identity", e.identity.has_value()},
        {"polled_at_s", std::chrono::duration_cast<std::chrono::seconds>(e.counters_polled_at.time_since_epoch())
                            .count()},
        {"shares_ring", e.ring.get() != nullptr},
    };
  });
  // Nothing about a board exists yet, while the poll time already holds the 7 seconds the clock
  // showed at start and the engine holds a ring pointer of its own.
  EXPECT_EQ(state, (nlohmann::json{{"thread", "zub-engine"},
                                   {"board", false},
                                   {"device", false},
                                   {"session", false},
                                   {"summary", false},
                                   {"identity", false},
                                   {"polled_at_s", 7},
                                   {"shares_ring", true}}));
  // The thread names itself first thing, so after its first reply the name is there.
  EXPECT_TRUE(thread_running("zub-engine"));

  // Shutdown comes before joining the writer: ShutdownJoinsTheEngineAndThenTheWriterEnds shows the
  // writer ends only after the engine thread has let go of its cache sender.
  engine.shutdown();
  // The simulator's log counts what reached the simulated USB host, so zero lines means start and
  // shutdown sent nothing to it.
  EXPECT_EQ(fixture.log_size(), 0u) << "no board is touched from start to shutdown";
  engine.join_cache_writer();
}

TEST(EngineStart, ShutdownJoinsTheEngineAndThenTheWriterEnds) {
  EngineFixture fixture;
  EngineHandle engine = start_engine(fixture.options(), fixture.environment());
  engine.shutdown();
  // A joined thread stays listed in /proc for the moment the kernel takes to finish its exit.
  EXPECT_TRUE(test::wait_thread_gone("zub-engine", std::chrono::seconds(10)));
  // Once the engine has stopped, a command fails at once with a Usb error instead of waiting for a
  // reply.
  EXPECT_CORE_ERROR(engine.inspect_for_test([](CaptureEngine&) { return nlohmann::json(); }), ErrorKind::Usb,
                    "capture engine is not running");
  engine.shutdown();  // quiet the second time
  // The engine thread let go of its cache sender: the writer's channel closed and it ended.
  engine.join_cache_writer();
  EXPECT_TRUE(test::wait_thread_gone("zub-cache-write", std::chrono::seconds(10)));
  // A second join after the writer has ended is expected to return quietly.
  engine.join_cache_writer();
}

TEST(EngineStart, ReleasingTheLastHandleShutsTheEngineDown) {
  EngineFixture fixture;
  std::shared_ptr<store::Cache> cache;
  {
    EngineHandle engine = start_engine(fixture.options(), fixture.environment());
    // The cache is kept outside the scope to check, after the last handle is gone, that the shared
    // objects outlive the engine.
    cache = engine.cache();
    {
      EngineHandle copy = engine;  // a second holder: releasing it stops nothing
    }
    // The engine still answers after the copy is released, so dropping one of two handles did not
    // stop it.
    EXPECT_EQ(engine.inspect_for_test([](CaptureEngine&) { return nlohmann::json(1); }), nlohmann::json(1));
  }
  // No shutdown is called: leaving the scope dropped the last handle, and that alone ends the
  // engine thread.
  EXPECT_TRUE(test::wait_thread_gone("zub-engine", std::chrono::seconds(10)));
  // The shared objects live on with their last holder.
  EXPECT_EQ(cache->cache_dir(), fixture.data_dir() / "cache");
}

TEST(EngineStart, AnEngineErrorIsTheCallersError) {
  EngineFixture fixture;
  EngineHandle engine = start_engine(fixture.options(), fixture.environment());
  // A CoreError thrown inside the command reaches the caller with its kind and message unchanged.
  EXPECT_CORE_ERROR(engine.inspect_for_test([](CaptureEngine&) -> nlohmann::json {
    throw base::CoreError(ErrorKind::Busy, "stop capture before changing the PHY speed");
  }),
                    ErrorKind::Busy, "stop capture before changing the PHY speed");
  // The engine thread survived the throw and serves the next command.
  EXPECT_EQ(engine.inspect_for_test([](CaptureEngine&) { return nlohmann::json("still serving"); }),
            nlohmann::json("still serving"));
  engine.shutdown();
  engine.join_cache_writer();
}

TEST(EngineStart, ACallerGivesUpWhileTheEngineIsBusyAndTheLateAnswerIsDropped) {
  EngineFixture fixture;
  EngineHandle engine = start_engine(fixture.options(), fixture.environment());
  // The reply wait is measured on this shared fake clock, so the command can make the caller's
  // wait run out without any real waiting.
  auto request_clock = std::make_shared<zub::test::SharedFakeClock>();
  EngineWaits waits;
  waits.request_clock = request_clock;
  engine.set_waits_for_test(waits);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The engine stays inside this command past the whole reply wait, until the test lets it go.
  EXPECT_CORE_ERROR(engine.inspect_for_test([released, request_clock](CaptureEngine&) {
                      // Moving the request clock by the whole reply wait from inside the command
                      // makes the caller give up while the engine is still busy.
                      request_clock->advance(kCommandReplyWait);
                      // Holds the engine thread until the test releases it, so the "late" reply is
                      // produced only after the caller has timed out.
                      released.wait();
                      return nlohmann::json("late");
                    }),
                    ErrorKind::Timeout, "capture engine is still carrying out the command");
  // The engine now finishes the old command; the next call must get "next", not the stale "late"
  // answer.
  release.set_value();
  EXPECT_EQ(engine.inspect_for_test([](CaptureEngine&) { return nlohmann::json("next"); }), nlohmann::json("next"));
  engine.shutdown();
  engine.join_cache_writer();
}

TEST(EngineStart, RingCapacityFollowsTheLoadedConfiguration) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no config.json
    uint64_t capacity;
  };
  // The loaded value is held between 4 MiB and 512 MiB: 1 MiB is raised to 4 MiB and 1 GiB cut to
  // 512 MiB. A malformed file or a repeated key falls back to the 64 MiB default.
  const Case cases[] = {
      {"no file", nullptr, 64 * kMiB},
      {"no key", R"({"speed": "hs"})", 64 * kMiB},
      {"1 MiB is raised", R"({"live_buffer_bytes": 1048576})", 4 * kMiB},
      {"1 GiB is cut", R"({"live_buffer_bytes": 1073741824})", 512 * kMiB},
      {"inside the bounds", R"({"live_buffer_bytes": 8388608})", 8 * kMiB},
      {"malformed file", R"({"live_buffer_bytes": 8388608)", 64 * kMiB},
      {"repeated key", R"({"live_buffer_bytes": 8388608, "live_buffer_bytes": 8388608})", 64 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture fixture;
    if (c.file) {
      // The fixture does not make the data directory, so it is made here before config.json can be
      // written into it.
      fs::create_directories(fixture.data_dir());
      zub::test::write_file(fixture.data_dir() / "config.json", c.file);
    }
    EngineHandle engine = start_engine(fixture.options(), fixture.environment());
    EXPECT_EQ(engine.ring()->ring_status().capacity_bytes, c.capacity);
    // The config store reports the same normalised value the ring was built with.
    EXPECT_EQ(engine.config()->snapshot().live_buffer_bytes, c.capacity);
    // Start leaves config.json exactly as written, even when its value was raised or cut.
    if (c.file) {
      EXPECT_EQ(zub::test::read_lines(fixture.data_dir() / "config.json"), std::vector<std::string>{c.file})
          << "the normalised values wait for the next save";
    }
    engine.shutdown();
    engine.join_cache_writer();
  }
}

TEST(EngineStart, CacheFolderFromTheEnvironmentUnlessIgnored) {
  {
    EngineFixture fixture;
    const fs::path elsewhere = fixture.root() / "elsewhere" / "cache";
    // The environment is read through the fixture's own map, not the process environment, so tests
    // cannot disturb each other.
    fixture.set_env("ZUBRA_CACHE_DIR", elsewhere.string());
    EngineHandle engine = start_engine(fixture.options(), fixture.environment());
    EXPECT_EQ(engine.cache()->cache_dir(), elsewhere);
    EXPECT_TRUE(fs::is_directory(elsewhere));
    // With the variable set, the default cache folder under the data directory is not made.
    EXPECT_FALSE(fs::exists(fixture.data_dir() / "cache"));
    engine.shutdown();
    engine.join_cache_writer();
  }
  {
    EngineFixture fixture;
    const fs::path elsewhere = fixture.root() / "elsewhere" / "cache";
    fixture.set_env("ZUBRA_CACHE_DIR", elsewhere.string());
    // The ignore flag makes start use the data directory's cache folder even though the variable
    // is set.
    EngineHandle engine = start_engine(fixture.options(/*ignore_cache_dir_env=*/true), fixture.environment());
    EXPECT_EQ(engine.cache()->cache_dir(), fixture.data_dir() / "cache");
    EXPECT_FALSE(fs::exists(fixture.root() / "elsewhere")) << "neither created nor listed";
    engine.shutdown();
    engine.join_cache_writer();
  }
}

TEST(EngineStart, FolderErrorsEndTheStartBeforeAnyThread) {
  struct Case {
    const char* name;
    std::string data_under_file;   // the data directory below a regular file
    std::string cache_under_file;  // ZUBRA_CACHE_DIR below a regular file
  };
  const Case cases[] = {
      {"data directory", "blocker/zubra", ""},
      {"cache folder", "", "blocker/cache"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture fixture;
    // A regular file named blocker; both failing paths lie below it, so a folder cannot be made
    // there.
    zub::test::write_file(fixture.root() / "blocker", "a file, not a folder");
    platform::EngineOptions options = fixture.options();
    fs::path failing;
    if (!c.data_under_file.empty()) {
      // First case: the data directory itself cannot be made.
      options.data_dir = fixture.root() / c.data_under_file;
      failing = options.data_dir;
    } else {
      // Second case: the data directory is fine and only the cache folder from the environment
      // fails.
      failing = fixture.root() / c.cache_under_file;
      fixture.set_env("ZUBRA_CACHE_DIR", failing.string());
    }
    // Start fails with a Config error that names the failing path; the expected system text is
    // "File exists".
    EXPECT_CORE_ERROR(start_engine(options, fixture.environment()), ErrorKind::Config,
                      "create " + failing.string() + ": File exists");
    // No thread was started, so a failure here leaves nothing running to shut down.
    EXPECT_FALSE(thread_running("zub-engine"));
    EXPECT_FALSE(thread_running("zub-cache-write"));
    if (c.data_under_file.empty()) {
      // In the cache case, state exists but logs does not, so the layout makes state before the
      // cache folder and logs after it, and stops at the first folder it cannot make.
      EXPECT_TRUE(fs::is_directory(fixture.data_dir() / "state")) << "folders made before the failure stay";
      EXPECT_FALSE(fs::exists(fixture.data_dir() / "logs")) << "the layout stops at the first failure";
    }
  }
}

// An empty name creates nothing in the layout; the cache then cannot list it.
TEST(EngineStart, AnEmptyCacheFolderNameFailsWhenTheCacheOpens) {
  EngineFixture fixture;
  fixture.set_env("ZUBRA_CACHE_DIR", "");
  // Unlike the folder errors above, this fails as an Io error from opening the cache, with the
  // system's "No such file or directory" text.
  EXPECT_CORE_ERROR(start_engine(fixture.options(), fixture.environment()), ErrorKind::Io,
                    "No such file or directory");
  // The logs folder exists, so the whole layout was made before the cache open failed.
  EXPECT_TRUE(fs::is_directory(fixture.data_dir() / "logs")) << "the layout itself went through";
  EXPECT_FALSE(thread_running("zub-engine"));
}

}  // namespace
}  // namespace zub::capture
