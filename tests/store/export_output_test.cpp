// The export's output file: names another user planted in a folder others may write, the
// exporter's own names there, and disks that fill or turn read-only under the export.
#include "store/export_file.hpp"

#include <fcntl.h>     // open
#include <sys/stat.h>  // mkfifo, chmod
#include <unistd.h>    // geteuid, symlink, chown

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/cache_test_support.hpp"
#include "store/cache_writer.hpp"
#include "store/export.hpp"
#include "store/segment_cache.hpp"
#include "support/expect_core_error.hpp"
#include "support/loop_mount.hpp"
#include "support/fifo_reader.hpp"
#include "support/files.hpp"
#include "support/foreign_folder.hpp"
#include "support/temp_dir.hpp"
#include "traffic/traffic_generator.hpp"

namespace zub::store {
namespace {

namespace fs = std::filesystem;
using base::ErrorKind;
using test::kMiB;

constexpr uint32_t kOtherUser = 65534;

std::string output_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ExportOutputTest : public ::testing::Test {
 protected:
  void SetUp() override { cache_ = open_cache(temp_.path() / "cache", config::CacheConfig{}); }

  void fill(uint64_t bytes) {
    traffic::TrafficOptions options;
    options.seed = 11;
    traffic::TrafficGenerator generator(options);
    for (uint64_t filled = 0; filled < bytes;) {
      traffic::Bytes chunk;
      generator.next_chunk(chunk, 256 * 1024);
      handle_batch(*cache_, chunk);
      filled += chunk.size();
    }
  }

  nlohmann::json run(const char* format, const fs::path& dest) {
    ExportRequest request;
    request.format = format;
    request.include_events = true;
    request.dest = dest.string();
    return export_cache(*cache_, config::CaptureConfig{}, request, parse_export_format(format), context_);
  }

  std::string export_text(const char* format) {
    const fs::path reference = temp_.path() / (std::string("reference.") + format);
    run(format, reference);
    return output_text(reference);
  }

  zub::test::TempDir temp_;
  std::shared_ptr<Cache> cache_;
  ExportContext context_;
};

std::string planting_error(const char* step, const fs::path& path) {
  return std::string(step) + " " + path.string() + ": " + std::strerror(errno) + "\n";
}

// What the other user leaves in `folder`: a file anyone may write, a FIFO and symlinks to a
// file of the exporter's and to a name beside it. Returns what went wrong, empty when nothing.
std::string plant_names(const fs::path& folder, const fs::path& exporters_file, const fs::path& exporters_new_name) {
  std::string failed;
  const fs::path file = folder / "file";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0 || ::write(fd, "planted\n", 8) != 8 || ::fchmod(fd, 0666) != 0) failed += planting_error("file", file);
  if (fd >= 0) ::close(fd);
  if (::mkfifo((folder / "fifo").c_str(), 0666) != 0 || ::chmod((folder / "fifo").c_str(), 0666) != 0) {
    failed += planting_error("fifo", folder / "fifo");
  }
  if (::symlink(exporters_file.c_str(), (folder / "link-to-yours").c_str()) != 0) {
    failed += planting_error("symlink", folder / "link-to-yours");
  }
  if (::symlink(exporters_new_name.c_str(), (folder / "link-to-nowhere").c_str()) != 0) {
    failed += planting_error("symlink", folder / "link-to-nowhere");
  }
  return failed;
}

// Another user's names in a folder others may write, sticky or not, and the exporter's own links
// that lead to such a name: none gets a byte, and none is changed or made.
TEST_F(ExportOutputTest, NamesAnotherUserPlantedInASharedFolderAreRefusedUntouched) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's names needs root";
  fill(1 * kMiB);
  // Passable to the other user, who meets the folders inside.
  fs::permissions(temp_.path(), fs::perms(0711));
  const fs::path mine = temp_.path() / "mine";
  zub::test::make_folder(mine, 0700);
  zub::test::write_file(mine / "mine.txt", "mine\n");
  struct Folder {
    const char* name;
    unsigned mode;
    std::optional<uint32_t> owner;
  };
  const Folder folders[] = {
      {"sticky, open to all", 01777, std::nullopt},
      {"open to all", 0777, std::nullopt},
      {"another user's own", 0755, kOtherUser},
  };
  std::vector<fs::path> shared;
  for (const Folder& folder : folders) {
    shared.push_back(temp_.path() / fmt::format("shared-{}", shared.size()));
    zub::test::make_folder(shared.back(), folder.mode, folder.owner);
  }
  const std::string planted = zub::test::run_bound_by_modes([&] {
    std::string failed;
    for (const fs::path& folder : shared) failed += plant_names(folder, mine / "mine.txt", mine / "new.txt");
    return failed;
  }, kOtherUser);
  ASSERT_EQ(planted, "");

