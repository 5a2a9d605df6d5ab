// Bounded, non-following, non-blocking reads of state files.
#include "platform/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/held_folder.hpp"

namespace zub::platform {

namespace {

// Closes the descriptor however the read ends.
class OpenFile {
 public:
  explicit OpenFile(int fd) noexcept : fd_(fd) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const noexcept { return fd_; }

 private:
  int fd_;
};

// O_NONBLOCK keeps the open of a FIFO from waiting for a writer; fstat then refuses it.
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

std::optional<std::string> read_whole(const OpenFile& file) noexcept {
  if (file.fd() < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
      static_cast<size_t>(info.st_size) > kMaxStateFileBytes) {
    return std::nullopt;
  }
  try {
    // One byte more than the bound shows a file that grew since the fstat.
    std::string content(kMaxStateFileBytes + 1, '\0');
    size_t got = 0;
    while (got < content.size()) {
      const ssize_t n = ::read(file.fd(), content.data() + got, content.size() - got);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      got += static_cast<size_t>(n);
    }
    if (got > kMaxStateFileBytes) return std::nullopt;
    content.resize(got);
    return content;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> read_state_file(const std::filesystem::path& path) noexcept {
  return read_whole(OpenFile(::open(path.c_str(), kReadFlags)));
}

std::optional<std::string> read_state_file(const HeldFolder& folder, const std::string& name) noexcept {
  return read_whole(OpenFile(folder.open_file(name, kReadFlags)));
}

}  // namespace zub::platform
