// The real command line against a service that holds the data directory's lock but that it
// cannot use: it says why at once, instead of starting a second service that waits for the
// lock in vain.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli_process.hpp"
#include "platform/data_dir.hpp"
#include "process/service_process.hpp"

namespace zub::process_test {
namespace {

namespace fs = std::filesystem;

using test::lock_held;

TEST(UnusableService, WrongTokenFailsAtOnceWithTheReason) {
  Cli cli;
  ASSERT_EQ(cli.run({"service", "start"}).code, 0);
  platform::write_state_file(platform::token_path(cli.data_dir()), std::string(64, 'e'));

  const Outcome status = cli.run({"status"});
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(status.err, fmt::format("error: busy: the service running on {} cannot be used: service authorization "
                                    "failed: missing or invalid service token\n",
                                    cli.data_dir().string()));
  const Outcome plain = cli.run({"service", "status"});
  EXPECT_EQ(plain.code, 0);
  EXPECT_EQ(plain.out,
            "a service holds this data directory's lock but cannot be reached: busy: service authorization failed: "
            "missing or invalid service token\n");

  const Outcome stop = cli.run({"service", "stop"});
  EXPECT_EQ(stop.code, 0) << stop.err;
  EXPECT_FALSE(lock_held(cli.data_dir()));
}

// Some sandboxes refuse the kernel's socket diagnostics: the command line cannot tell whose
// the listener is, and the service cannot tell whose its clients are. Both say so.
TEST(UnusableService, KernelRefusingSocketDiagnosticsIsNamed) {
  Cli cli(preloading(ZUB_REFUSE_SOCK_DIAG_PATH));
  const Outcome status = cli.run({"status"});
  EXPECT_EQ(status.code, 1);
  EXPECT_TRUE(status.err.starts_with(
      fmt::format("error: busy: the service running on {} cannot be used: cannot reach service at 127.0.0.1:",
                  cli.data_dir().string())))
      << status.err;
  EXPECT_TRUE(status.err.ends_with(": cannot tell whose process listens on the port: the kernel does not answer "
                                   "socket-diagnostics (NETLINK_SOCK_DIAG) queries\n"))
      << status.err;
  EXPECT_TRUE(lock_held(cli.data_dir())) << "the service it started runs";

  // The service refused the look the command line took before it sent nothing.
  const fs::path log = platform::log_path(cli.data_dir());
  EXPECT_TRUE(test::poll_until(
      [&] {
        return test::read_text(log).find("refused a connection: the kernel does not answer socket-diagnostics "
                                   "(NETLINK_SOCK_DIAG) queries, so which user it comes from cannot be told") !=
               std::string::npos;
      },
      std::chrono::seconds(10)))
      << test::read_text(log);

  const Outcome stop = cli.run({"service", "stop"});
  EXPECT_EQ(stop.code, 0) << stop.err;
  EXPECT_FALSE(lock_held(cli.data_dir()));
}

// A service that cannot start says why in its log, and the command ends with that line, also
// when the service failed after it made the log its standard error (here its bind is refused).
TEST(UnusableService, ServiceThatCannotStartSaysWhy) {
  Cli cli(preloading(ZUB_REFUSE_BIND_PATH));
  const Outcome status = cli.run({"status"});
  EXPECT_EQ(status.code, 1);
  EXPECT_TRUE(status.err.starts_with("error: busy: ")) << status.err;
  EXPECT_TRUE(status.err.ends_with(" exited with exit code: 1: busy: cannot bind service socket: Permission denied\n"))
      << status.err;
  EXPECT_NE(test::read_text(platform::log_path(cli.data_dir())).find("error: busy: cannot bind service socket"),
            std::string::npos);
}

// ZUBRA_CACHE_DIR set to nothing would make the working folder the cache: the command line
// refuses it, naming it, before a service starts.
TEST(UnusableService, EmptyCacheFolderVariableIsRefused) {
  Cli cli({"ZUB_USB_BACKEND=sim", "ZUBRA_CACHE_DIR="});
  const Outcome status = cli.run({"status"});
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(status.err, "error: config error: ZUBRA_CACHE_DIR is set but empty; set it to a folder, or unset it to "
                        "keep the cache in the data directory\n");
  EXPECT_FALSE(fs::exists(platform::log_path(cli.data_dir()))) << "a service was started";
}

// Two data directories that name one cache folder: the second one's command says at once that
// the first one's service uses it, instead of starting a service that waits for it in vain.
TEST(UnusableService, CacheFolderOfAnotherDataDirectorysServiceIsNamedAtOnce) {
  const test::TempDir shared;
  const fs::path cache = shared.path() / "cache";
  const std::string cache_env = "ZUBRA_CACHE_DIR=" + cache.string();
  Cli first({"ZUB_USB_BACKEND=sim", cache_env});
  ASSERT_EQ(first.run({"service", "start"}).code, 0);
  Cli second({"ZUB_USB_BACKEND=sim", cache_env});
  const Outcome status = second.run({"status"});
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(status.err, "error: busy: another service is using the cache folder " + cache.string() + "\n");
  EXPECT_FALSE(fs::exists(platform::log_path(second.data_dir()))) << "a service was started";
  EXPECT_EQ(first.run({"status"}).code, 0);
}

}  // namespace
}  // namespace zub::process_test
