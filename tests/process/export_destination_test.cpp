// The command line's export from another folder than the one its service was started from, and
// onto the files of the service's that hold its cache.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli_process.hpp"

namespace zub::process_test {
namespace {

namespace fs = std::filesystem;

// The service keeps the folder of the command that started it; a relative destination still
// lands in the folder the export was typed in, and the path printed and replied is whole.
TEST(ExportDestination, RelativeDestinationIsTheCommandsFolderNotTheServices) {
  Cli cli;
  const ::zub::test::TempDir service_folder;
  const ::zub::test::TempDir command_folder;
  const Outcome started = cli.run({"service", "start"}, service_folder.path());
  ASSERT_EQ(started.code, 0) << started.err;
  const fs::path here = fs::canonical(command_folder.path());

  const Outcome text = cli.run({"export", "--dest", "rel.jsonl"}, command_folder.path());
  EXPECT_EQ(text.code, 0) << text.err;
  const std::vector<std::string> lines = split_lines(text.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "exported to " + (here / "rel.jsonl").string());
  EXPECT_TRUE(fs::is_regular_file(here / "rel.jsonl"));

  const Outcome json = cli.run({"--json", "export", "--format", "raw", "--dest", "sub/rel.zub"}, command_folder.path());
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(nlohmann::json::parse(json.out).at("path"), (here / "sub" / "rel.zub").string());
  EXPECT_TRUE(fs::is_regular_file(here / "sub" / "rel.zub"));

  EXPECT_TRUE(fs::is_empty(service_folder.path())) << "nothing went to the service's folder";
}

// The cache folder's lock file tells another data directory's command that this service holds
// the cache: an export onto it is refused and its note stays.
TEST(ExportDestination, TheCacheFoldersLockFileIsRefusedAsAServiceFile) {
  Cli cli;
  const Outcome started = cli.run({"service", "start"});
  ASSERT_EQ(started.code, 0) << started.err;
  const fs::path lock = cli.data_dir() / "cache" / "cache.lock";
  const std::string note = slurp(lock);
  ASSERT_FALSE(note.empty());

  const Outcome exported = cli.run({"export", "--dest", lock.string()});
  EXPECT_EQ(exported.code, 1);
  EXPECT_EQ(exported.err, "error: config error: export destination `" + lock.string() + "` is a service file\n");
  EXPECT_EQ(slurp(lock), note);
}

}  // namespace
}  // namespace zub::process_test
