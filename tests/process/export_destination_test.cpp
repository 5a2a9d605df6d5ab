// The command line's export from another folder than the one its service was started from,
// onto the files of the service's that hold its cache, and onto the service's own descriptors.
#include <filesystem>
#include <string>
#include <vector>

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

// The command's standard streams by name are the service's once the service opens them: such a
// destination fails the command, and the service's log (its standard error) keeps every line.
TEST(ExportDestination, TheServicesOwnDescriptorsAreRefusedByName) {
  Cli cli;
  const Outcome started = cli.run({"service", "start"});
  ASSERT_EQ(started.code, 0) << started.err;
  const std::string pid = split_lines(slurp(cli.data_dir() / "state" / "service.pid")).at(0);
  const fs::path log = cli.data_dir() / "logs" / "service.log";
  const std::string log_before = slurp(log);
  const std::vector<std::string> dests = {"/dev/stdout",      "/dev/stderr",           "/dev/stdin",
                                          "/dev/fd/1",        "/proc/self/fd/1",       "/proc/thread-self/fd/2",
                                          "/proc/" + pid + "/fd/1"};
  for (const std::string& dest : dests) {
    SCOPED_TRACE(dest);
    const Outcome exported = cli.run({"export", "--dest", dest});
    EXPECT_EQ(exported.code, 1) << exported.out;
    EXPECT_EQ(exported.out, "");
    // The service's error as it replies it; the kind's prefix is the client's.
    const std::string message =
        "cannot write " + dest + ": it names the service's own output, not this command's; give a file\n";
    EXPECT_TRUE(exported.err.starts_with("error: ") && exported.err.ends_with(": " + message)) << exported.err;
  }
  EXPECT_EQ(slurp(log).substr(0, log_before.size()), log_before);
}

}  // namespace
}  // namespace zub::process_test
