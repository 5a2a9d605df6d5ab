// The command line when the data directory's files are removed or replaced under a running
// service, or its lock file is held by a program that is no service: it says what runs, stops
// what it says it stopped, and signals no other program.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>  // mkfifo

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "cli_process.hpp"
#include "platform/data_dir.hpp"
#include "platform/file_lock.hpp"
#include "platform/proc_locks.hpp"
#include "platform/process.hpp"
#include "process/service_process.hpp"
#include "service/service_lock.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace zub::process_test {
namespace {

namespace fs = std::filesystem;

using test::lock_held;
using test::poll_until;

int published_pid(const Cli& cli) { return std::atoi(slurp(platform::pid_path(cli.data_dir())).c_str()); }

// Whether process `pid` (not a child of ours) has ended: gone from /proc, or a zombie.
bool ended(int pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t name_end = line.rfind(')');
  return name_end != std::string::npos && line.compare(name_end + 1, 3, " Z ") == 0;
}

// The service's end follows its locks' release by a moment.
bool ends_soon(int pid) {
  return poll_until([&] { return ended(pid); }, std::chrono::seconds(10));
}

// `rm -rf` racing a service that makes its folders again as soon as it sees them gone: tried
// until one pass gets through, as a clean-up script run again would.
void remove_tree(const fs::path& path) {
  ASSERT_TRUE(poll_until(
      [&] {
        std::error_code error;
        fs::remove_all(path, error);
        return !error;
      },
      std::chrono::seconds(5)))
      << path;
}

// `path` removed and a file made there by us (O_EXCL), not a folder the service made again.
void put_file_in_place_of(const fs::path& path) {
  ASSERT_TRUE(poll_until(
      [&] {
        std::error_code error;
        fs::remove_all(path, error);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        ::close(fd);
        return true;
      },
      std::chrono::seconds(5)))
      << path;
}

// `rm -rf` of the data directory followed at once by `service stop` (a clean-up script): the
// service makes its data directory again and is stopped, and only then is it said to be.
TEST(ServiceFiles, StopRightAfterTheDataDirectoryIsDeletedStopsTheService) {
  Cli cli;
  ASSERT_EQ(cli.run({"service", "start"}).code, 0);
  const int pid = published_pid(cli);
  ASSERT_GT(pid, 0);
  remove_tree(cli.data_dir());
  const Outcome stop = cli.run({"service", "stop"});
  EXPECT_EQ(stop.code, 0) << stop.err;
  EXPECT_EQ(stop.out, "service stopped\n");
  EXPECT_TRUE(ends_soon(pid)) << "the service runs on";
}

// `state` replaced by a file under a running service: no lock file can come back, and the
// service runs on with its cache folder's lock alone. The status says so at once, and the stop
// stops it through that lock's holder.
TEST(ServiceFiles, StateFolderReplacedByAFile) {
  Cli cli;
  ASSERT_EQ(cli.run({"service", "start"}).code, 0);
  const int pid = published_pid(cli);
  const fs::path dir = cli.data_dir();
  put_file_in_place_of(dir / "state");
  const std::string lock = platform::lock_path(dir).string();
  const Outcome status = cli.run({"service", "status"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(status.out, fmt::format("a service holds this data directory's lock but cannot be reached: busy: a service "
                                    "holds the lock of its cache folder {} but not {}: a file named state is in the "
                                    "way in {}; `zubra3-cli service stop` ends it\n",
                                    (dir / "cache").string(), lock, dir.string()));
  const Outcome stop = cli.run({"service", "stop"});
  EXPECT_EQ(stop.code, 0) << stop.err;
  EXPECT_EQ(stop.out, "service stopped\n");
  EXPECT_TRUE(ends_soon(pid)) << "the service runs on";
  EXPECT_NE(slurp(platform::log_path(dir)).find(fmt::format("cannot restore {}: a file named state is in the way in {}",
                                                            lock, dir.string())),
            std::string::npos)
      << slurp(platform::log_path(dir));
}

// The data directory, or its state folder with a file put at its name, renamed under a
// capturing service: the service runs on, and the command line finds it through the lock it
// holds. `service status` says so, a command that needs the service says why it cannot have it
// instead of starting another, and `service stop` ends it.
TEST(ServiceFiles, RenamedFoldersStillLeadToTheService) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> rename;
    std::function<std::string(const fs::path&)> why;
  };
  const Case cases[] = {
      {"the data directory moved",
       [](const fs::path& dir) { fs::rename(dir, dir.string() + ".bak"); },
       [](const fs::path& dir) {
         return fmt::format("the service of {} holds its lock file at {}.bak/state/service.lock, where it was moved; "
                            "`zubra3-cli service stop` ends it",
                            dir.string(), dir.string());
       }},
      {"the state folder moved and a file put at its name",
       [](const fs::path& dir) {
         fs::rename(dir / "state", dir / "state.bak");
         test::write_file(dir / "state", "");
       },
       [](const fs::path& dir) {
         return fmt::format("a service holds the lock of its cache folder {} but not {}: a file named state is in the "
                            "way in {}; `zubra3-cli service stop` ends it",
                            (dir / "cache").string(), platform::lock_path(dir).string(), dir.string());
       }},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Cli cli;
    const fs::path dir = cli.data_dir();
    ASSERT_EQ(cli.run({"capture", "start"}).code, 0);
    const int pid = published_pid(cli);
    ASSERT_GT(pid, 0);
    row.rename(dir);
    const Outcome status = cli.run({"service", "status"});
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_EQ(status.out, "a service holds this data directory's lock but cannot be reached: busy: " + row.why(dir) + "\n");
    const Outcome command = cli.run({"status"});
    EXPECT_EQ(command.code, 1);
    EXPECT_EQ(command.err, "error: busy: " + row.why(dir) + "\n");
    EXPECT_FALSE(ended(pid)) << "the service ended";
    const Outcome stop = cli.run({"service", "stop"});
    EXPECT_EQ(stop.code, 0) << stop.err;
    EXPECT_EQ(stop.out, "service stopped\n");
    EXPECT_TRUE(ends_soon(pid)) << "stopped, yet it runs";
  }
}

// A command right after `rm -rf` of the data directory, its cache folder outside it: the
// service that holds the cache folder's lock is this data directory's own, which makes it again.
TEST(ServiceFiles, CommandRightAfterTheDataDirectoryIsDeletedFindsItsOwnService) {
  const test::TempDir shared;
  Cli cli({"ZUB_USB_BACKEND=sim", "ZUBRA_CACHE_DIR=" + (shared.path() / "cache").string()});
  ASSERT_EQ(cli.run({"service", "start"}).code, 0);
  remove_tree(cli.data_dir());
  const Outcome status = cli.run({"status"});
  EXPECT_EQ(status.code, 0) << status.err;
}

// `rm cache.lock` under a running service, a second data directory on the same cache folder:
// the service takes that lock again, so the second one's command is told the cache folder is
// in use instead of starting a service that writes it too.
TEST(ServiceFiles, CacheLockRemovedUnderARunningServiceIsTakenAgain) {
  const test::TempDir shared;
  const fs::path cache = shared.path() / "cache";
  const std::string cache_env = "ZUBRA_CACHE_DIR=" + cache.string();
  Cli first({"ZUB_USB_BACKEND=sim", cache_env});
  ASSERT_EQ(first.run({"service", "start"}).code, 0);
  const fs::path cache_lock = cache / service::kCacheLockFileName;
  fs::remove(cache_lock);
  ASSERT_TRUE(poll_until([&] { return platform::FileLock::held_elsewhere(cache_lock); }, std::chrono::seconds(10)))
      << "the cache folder's lock was not taken again";
  Cli second({"ZUB_USB_BACKEND=sim", cache_env});
  const Outcome status = second.run({"status"});
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(status.err, "error: busy: another service is using the cache folder " + cache.string() + "\n");
  EXPECT_FALSE(fs::exists(platform::log_path(second.data_dir()))) << "a service was started";
  EXPECT_NE(slurp(platform::log_path(first.data_dir())).find(cache_lock.string() + " was removed; its lock is held again"),
            std::string::npos);
}

// A user's `flock …/service.lock command` (a script that runs while no service does) is no
// service: it is named, not signalled, and nothing suggests `service stop` for it.
TEST(ServiceFiles, ProgramThatHoldsTheLockButIsNoServiceIsNamedNotSignalled) {
  const fs::path flock = "/usr/bin/flock";
  if (!fs::exists(flock)) GTEST_SKIP() << flock << " is not installed";
  Cli cli;
  platform::ensure_layout(platform::EngineOptions{cli.data_dir()});
  const fs::path lock = platform::lock_path(cli.data_dir());
  platform::ChildProcess holder = platform::spawn_detached(flock, {"-x", lock.string(), "/bin/sleep", "600"});
  struct KillOnExit {
    platform::ChildProcess& child;
    ~KillOnExit() {
      ::kill(-child.pid(), SIGKILL);  // its session: flock and the command it runs
      child.kill_and_reap();
    }
  } kill_on_exit{holder};
  ASSERT_TRUE(poll_until([&] { return lock_held(cli.data_dir()); }, std::chrono::seconds(10)));

  const std::string named = fmt::format("error: busy: the lock is held by process {} (flock), which is not a "
                                        "zubra3-cli service: no service runs on {} while it holds {}\n",
                                        holder.pid(), cli.data_dir().string(), lock.string());
  for (const std::vector<std::string>& args : {std::vector<std::string>{"service", "stop"}, {"status"}}) {
    SCOPED_TRACE(args.front());
    const auto begun = std::chrono::steady_clock::now();
    const Outcome outcome = cli.run(args);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(3));
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.err, named);
  }
  EXPECT_FALSE(holder.try_wait()) << "flock was signalled";
}

