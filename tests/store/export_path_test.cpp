// The path to an export's output: symlinks another user planted as folders on it, the
// exporter's own links and links in folders only the exporter may write, and names that lead to
// the exporting process's own descriptors.
#include <fcntl.h>        // open
#include <sys/syscall.h>  // SYS_gettid
#include <unistd.h>       // geteuid, getpid, lchown, symlink, syscall

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/cache_test_support.hpp"
#include "store/export.hpp"
#include "store/segment_cache.hpp"
#include "support/expect_core_error.hpp"
#include "support/files.hpp"
#include "support/foreign_folder.hpp"
#include "support/temp_dir.hpp"
#include "traffic/traffic_generator.hpp"

namespace zub::store {
namespace {

namespace fs = std::filesystem;
using base::ErrorKind;

constexpr uint32_t kPlanter = 65534;

class ExportPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_ = open_cache(temp_.path() / "cache", config::CacheConfig{});
    traffic::TrafficOptions options;
    options.seed = 23;
    traffic::TrafficGenerator generator(options);
    traffic::Bytes chunk;
    generator.next_chunk(chunk, 64 * 1024);
    handle_batch(*cache_, chunk);
  }

  nlohmann::json run(const fs::path& dest) {
    ExportRequest request;
    request.format = "jsonl";
    request.dest = dest.string();
    return export_cache(*cache_, config::CaptureConfig{}, request, parse_export_format("jsonl"), context_);
  }

  zub::test::TempDir temp_;
  std::shared_ptr<Cache> cache_;
  ExportContext context_;
};

std::string planting_failure(const char* step, const fs::path& path) {
  return fmt::format("{} {}: {}\n", step, path.string(), std::strerror(errno));
}

std::string plant_link(const fs::path& target, const fs::path& link) {
  return ::symlink(target.c_str(), link.c_str()) == 0 ? std::string() : planting_failure("symlink", link);
}

// Symlinks another user made as folders of a path (to the exporter's private folder, to their
// own folder, inside a folder of theirs in the shared one), met directly, deeper, before a "..",
// or through the exporter's own links: refused, naming the planted link, and nothing behind
// any of them is written, made or changed.
TEST_F(ExportPathTest, LinksAnotherUserPlantedOnThePathAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's links needs root";
  // Passable to the other user, who meets the shared folders inside.
  fs::permissions(temp_.path(), fs::perms(0711));
  const fs::path mine = temp_.path() / "mine";
  zub::test::make_folder(mine, 0700);
  const fs::path theirs = temp_.path() / "theirs";
  zub::test::make_folder(theirs, 0755, kPlanter);
  const fs::path sticky = temp_.path() / "sticky";
  zub::test::make_folder(sticky, 01777);
  const fs::path open = temp_.path() / "open";
  zub::test::make_folder(open, 0777);
  const std::string planted = zub::test::run_bound_by_modes([&] {
    std::string failed = plant_link(mine, sticky / "exports") + plant_link(theirs, sticky / "to-theirs") +
                         plant_link(mine, open / "exports");
    if (::mkdir((sticky / "their-folder").c_str(), 0755) != 0) failed += planting_failure("mkdir", sticky / "their-folder");
    return failed + plant_link(mine, sticky / "their-folder" / "link");
  }, kPlanter);
  ASSERT_EQ(planted, "");
  // The exporter's own links, whose targets run through the planted one.
  fs::create_symlink(sticky / "exports" / "notes.jsonl", sticky / "own-via-planted");
  fs::create_symlink("../sticky/exports/notes.jsonl", mine / "relative-via-planted");

  struct Row {
    const char* name;
    fs::path dest;
    fs::path component;  // the planted link the refusal names
  };
  const std::vector<Row> rows = {
      {"a link to the exporter's folder", sticky / "exports" / "notes.jsonl", sticky / "exports"},
      {"a link to the other user's own folder", sticky / "to-theirs" / "new.jsonl", sticky / "to-theirs"},
      {"a link in a folder the other user made there", sticky / "their-folder" / "link" / "notes.jsonl",
       sticky / "their-folder" / "link"},
      {"a link in a folder open to all, not sticky", open / "exports" / "notes.jsonl", open / "exports"},
      {"folders to make past the link", sticky / "exports" / "sub" / "deeper.jsonl", sticky / "exports"},
      {"a \"..\" past the link", sticky / "exports" / ".." / "mine" / "notes.jsonl", sticky / "exports"},
      {"the exporter's own link through it", sticky / "own-via-planted", sticky / "exports"},
      {"the exporter's own relative link through it", mine / "relative-via-planted", sticky / "exports"},
  };
  const std::vector<fs::path> behind = {mine, theirs, sticky, open};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    zub::test::write_file(mine / "notes.jsonl", "private\n");
    std::vector<std::string> before;
    for (const fs::path& folder : behind) before.push_back(zub::test::tree_listing(folder));
    EXPECT_CORE_ERROR(run(row.dest), ErrorKind::Io,
                      fmt::format("cannot write {}: {} belongs to uid 65534; choose another name", row.dest.string(),
                                  row.component.string()));
    for (size_t i = 0; i < behind.size(); ++i) {
      // Compared whole, reported short: a listing holds the files' contents.
      EXPECT_TRUE(zub::test::tree_listing(behind[i]) == before[i]) << behind[i].string() << " changed";
    }
  }
}

