// Prepared folders and their listings.
#include "support/foreign_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>  // chown, geteuid

#include <cerrno>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

namespace zub::test {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const char* step, const fs::path& path) {
  throw std::system_error(errno, std::system_category(), std::string(step) + " " + path.string());
}

void list_entry(const fs::path& root, const fs::path& path, std::ostringstream& out) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) fail("lstat", path);
  const fs::path relative = path == root ? fs::path(".") : path.lexically_relative(root);
  const char type = S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : S_ISREG(st.st_mode) ? 'f' : '?';
  out << relative.string() << ' ' << type << " uid " << st.st_uid << " mode " << std::oct << (st.st_mode & 07777) << std::dec;
  if (S_ISREG(st.st_mode)) {
    std::ifstream in(path, std::ios::binary);
    out << " content " << std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  out << '\n';
  if (!S_ISDIR(st.st_mode)) return;
  std::set<fs::path> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(path)) names.insert(entry.path());
  for (const fs::path& name : names) list_entry(root, name, out);
}

}  // namespace

void make_folder(const fs::path& path, unsigned mode, std::optional<uint32_t> owner) {
  if (::mkdir(path.c_str(), 0700) != 0) fail("mkdir", path);
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) fail("chmod", path);
  if (owner && ::chown(path.c_str(), static_cast<uid_t>(*owner), static_cast<gid_t>(*owner)) != 0) fail("chown", path);
}

std::string folder_refusal(const fs::path& path, uint32_t owner, unsigned mode) {
  return fmt::format("folder {} is owned by uid {} with mode {:04o}; only a folder owned by uid {} and not writable by "
                     "group or others is used: change its owner or mode, or choose another folder",
                     path.string(), owner, mode, ::geteuid());
}

std::string tree_listing(const fs::path& root) {
  std::ostringstream out;
  list_entry(root, root, out);
  return out.str();
}

}  // namespace zub::test