// What is at the lock file's name keeps the command line from looking at the lock (a FIFO, a
// symlink, a file system that refuses locks): `service status` cannot tell, and says so.
TEST(ServiceFiles, StatusThatCannotLookSaysSo) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool running;  // whether a service runs when the lock file is replaced
    std::function<void(const fs::path&)> put;
    std::function<std::string(const fs::path&)> why;
  };
  const auto not_a_file = [](const fs::path& lock) {
    return fmt::format("config error: {} is not a regular file; remove it so that a new lock file is made",
                       lock.string());
  };
  const Case cases[] = {
      {"a FIFO", {"ZUB_USB_BACKEND=sim"}, true, [](const fs::path& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
       not_a_file},
      {"a symlink", {"ZUB_USB_BACKEND=sim"}, true,
       [](const fs::path& lock) { fs::create_symlink(lock.parent_path() / "token", lock); }, not_a_file},
      {"locks refused", preloading(ZUB_NFS_LOCKS_PATH, {"ZUB_LOCKS_REFUSED=1"}), false,
       [](const fs::path& lock) { platform::FileLock made(lock); },
       [](const fs::path& lock) {
         return fmt::format("config error: cannot lock {}: {}; {}", lock.string(),
                            std::error_code(ENOLCK, std::system_category()).message(), platform::kLocalDiskAdvice);
       }},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Cli cli(row.env);
    const fs::path lock = platform::lock_path(cli.data_dir());
    if (row.running) {
      ASSERT_EQ(cli.run({"service", "start"}).code, 0);
      fs::remove(lock);
    } else {
      platform::ensure_layout(platform::EngineOptions{cli.data_dir()});
    }
    row.put(lock);
    const Outcome status = cli.run({"service", "status"});
    EXPECT_EQ(status.code, 1);
    EXPECT_EQ(status.err, fmt::format("error: busy: cannot tell whether a service runs: {}\n", row.why(lock)));
    EXPECT_EQ(status.out, "");
  }
}

