// Prepared folders, their listings, and a body run where folder modes bind.
#include "support/foreign_folder.hpp"

#include <fcntl.h>  // O_CLOEXEC
#include <grp.h>    // setgroups
#include <sys/stat.h>
#include <sys/wait.h>  // waitpid
#include <unistd.h>    // chown, fork, geteuid, pipe2, setgid, setuid

#include <cerrno>
#include <cstring>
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

std::string run_bound_by_modes(const std::function<std::string()>& body, uint32_t uid) {
  if (::geteuid() != 0) return body();
  int result[2];
  if (::pipe2(result, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(result[0]);
    std::string text;
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
      text = std::string("drop to the other user: ") + std::strerror(errno);
    } else {
      try {
        text = body();
      } catch (const std::exception& error) {
        text = std::string("body threw: ") + error.what();
      }
    }
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(result[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // No exit handlers: they belong to the parent's test run.
    ::_exit(0);
  }
  ::close(result[1]);
  if (child < 0) {
    ::close(result[0]);
    return std::string("fork: ") + std::strerror(errno);
  }
  std::string text;
  char block[4096];
  for (;;) {
    const ssize_t n = ::read(result[0], block, sizeof block);
    if (n > 0) {
      text.append(block, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(result[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += "\nthe child did not finish";
  return text;
}

}  // namespace zub::test
