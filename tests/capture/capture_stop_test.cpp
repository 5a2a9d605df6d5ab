// Ending a capture on the test's own thread: a reader that does not end within the limit is
// named in the log and left to end alone, and the capture is finished all the same.
#include "capture/capture_stop.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "capture/engine_test_support.hpp"

namespace zub::capture {
namespace {

using test::EngineFixture;

TEST(CaptureStop, ReaderThatDoesNotEndInTimeIsLeftAndTheCaptureStillEnds) {
  struct Case {
    const char* name;
    std::function<void(CaptureEngine&)> end;
    const char* reason;
  };
  const Case cases[] = {
      {"stopped", [](CaptureEngine& engine) { stop_capture(engine); }, "stopped"},
      {"ended by itself", [](CaptureEngine& engine) { end_capture_after_reader(engine, std::nullopt); },
       "reader ended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture fixture;
    CaptureEngine engine = fixture.engine_here();
    engine.environment.reader_join_limit = std::chrono::milliseconds(20);
    std::promise<void> release;
    std::promise<std::optional<std::string>> report;
    CaptureSession session;
    session.reader_done = report.get_future();
    session.serial = "ZUB0001";
    auto stop = std::make_shared<std::atomic<bool>>(false);
    session.reader_stop = stop;
    // A reader held where no bound of its own reaches, until the test lets it go.
    session.reader = platform::NamedThread::spawn("zub-capture-reader", [gate = release.get_future().share()] {
      gate.wait();
    });
    engine.session = std::move(session);

    testing::internal::CaptureStderr();
    c.end(engine);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "capture reader did not end within 0.02 s; leaving it\n");
    EXPECT_TRUE(stop->load()) << "it was told to stop";
    EXPECT_FALSE(engine.session.has_value());
    ASSERT_TRUE(engine.last_summary.has_value());
    EXPECT_EQ(engine.last_summary->reason, c.reason);
    release.set_value();
    EXPECT_TRUE(test::wait_thread_gone("zub-capture-rea", std::chrono::seconds(30)));
  }
}

}  // namespace
}  // namespace zub::capture