  for (size_t i = 0; i < shared.size(); ++i) {
    // The exporter's own links: one beside the planted file, one in its own folder.
    fs::create_symlink("file", shared[i] / "your-link-to-theirs");
    fs::create_symlink(shared[i] / "file", mine / fmt::format("link-to-theirs-{}", i));
  }
  std::vector<std::string> before;
  for (const fs::path& folder : shared) before.push_back(zub::test::tree_listing(folder));
  const std::string mine_before = zub::test::tree_listing(mine);

  for (const char* format : {"jsonl", "raw"}) {
    for (size_t i = 0; i < shared.size(); ++i) {
      const std::vector<fs::path> dests = {shared[i] / "file", shared[i] / "fifo", shared[i] / "link-to-yours",
                                           shared[i] / "link-to-nowhere", shared[i] / "your-link-to-theirs",
                                           mine / fmt::format("link-to-theirs-{}", i)};
      for (const fs::path& dest : dests) {
        SCOPED_TRACE(fmt::format("{} {}: {}", format, folders[i].name, dest.string()));
        // The other user's reader, attached before the export starts.
        zub::test::FifoReader reader(shared[i] / "fifo", zub::test::FifoReader::Reads::Everything);
        EXPECT_CORE_ERROR(run(format, dest), ErrorKind::Io,
                          "cannot write " + dest.string() + ": it belongs to uid 65534; choose another name");
        EXPECT_EQ(reader.stop(), "") << "the reader received bytes";
      }
      EXPECT_EQ(zub::test::tree_listing(shared[i]), before[i]);
    }
  }
  EXPECT_EQ(zub::test::tree_listing(mine), mine_before);
}

// The exporter's own names in a sticky folder work as anywhere: its files are written and keep
// their mode, its links lead where they point, chains of them too, its FIFO's reader gets the
// export, and a new name is made 0600. In the exporter's own folder a file of another user's is written as before:
// nobody else could have put it there.
TEST_F(ExportOutputTest, TheExportersOwnNamesInASharedFolderAreWritten) {
  fill(1 * kMiB);
  const std::string expected = export_text("jsonl");
  const fs::path sticky = temp_.path() / "sticky";
  zub::test::make_folder(sticky, 01777);
  const fs::path mine = temp_.path() / "mine";
  zub::test::make_folder(mine, 0700);
  zub::test::write_file(sticky / "own-file", "old\n");
  fs::permissions(sticky / "own-file", fs::perms(0644));
  zub::test::write_file(mine / "target.jsonl", "old\n");
  fs::create_symlink(mine / "target.jsonl", sticky / "own-link");
  fs::create_symlink(mine / "made.jsonl", sticky / "own-link-to-nowhere");
  fs::create_symlink("own-link", sticky / "own-chain");
  fs::create_symlink(sticky / "own-chain", mine / "chain-start");
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    zub::test::write_file(mine / "given-away", "old\n");
    ASSERT_EQ(::chown((mine / "given-away").c_str(), kOtherUser, kOtherUser), 0);
  }
  struct Row {
    const char* name;
    fs::path dest;
    fs::path written;  // the file that receives the export
    unsigned mode;
  };
  std::vector<Row> rows = {
      {"own file", sticky / "own-file", sticky / "own-file", 0644},
      {"own link", sticky / "own-link", mine / "target.jsonl", 0644},
      {"own link to a new name", sticky / "own-link-to-nowhere", mine / "made.jsonl", 0600},
      {"chain of own links", mine / "chain-start", mine / "target.jsonl", 0644},
      {"new name", sticky / "new.jsonl", sticky / "new.jsonl", 0600},
  };
  if (as_root) rows.push_back({"another user's file in the exporter's folder", mine / "given-away", mine / "given-away", 0644});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    zub::test::write_file(mine / "target.jsonl", "old\n");
    EXPECT_EQ(run("jsonl", row.dest)["path"], row.dest.string());
    EXPECT_EQ(output_text(row.written), expected);
    EXPECT_EQ(test::mode_of(row.written), row.mode);
  }

  {
    SCOPED_TRACE("own FIFO");
    zub::test::FifoReader reader(sticky / "own-fifo", zub::test::FifoReader::Reads::Everything);
    run("jsonl", sticky / "own-fifo");
    EXPECT_TRUE(reader.wait_for_all() == expected);
  }
  fs::create_symlink("own-loop", sticky / "own-loop");
  EXPECT_CORE_ERROR(run("jsonl", sticky / "own-loop"), ErrorKind::Io,
                    "cannot write " + (sticky / "own-loop").string() + ": Too many levels of symbolic links");
}

