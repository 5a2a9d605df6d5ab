// Data directory resolution, layout creation and state files.
#include "platform/data_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>  // geteuid

#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "support/expect_core_error.hpp"
#include "support/files.hpp"
#include "support/foreign_folder.hpp"
#include "support/foreign_listener.hpp"
#include "support/temp_dir.hpp"

namespace zub::platform {
namespace {

namespace fs = std::filesystem;
using base::ErrorKind;

// Builds a lookup over a fixed map: a name not in it gives nullopt, while a name mapped to ""
// gives an empty string, a case the rows below treat apart.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Only the permission bits: the mask drops the file type and the setuid, setgid and sticky bits.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// The rows give the order: ZUB_DATA_DIR, LOCALAPPDATA, APPDATA, an absolute XDG_DATA_HOME, then
// HOME with .local/share. Only ZUB_DATA_DIR is used without the ZUB folder. An empty ZUB_DATA_DIR
// is passed over, but an empty LOCALAPPDATA is used and gives the relative path ZUB/zubra.
TEST(DataDirTest, ResolvesFirstUsableBase) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> env;
    const char* expected;
  };
  const Row rows[] = {
      {"ZUB_DATA_DIR taken unchanged", {{"ZUB_DATA_DIR", "/x/y"}, {"HOME", "/home/u"}}, "/x/y/zubra"},
      {"relative ZUB_DATA_DIR kept relative", {{"ZUB_DATA_DIR", "rel"}}, "rel/zubra"},
      {"empty ZUB_DATA_DIR skipped", {{"ZUB_DATA_DIR", ""}, {"LOCALAPPDATA", "/l"}}, "/l/ZUB/zubra"},
      {"empty LOCALAPPDATA gives relative base", {{"LOCALAPPDATA", ""}, {"APPDATA", "/a"}}, "ZUB/zubra"},
      {"APPDATA", {{"APPDATA", "/a"}, {"HOME", "/home/u"}}, "/a/ZUB/zubra"},
      {"XDG_DATA_HOME absolute", {{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/xdg/ZUB/zubra"},
      {"XDG_DATA_HOME relative skipped", {{"XDG_DATA_HOME", "xdg"}, {"HOME", "/home/u"}},
       "/home/u/.local/share/ZUB/zubra"},
      {"HOME", {{"HOME", "/home/u"}}, "/home/u/.local/share/ZUB/zubra"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(resolve_data_dir(env_of(row.env)), fs::path(row.expected));
  }
}

TEST(DataDirTest, NoUsableBaseIsConfigError) {
  // No variable at all, empty ZUB_DATA_DIR and HOME, and a relative XDG_DATA_HOME alone each leave
  // nothing usable.
  for (const auto& env : {std::map<std::string, std::string>{}, {{"ZUB_DATA_DIR", ""}, {"HOME", ""}},
                          {{"XDG_DATA_HOME", "relative"}}}) {
    EXPECT_CORE_ERROR(resolve_data_dir(env_of(env)), ErrorKind::Config,
                      "cannot determine a data directory; set ZUB_DATA_DIR");
  }
}

TEST(DataDirTest, StatePathsOnlyJoinNames) {
  const fs::path dir = "/d/zubra";
  EXPECT_EQ(token_path(dir), fs::path("/d/zubra/state/token"));
  EXPECT_EQ(port_path(dir), fs::path("/d/zubra/state/service.port"));
  EXPECT_EQ(pid_path(dir), fs::path("/d/zubra/state/service.pid"));
  EXPECT_EQ(lock_path(dir), fs::path("/d/zubra/state/service.lock"));
  EXPECT_EQ(log_path(dir), fs::path("/d/zubra/logs/service.log"));
  // Building the paths touches no file system.
  EXPECT_FALSE(fs::exists(dir));
}

TEST(DataDirTest, EnsureLayoutCreatesPrivateFoldersAndIsRepeatable) {
  test::TempDir tmp;
  // The second field is false here; with it true, as in ignoring below, cache_dir returns the
  // folder under the data directory despite ZUBRA_CACHE_DIR.
  const EngineOptions options{tmp.path() / "base" / "zubra", false};
  ensure_layout(options, env_of({}));
  // The empty name is the data directory itself; it and each subfolder end up 0700, with the
  // missing base folder made as well.
  for (const char* sub : {"", "state", "cache", "logs"}) {
    const fs::path folder = options.data_dir / sub;
    SCOPED_TRACE(folder.string());
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(mode_of(folder), 0700u);
  }
  ensure_layout(options, env_of({}));  // a second run changes nothing
  EXPECT_TRUE(fs::is_directory(options.data_dir / "state"));
}

TEST(DataDirTest, CacheDirFromEnvironmentReplacesDataDirCache) {
  test::TempDir tmp;
  const EngineOptions options{tmp.path() / "zubra", false};
  const fs::path elsewhere = tmp.path() / "other" / "cache-here";
  // The named cache folder is made along with its missing parent, other, and the data directory
  // then gets no cache folder of its own.
  ensure_layout(options, env_of({{"ZUBRA_CACHE_DIR", elsewhere.string()}}));
  EXPECT_TRUE(fs::is_directory(elsewhere));
  EXPECT_FALSE(fs::exists(options.data_dir / "cache"));

  const EngineOptions ignoring{tmp.path() / "zubra", true};
  EXPECT_EQ(cache_dir(ignoring, env_of({{"ZUBRA_CACHE_DIR", "/x"}})), ignoring.data_dir / "cache");
  // An empty value names no folder and creates nothing.
  EXPECT_EQ(cache_dir(options, env_of({{"ZUBRA_CACHE_DIR", ""}})), fs::path());
  // With the empty value, the layout still completes without throwing.
  ensure_layout(options, env_of({{"ZUBRA_CACHE_DIR", ""}}));
}

TEST(DataDirTest, FileInPlaceOfFolderStopsLayout) {
  test::TempDir tmp;
  const EngineOptions options{tmp.path() / "zubra", false};
  fs::create_directories(options.data_dir);
  std::ofstream(options.data_dir / "state") << "not a folder";
  const std::string expected =
      "create " + (options.data_dir / "state").string() + ": " + std::make_error_code(std::errc::file_exists).message();
  // A file named state gives a Config error: the path, then the system's file-exists message.
  EXPECT_CORE_ERROR(ensure_layout(options, env_of({})), ErrorKind::Config, expected);
  // cache and logs are not made, so the layout stops at the first folder that fails.
  EXPECT_FALSE(fs::exists(options.data_dir / "cache"));
  EXPECT_FALSE(fs::exists(options.data_dir / "logs"));
}

// An existing data directory is used only when no group or other user may write it; a refused
// one is left as it was, by the check that creates nothing and by the layout alike.
TEST(DataDirTest, ExistingDataDirectoryIsUsedOnlyWhenClosedToWritesOfOthers) {
  struct Row {
    const char* name;
    unsigned mode;
    bool used;
  };
  const Row rows[] = {
      {"private", 0700, true},           {"readable by all", 0755, true},  {"writable by group", 0770, false},
      {"writable by others", 0703, false}, {"shared like /tmp", 01777, false},
  };
  const uint32_t self = ::geteuid();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir tmp;
    const EngineOptions options{tmp.path() / "zubra", false};
    test::make_folder(options.data_dir, row.mode);
    test::write_file(options.data_dir / "config.json", "{}");
    if (row.used) {
      // For an accepted folder the check passes, and the layout then adds state as 0700.
      check_layout(options, env_of({}));
      ensure_layout(options, env_of({}));
      EXPECT_TRUE(fs::is_directory(options.data_dir / "state"));
      EXPECT_EQ(mode_of(options.data_dir / "state"), 0700u);
      continue;
    }
    const std::string before = test::tree_listing(tmp.path());
    // The expected message is built from the folder, its owner and its mode; here the owner is the
    // current user.
    const std::string refusal = test::folder_refusal(options.data_dir, self, row.mode);
    EXPECT_CORE_ERROR(check_layout(options, env_of({})), ErrorKind::Config, refusal);
    EXPECT_CORE_ERROR(ensure_layout(options, env_of({})), ErrorKind::Config, refusal);
    EXPECT_EQ(test::tree_listing(tmp.path()), before);
  }
}

// Another user's data directory is refused to root as to anyone, whether it is reached
// directly or through a symlink; a symlink to the user's own folder is fine.
TEST(DataDirTest, ExistingDataDirectoryOfAnotherUserIsRefusedEvenToRoot) {
  if (const auto why = test::why_no_other_user()) GTEST_SKIP() << *why;
  struct Row {
    const char* name;
    unsigned mode;
    std::optional<uint32_t> owner;  // none: the user's own
    bool through_symlink;
  };
  constexpr uint32_t kOther = test::ForeignListener::kNobody;
  const Row rows[] = {
      {"another user's private folder", 0700, kOther, false},
      {"another user's folder open to all", 0777, kOther, false},
      {"a symlink to another user's folder", 0700, kOther, true},
      {"a symlink to the user's own folder", 0700, std::nullopt, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir tmp;
    const EngineOptions options{tmp.path() / "zubra", false};
    // For symlink rows the real folder is elsewhere, and the data directory path is a link to it.
    const fs::path folder = row.through_symlink ? tmp.path() / "elsewhere" : options.data_dir;
    test::make_folder(folder, row.mode, row.owner);
    if (row.through_symlink) fs::create_directory_symlink(folder, options.data_dir);
    // The user's own folder, reached through a link, is accepted, and state is made inside the
    // target.
    if (!row.owner) {
      ensure_layout(options, env_of({}));
      EXPECT_TRUE(fs::is_directory(folder / "state"));
      continue;
    }
    const std::string before = test::tree_listing(tmp.path());
    // The refusal names the data directory path, even through a link, along with the target's
    // owner and mode.
    const std::string refusal = test::folder_refusal(options.data_dir, *row.owner, row.mode);
    EXPECT_CORE_ERROR(check_layout(options, env_of({})), ErrorKind::Config, refusal);
    EXPECT_CORE_ERROR(ensure_layout(options, env_of({})), ErrorKind::Config, refusal);
    EXPECT_EQ(test::tree_listing(tmp.path()), before);
  }
}

// Each folder of the layout counts, the cache folder ZUBRA_CACHE_DIR names and the exports
// folder in either cache included; all are judged before a missing one is made. A data
// directory that is not there passes the check, which makes nothing.
TEST(DataDirTest, AnyLayoutFolderOpenToOthersRefusesTheLayoutBeforeAFolderIsMade) {
  // The own folders are made 0700 first so the open folder has its parent; the open folder is the
  // only one refused.
  struct Row {
    const char* name;
    std::vector<const char*> own;  // made first, under the temporary folder
    const char* open;              // made 0777
    bool cache_elsewhere;
  };
  const Row rows[] = {
      {"state", {"zubra"}, "zubra/state", false},
      {"cache", {"zubra"}, "zubra/cache", false},
      {"logs", {"zubra"}, "zubra/logs", false},
      {"exports", {"zubra", "zubra/cache"}, "zubra/cache/exports", false},
      {"the cache folder ZUBRA_CACHE_DIR names", {}, "elsewhere", true},
      {"exports in the cache folder ZUBRA_CACHE_DIR names", {"elsewhere"}, "elsewhere/exports", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir tmp;
    const EngineOptions options{tmp.path() / "zubra", false};
    std::map<std::string, std::string> vars;
    // These rows point ZUBRA_CACHE_DIR at elsewhere; where no own folders are listed, the data
    // directory itself does not exist.
    if (row.cache_elsewhere) vars["ZUBRA_CACHE_DIR"] = (tmp.path() / "elsewhere").string();
    for (const char* own : row.own) test::make_folder(tmp.path() / own, 0700);
    test::make_folder(tmp.path() / row.open, 0777);
    const std::string before = test::tree_listing(tmp.path());
    // The refusal names the open folder, owned by the current user, with mode 0777.
    const std::string refusal = test::folder_refusal(tmp.path() / row.open, ::geteuid(), 0777);
    EXPECT_CORE_ERROR(check_layout(options, env_of(vars)), ErrorKind::Config, refusal);
    EXPECT_CORE_ERROR(ensure_layout(options, env_of(vars)), ErrorKind::Config, refusal);
    EXPECT_EQ(test::tree_listing(tmp.path()), before);
  }

  test::TempDir tmp;
  // Two levels are missing here, and not even base is made.
  check_layout(EngineOptions{tmp.path() / "base" / "zubra", false}, env_of({}));
  EXPECT_FALSE(fs::exists(tmp.path() / "base"));
}

// write_state_file adds a line feed after the value and makes the file 0600; a second write
// replaces the whole content, leaving the file as the only entry in the folder.
TEST(DataDirTest, StateFileHoldsValueAndLineFeed) {
  test::TempDir tmp;
  const fs::path file = tmp.path() / "service.port";
  write_state_file(file, "9231");
  std::ifstream in(file, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "9231\n");
  EXPECT_EQ(mode_of(file), 0600u);
  write_state_file(file, "1");  // replaces whole
  std::ifstream again(file, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), "1\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);  // no temp left
}

}  // namespace
}  // namespace zub::platform
