// The command line on a data directory that is not the user's own: one another user prepared in
// a shared folder, and a user's own under root.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_process.hpp"
#include "support/files.hpp"
#include "support/foreign_folder.hpp"
#include "support/foreign_listener.hpp"

namespace zub::process_test {
namespace {

namespace fs = std::filesystem;

// Another user's settings there turn the cache off; they are never loaded: every command that
// touches the data directory fails with the refusal before a service starts or a file is
// written, and version still answers.
TEST(ForeignDataDir, IsRefusedBeforeAServiceStartsOrAnythingIsWritten) {
  if (const auto why = test::why_no_other_user()) GTEST_SKIP() << *why;
  struct Row {
    const char* name;
    unsigned mode;
  };
  const Row rows[] = {
      {"another user's folder open to all", 0777},
      {"another user's private folder, under root", 0700},
  };
  constexpr uint32_t kOther = test::ForeignListener::kNobody;
  const std::vector<std::vector<std::string>> commands = {
      {"capture", "start"}, {"service", "status"}, {"service", "stop"}, {"service", "logs"}, {"web", "--no-open"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Cli cli;
    const fs::path dir = cli.data_dir();
    test::make_folder(dir, row.mode, kOther);
    test::write_file(dir / "config.json", R"({"cache": {"enabled": false}})");
    fs::permissions(dir / "config.json", fs::perms(0666));
    ASSERT_EQ(::chown((dir / "config.json").c_str(), kOther, kOther), 0);
    const std::string before = test::tree_listing(dir);
    const std::string refused = "error: config error: " + test::folder_refusal(dir, kOther, row.mode) + "\n";

    for (const std::vector<std::string>& args : commands) {
      SCOPED_TRACE(testing::PrintToString(args));
      const Outcome outcome = cli.run(args);
      EXPECT_EQ(outcome.code, 1);
      EXPECT_EQ(outcome.err, refused);
      EXPECT_EQ(outcome.out, "");
    }
    EXPECT_EQ(test::tree_listing(dir), before) << "no service lock, state file or log was made";

    const Outcome version = cli.run({"version"});
    EXPECT_EQ(version.code, 0) << version.err;
  }
}

}  // namespace
}  // namespace zub::process_test