// A program run with `args` and its streams on /dev/null; its exit code.
int run_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::vector<std::string> text = args;
  for (std::string& arg : text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

nlohmann::json cache_shown(const Cli& cli) {
  const Outcome shown = cli.run({"cache", "show", "--json"});
  return nlohmann::json::parse(shown.out, nullptr, false).value("cache", nlohmann::json::object());
}

// `rm -rf` of the cache folder under a capture onto many segments, as fast as the board
// streams: nothing is made in the folder while it is emptied (neither its lock nor a segment),
// so the removal gets through; the cache then says the folder is gone and counts none of its
// segments, and an export names it. The next capture start makes the folder again, holds its
// lock there with the note that names the data directory, and writes and exports its segments.
TEST(ServiceFiles, CacheFolderRemovedUnderACaptureIsGoneUntilTheNextCapture) {
  const test::TempDir root;
  const fs::path sim = root.path() / "sim.json";
  std::ofstream(sim) << R"({"boards": [{"serial": "ZUB0001", "stream": {"rate": "max"}}]})";
  Cli cli({"ZUB_USB_BACKEND=sim", "ZUB_SIM_CONFIG=" + sim.string()});
  const fs::path cache = cli.data_dir() / "cache";
  const fs::path cache_lock = cache / service::kCacheLockFileName;
  const std::string gone = "cache folder " + cache.string() + " is gone";
  ASSERT_EQ(cli.run({"cache", "config", "--segment", "4M"}).code, 0);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(cli.run({"capture", "start"}).code, 0);
    ASSERT_TRUE(poll_until([&] { return cache_shown(cli).value("segments", 0) >= 32; }, std::chrono::seconds(30)));
    EXPECT_EQ(run_program({"/bin/rm", "-rf", cache.string()}), 0) << "rm: Directory not empty";
    EXPECT_TRUE(poll_until([&] { return cache_shown(cli).value("last_error", nlohmann::json()) == "not found: " + gone; },
                           std::chrono::seconds(10)));
    EXPECT_EQ(cache_shown(cli).value("segments", -1), 0);
    EXPECT_EQ(cli.run({"capture", "stop"}).code, 0);
    const Outcome exported = cli.run({"export"});
    EXPECT_EQ(exported.code, 1);
    EXPECT_EQ(exported.err, "error: not found: " + gone + "\n");

    ASSERT_EQ(cli.run({"capture", "start"}).code, 0);
    EXPECT_TRUE(poll_until([&] { return cache_shown(cli).value("segments", 0) >= 2; }, std::chrono::seconds(10)))
        << "no segments in a folder made again";
    struct stat made {};
    ASSERT_EQ(::stat(cache.c_str(), &made), 0) << "the cache folder was not made again";
    EXPECT_TRUE(S_ISDIR(made.st_mode));
    EXPECT_EQ(made.st_mode & 07777, 0700u);
    EXPECT_EQ(made.st_uid, ::geteuid());
    EXPECT_TRUE(platform::FileLock::held_elsewhere(cache_lock)) << "a second service could take the cache";
    EXPECT_EQ(slurp(cache_lock), service::data_dir_note(cli.data_dir()).value_or("?"));
    EXPECT_EQ(cli.run({"capture", "stop"}).code, 0);
    const Outcome made_again = cli.run({"export"});
    EXPECT_EQ(made_again.code, 0) << made_again.err;
    EXPECT_EQ(made_again.out.rfind("exported to " + (cache / "exports").string(), 0), 0u) << made_again.out;
    // Its last error is kept until a clear: the next round's is its own.
    ASSERT_EQ(cli.run({"cache", "clear"}).code, 0);
  }
}

