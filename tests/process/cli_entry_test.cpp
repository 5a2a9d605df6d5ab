// The real executable's entry: exit codes, which stream gets what, and no colour unless the
// environment allows it, with a clean environment and output to files (never a terminal).
#include <sys/wait.h>  // WEXITSTATUS

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace zub::cli {
namespace {

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs zubra3-cli under `env -i` with only `env` set; arguments are plain words.
Outcome run_cli(const std::vector<std::string>& env, const std::vector<std::string>& args) {
  test::TempDir dir;
  std::string line = "env -i";
  for (const std::string& e : env) line += " '" + e + "'";
  line += std::string(" '") + ZUB_CLI_PATH + "'";
  for (const std::string& a : args) line += " '" + a + "'";
  line += " >'" + (dir.path() / "out").string() + "' 2>'" + (dir.path() / "err").string() + "'";
  Outcome outcome;
  const int status = std::system(line.c_str());
  outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.out = slurp(dir.path() / "out");
  outcome.err = slurp(dir.path() / "err");
  return outcome;
}

TEST(CliEntry, VersionHelpAndUsageErrors) {
  test::TempDir data;
  const std::string dir = "ZUB_DATA_DIR=" + data.path().string();

  const Outcome version = run_cli({}, {"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "zubra3-cli 0.1.0\n");
  EXPECT_EQ(version.err, "");

  const Outcome command = run_cli({dir}, {"version"});
  EXPECT_EQ(command.code, 0);
  EXPECT_EQ(command.out.rfind("zubra3-cli 0.1.0 (Zubra)\n", 0), 0u) << command.out;

  const Outcome needs_sub = run_cli({dir}, {"service"});
  EXPECT_EQ(needs_sub.code, 2);
  EXPECT_EQ(needs_sub.out, "");
  EXPECT_NE(needs_sub.err.find("Usage: zubra3-cli service [OPTIONS] <COMMAND>"), std::string::npos);

  const Outcome no_dir = run_cli({}, {"version"});
  EXPECT_EQ(no_dir.code, 1);
  EXPECT_EQ(no_dir.err, "error: config error: cannot determine a data directory; set ZUB_DATA_DIR\n");
  EXPECT_EQ(no_dir.out, "");
}

TEST(CliEntry, NoColourUnlessForced) {
  const Outcome plain = run_cli({"TERM=xterm-256color"}, {"--help"});
  EXPECT_EQ(plain.code, 0);
  EXPECT_EQ(plain.out.find('\x1b'), std::string::npos) << "standard output is a file, not a terminal";

  const Outcome no_color = run_cli({"TERM=xterm-256color", "NO_COLOR=1"}, {"sttaus"});
  EXPECT_EQ(no_color.code, 2);
  EXPECT_EQ(no_color.err.find('\x1b'), std::string::npos);
  EXPECT_NE(no_color.err.find("a similar subcommand exists: 'status'"), std::string::npos);

  const Outcome forced = run_cli({"CLICOLOR_FORCE=1"}, {"--help"});
  EXPECT_NE(forced.out.find("\x1b["), std::string::npos);
}

}  // namespace
}  // namespace zub::cli