// Links no other user could have put where they are, followed as folders: the exporter's own in
// a shared folder, chains of them, another user's link in a folder only the exporter may write,
// and a ".." after a link, which leads out of the folder the link leads to.
TEST_F(ExportPathTest, LinksNoOtherUserCouldHavePutThereAreFollowed) {
  const fs::path mine = temp_.path() / "mine";
  zub::test::make_folder(mine, 0700);
  const fs::path sticky = temp_.path() / "sticky";
  zub::test::make_folder(sticky, 01777);
  const fs::path closed = temp_.path() / "closed";
  zub::test::make_folder(closed, 0755);
  fs::create_symlink(mine, sticky / "own-link");
  fs::create_symlink(sticky / "own-link", mine / "chain");
  fs::create_symlink("../mine", closed / "up");
  fs::create_symlink(mine, closed / "given-away");
  if (::geteuid() == 0) {
    ASSERT_EQ(::lchown((closed / "given-away").c_str(), kPlanter, kPlanter), 0);
  }
  fs::create_symlink(sticky / "own-link" / "in-link.jsonl", sticky / "own-file-link");
  const fs::path reference = temp_.path() / "reference.jsonl";
  run(reference);
  const std::vector<uint8_t> expected = test::read_bytes(reference);
  ASSERT_FALSE(expected.empty());

  struct Row {
    const char* name;
    fs::path dest;
    fs::path written;  // the file that receives the export
  };
  const std::vector<Row> rows = {
      {"the exporter's own link in a shared folder", sticky / "own-link" / "own.jsonl", mine / "own.jsonl"},
      {"a chain of the exporter's links", mine / "chain" / "chain.jsonl", mine / "chain.jsonl"},
      {"a relative link in a closed folder", closed / "up" / "up.jsonl", mine / "up.jsonl"},
      {"another user's link in a folder only the exporter may write", closed / "given-away" / "given.jsonl",
       mine / "given.jsonl"},
      {"folders to make past the exporter's link", sticky / "own-link" / "a" / "b" / "made.jsonl",
       mine / "a" / "b" / "made.jsonl"},
      {"a \"..\" after the exporter's link", sticky / "own-link" / ".." / "mine" / "dots.jsonl", mine / "dots.jsonl"},
      {"the exporter's file link whose target's folder is its link", sticky / "own-file-link", mine / "in-link.jsonl"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run(row.dest)["path"], row.dest.string());
    EXPECT_TRUE(test::read_bytes(row.written) == expected) << row.written.string() << " holds another export";
    EXPECT_EQ(test::mode_of(row.written), 0600u);
  }
}

pid_t thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Every spelling of a descriptor of the exporting process, which for the service is its own and
// not the command's: refused before a byte is written, whether that descriptor is open or not.
TEST_F(ExportPathTest, TheExportersOwnDescriptorsAreRefused) {
  const fs::path held_path = temp_.path() / "held";
  const int held = ::open(held_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0) << std::strerror(errno);
  // Another thread of the process, for its own name under /proc.
  std::promise<pid_t> other_tid;
  std::promise<void> done;
  std::thread other_thread([&, finished = done.get_future()] {
    other_tid.set_value(thread_id());
    finished.wait();
  });
  const pid_t other = other_tid.get_future().get();
  const fs::path mine = temp_.path() / "mine";
  zub::test::make_folder(mine, 0700);
  fs::create_symlink(fmt::format("/proc/self/fd/{}", held), mine / "to-held");
  fs::create_symlink("/proc/self/fd", mine / "to-fds");

  const std::vector<std::string> dests = {
      fmt::format("/dev/fd/{}", held),
      fmt::format("/proc/self/fd/{}", held),
      fmt::format("/proc/thread-self/fd/{}", held),
      fmt::format("/proc/{}/fd/{}", ::getpid(), held),
      fmt::format("/proc/{}/task/{}/fd/{}", ::getpid(), other, held),
      fmt::format("/proc/{}/fd/{}", other, held),
      fmt::format("/proc/self/fd/../fd/{}", held),
      "/proc/self/fd/999999",
      (mine / "to-held").string(),
      (mine / "to-fds" / std::to_string(held)).string(),
  };
  for (const std::string& dest : dests) {
    SCOPED_TRACE(dest);
    ASSERT_EQ(::ftruncate(held, 0), 0);
    EXPECT_CORE_ERROR(run(dest), ErrorKind::Io,
                      "cannot write " + dest + ": it names the service's own output, not this command's; give a file");
    EXPECT_EQ(fs::file_size(held_path), 0u);
  }
  done.set_value();
  other_thread.join();
  ::close(held);
}

}  // namespace
}  // namespace zub::store
