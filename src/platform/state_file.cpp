// Bounded, non-following, non-blocking reads of state files.
#include "platform/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/held_folder.hpp"
#include "platform/unique_fd.hpp"

namespace zub::platform {

namespace {

// O_NONBLOCK keeps the open of a FIFO from waiting for a writer; fstat then refuses it.
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

std::optional<std::string> read_whole(const UniqueFd& file) noexcept {
  if (!file) return std::nullopt;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
      static_cast<size_t>(info.st_size) > kMaxStateFileBytes) {
    return std::nullopt;
  }
  try {
    // One byte more than the bound shows a file that grew since the fstat.
    std::string content(kMaxStateFileBytes + 1, '\0');
    size_t got = 0;
    while (got < content.size()) {
      const ssize_t n = ::read(file.get(), content.data() + got, content.size() - got);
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
  return read_whole(UniqueFd(::open(path.c_str(), kReadFlags)));
}

std::optional<std::string> read_state_file(const HeldFolder& folder, const std::string& name) noexcept {
  return read_whole(folder.open_file(name, kReadFlags));
}

std::optional<std::string> read_state_file(const UniqueFd& file) noexcept { return read_whole(file); }

}  // namespace zub::platform
