// Whole-file writes and private folders.
#include "platform/atomic_file.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/core_error.hpp"
#include "support/expect_core_error.hpp"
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
