// The log the launcher opens for a service it starts: the log is blamed for a start's missing
// error line only where nothing reached it through that open.
#include "service/start_log.hpp"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/data_dir.hpp"
#include "platform/held_folder.hpp"
#include "support/loop_mount.hpp"

namespace zub::service {
namespace {

namespace fs = std::filesystem;

// A service whose lines reached the log before the disk filled wrote what it could: its last
// line is no error line, and the full disk is not why.
TEST(StartLog, TheLogIsBlamedOnlyWhenNothingReachedIt) {
  std::string why_not;
  const std::unique_ptr<test::LoopMount> disk = test::LoopMount::make(why_not);
  if (!disk) GTEST_SKIP() << why_not;
  const fs::path logs = disk->path() / platform::kLogsFolderName;
  fs::create_directories(logs);
  const fs::path log = logs / platform::kLogFileName;
  struct Row {
    const char* name;
    std::string written;
    std::optional<std::string> why;
  };
  const Row rows[] = {
      {"nothing written", "", "cannot write " + log.string() + ": No space left on device"},
      {"a line written", "Zubra service listening on 127.0.0.1:9231\n", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const StartLog start_log = StartLog::open(platform::HeldFolder::open(logs));
    ASSERT_EQ(::write(start_log.fd(), row.written.data(), row.written.size()),
              static_cast<ssize_t>(row.written.size()));
    ASSERT_TRUE(disk->fill());
    EXPECT_EQ(start_log.last_error_line(), std::nullopt);
    EXPECT_EQ(start_log.why_unwritable(), row.why);
    disk->make_room();
  }
}

}  // namespace
}  // namespace zub::service
