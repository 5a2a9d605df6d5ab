// Whole-file writes and private folders.
#include "platform/atomic_file.hpp"

#include <sys/stat.h>
#include <unistd.h>  // chown, geteuid

#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/core_error.hpp"
#include "platform/held_folder.hpp"
#include "support/expect_core_error.hpp"
#include "support/loop_mount.hpp"
#include "support/temp_dir.hpp"

namespace zub::platform {
namespace {

namespace fs = std::filesystem;

TEST(AtomicFileTest, FailedWriteKeepsOldFileAndLeavesNoTemporary) {
  test::TempDir tmp;
  const fs::path file = tmp.path() / "config.json";
  write_file_atomically(file, "old");
  EXPECT_THROW(write_file_atomically(tmp.path() / "missing" / "x", "new"), base::CoreError);
  fs::create_directory(tmp.path() / "dir");
  EXPECT_THROW(write_file_atomically(tmp.path() / "dir", "new"), base::CoreError);  // rename onto a folder
  std::ifstream in(file);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 2);
}

// Whatever step fails, the error names the file that was to be written, with the system's reason.
TEST(AtomicFileTest, FailedWriteNamesTheFile) {
  test::TempDir tmp;
  fs::create_directory(tmp.path() / "dir");
  EXPECT_CORE_ERROR(write_file_atomically(tmp.path() / "missing" / "x", "new"), base::ErrorKind::Io,
                    "cannot write " + (tmp.path() / "missing" / "x").string() + ": No such file or directory");
  EXPECT_CORE_ERROR(write_file_atomically(tmp.path() / "dir", "new"), base::ErrorKind::Io,
                    "cannot write " + (tmp.path() / "dir").string() + ": Is a directory");
  const HeldFolder folder = HeldFolder::open(tmp.path());
  EXPECT_CORE_ERROR(write_file_atomically(folder, "dir", "new"), base::ErrorKind::Io,
                    "cannot write " + (tmp.path() / "dir").string() + ": Is a directory");
  try {
    write_file_atomically(tmp.path() / "dir", "new");
  } catch (const base::CoreError& error) {
    EXPECT_EQ(error.io_code(), std::errc::is_a_directory) << "the kind and code stay as they were";
  }
}

// A full disk, and one without a free inode for the temporary file.
TEST(AtomicFileTest, WriteOntoAFullDiskNamesTheFileAndKeepsTheOldOne) {
  for (const test::NoRoom& c : test::no_room_cases()) {
    SCOPED_TRACE(c.name);
    std::string why_not;
    const std::unique_ptr<test::LoopMount> disk = test::LoopMount::make(why_not, c.disk);
    if (!disk) GTEST_SKIP() << why_not;
    const fs::path file = disk->path() / "config.json";
    write_file_atomically(file, "old");
    ASSERT_TRUE(c.take(*disk));
    const HeldFolder folder = HeldFolder::open(disk->path());
    EXPECT_CORE_ERROR(write_file_atomically(folder, "config.json", std::string(64 * 1024, 'n')), base::ErrorKind::Io,
                      "cannot write " + file.string() + ": No space left on device");
    std::ifstream in(file);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "old");
  }
}

// A write that never reached its rename (the process ended) leaves its temporary file: the next
// write of the same file removes it. Nothing else is touched: other files' temporaries, names
// that only look alike, and what is no regular file of the user's.
TEST(AtomicFileTest, TheNextWriteRemovesTheTemporaryFilesAnEarlierOneLeft) {
  struct Name {
    const char* name;
    bool removed;
  };
  const Name names[] = {
      {"config.json.tmp-0123abcd", true},   {"config.json.tmp-ffffffff", true},
      {"config.json.tmp-0123ABCD", false},  {"config.json.tmp-0123abc", false},
      {"config.json.tmp-0123abcde", false}, {"config.json.tmp-", false},
      {"token.tmp-0123abcd", false},        {"config.jsonx.tmp-0123abcd", false},
      {"xconfig.json.tmp-0123abcd", false},
  };
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "through a held folder" : "by path");
    test::TempDir tmp;
    for (const Name& n : names) std::ofstream(tmp.path() / n.name) << "left";
    fs::create_directory(tmp.path() / "config.json.tmp-00000000");
    fs::create_symlink(tmp.path() / "config.json.tmp-0123abcd", tmp.path() / "config.json.tmp-11111111");
    const bool root = ::geteuid() == 0;
    const fs::path foreign = tmp.path() / "config.json.tmp-22222222";
    std::ofstream(foreign) << "theirs";
    if (root) {
      ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    }

    if (held) {
      write_file_atomically(HeldFolder::open(tmp.path()), "config.json", "new");
    } else {
      write_file_atomically(tmp.path() / "config.json", "new");
    }
    for (const Name& n : names) EXPECT_EQ(fs::exists(tmp.path() / n.name), !n.removed) << n.name;
    EXPECT_TRUE(fs::is_directory(tmp.path() / "config.json.tmp-00000000"));
    EXPECT_TRUE(fs::is_symlink(tmp.path() / "config.json.tmp-11111111"));
    if (root) {
      EXPECT_TRUE(fs::exists(foreign)) << "another user's file was removed";
    }
    std::ifstream in(tmp.path() / "config.json");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "new");
  }
}

TEST(AtomicFileTest, PrivateDirectoriesWithParents) {
  test::TempDir tmp;
  const fs::path deep = tmp.path() / "a" / "b" / "c";
  create_private_directories(deep);
  create_private_directories(deep);
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ofstream(tmp.path() / "file") << "x";
  // A file in the way of the parent is an I/O error, never a filesystem_error.
  EXPECT_CORE_ERROR(create_private_directories(tmp.path() / "file" / "sub"), base::ErrorKind::Io,
                    std::make_error_code(std::errc::file_exists).message());
}

}  // namespace
}  // namespace zub::platform