// A disk that fills under the export, and one that has turned read-only: the error names the
// file being written, with the system's reason.
TEST_F(ExportOutputTest, FullOrReadOnlyDiskIsNamedWithTheFile) {
  std::string why_not;
  zub::test::LoopMountOptions small;
  small.bytes = 8 * 1024 * 1024;
  const std::unique_ptr<zub::test::LoopMount> disk = zub::test::LoopMount::make(why_not, small);
  if (!disk) GTEST_SKIP() << why_not;
  fill(10 * kMiB);
  for (const char* format : {"jsonl", "raw"}) {
    SCOPED_TRACE(format);
    const fs::path dest = disk->path() / (std::string("full.") + format);
    EXPECT_CORE_ERROR(run(format, dest), ErrorKind::Io, "cannot write " + dest.string() + ": No space left on device");
    EXPECT_GT(fs::file_size(dest), 0u) << "the partial file stays";
    fs::remove(dest);
  }
  zub::test::write_file(disk->path() / "existing", "kept\n");
  if (!disk->fail_as_read_only()) GTEST_SKIP() << "this kernel cannot turn ext4 read-only on demand";
  for (const char* name : {"new", "existing"}) {
    SCOPED_TRACE(name);
    const fs::path dest = disk->path() / name;
    EXPECT_CORE_ERROR(run("jsonl", dest), ErrorKind::Io, "cannot write " + dest.string() + ": Read-only file system");
  }
  EXPECT_EQ(output_text(disk->path() / "existing"), "kept\n");
}

// A default export on a cache disk without room for its exports folder (no block, or no inode)
// names the folder it could not make.
TEST_F(ExportOutputTest, DefaultExportOnAFullCacheDiskNamesTheExportsFolder) {
  for (const zub::test::NoRoom& c : zub::test::no_room_cases()) {
    SCOPED_TRACE(c.name);
    std::string why_not;
    const std::unique_ptr<zub::test::LoopMount> disk = zub::test::LoopMount::make(why_not, c.disk);
    if (!disk) GTEST_SKIP() << why_not;
    cache_ = open_cache(disk->path() / "cache", config::CacheConfig{});
    fill(1 * kMiB);
    ASSERT_TRUE(c.take(*disk));
    ExportRequest request;
    request.format = "jsonl";
    EXPECT_CORE_ERROR(export_cache(*cache_, config::CaptureConfig{}, request, ExportFormat::JsonLines, context_),
                      ErrorKind::Io,
                      "cannot create folder " + (disk->path() / "cache" / "exports").string() +
                          ": No space left on device");
    cache_.reset();
  }
}

}  // namespace
}  // namespace zub::store