// Whether a process of ours has `path` open, as /proc shows it.
bool open_anywhere(const fs::path& path) {
  for (const pid_t pid : platform::processes_of(::geteuid(), {})) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), error)) {
      std::error_code ignored;
      if (fs::read_symlink(entry.path(), ignored) == path) return true;
    }
  }
  return false;
}

// Two commands that start a service at once use one, and after `service stop` none runs: no
// second service waits for the lock to take over once the stop has ended the first.
TEST(ServiceFiles, TwoStartsAtOnceLeaveNoServiceAfterTheStop) {
  Cli cli;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Outcome started[2];
    {
      std::thread other([&] { started[1] = cli.run({"service", "start"}); });
      started[0] = cli.run({"service", "start"});
      other.join();
    }
    EXPECT_EQ(started[0].code, 0) << started[0].err;
    EXPECT_EQ(started[1].code, 0) << started[1].err;
    EXPECT_EQ(started[0].out, started[1].out) << "two services run";
    const Outcome stop = cli.run({"service", "stop"});
    EXPECT_EQ(stop.out, "service stopped\n") << stop.err;
    const fs::path lock = fs::canonical(cli.data_dir() / "state") / "service.lock";
    EXPECT_TRUE(poll_until([&] { return !open_anywhere(lock); }, std::chrono::seconds(10)))
        << "a service waits to take over";
    EXPECT_FALSE(lock_held(cli.data_dir()));
  }
}

// On NFS a folder another client removed answers ESTALE rather than a link count of 0, at its
// fstat or (its attributes still cached) only inside it: the service takes its data directory
// for deleted all the same, and makes it again.
TEST(ServiceFiles, DataDirectoryThatAnswersEstaleIsMadeAgain) {
  for (const char* how : {"", "cached"}) {
    SCOPED_TRACE(*how == '\0' ? "fstat answers ESTALE" : "attributes cached");
    Cli cli(preloading(ZUB_STALE_FOLDERS_PATH, {std::string("ZUB_STALE_FOLDERS=") + how}));
    ASSERT_EQ(cli.run({"service", "start"}).code, 0);
    remove_tree(cli.data_dir());
    EXPECT_TRUE(poll_until([&] { return lock_held(cli.data_dir()); }, std::chrono::seconds(10)))
        << "the data directory was not made again";
    const Outcome stop = cli.run({"service", "stop"});
    EXPECT_EQ(stop.code, 0) << stop.err;
  }
}

}  // namespace
}  // namespace zub::process_test
