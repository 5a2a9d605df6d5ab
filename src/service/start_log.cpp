// The start log's descriptor, and its last line read back through it.
#include "service/start_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>  // fstatvfs
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "platform/data_dir.hpp"

namespace zub::service {

namespace {

constexpr off_t kLineTail = 64 * 1024;  // an error line is shorter
constexpr std::string_view kErrorPrefix = "error: ";

}  // namespace

StartLog StartLog::open(const platform::HeldFolder& logs) {
  StartLog log;
  log.path_ = logs.path_of(platform::kLogFileName);
  log.fd_ = logs.open_file(platform::kLogFileName, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY);
  if (!log.fd_) log.open_error_ = errno;
  struct stat info {};
  if (log.fd_ && ::fstat(log.fd_.get(), &info) == 0) log.start_ = info.st_size;
  return log;
}

std::optional<std::string> StartLog::last_error_line() const {
  if (!fd_) return std::nullopt;
  const off_t end = ::lseek(fd_.get(), 0, SEEK_CUR);
  if (end <= start_) return std::nullopt;  // nothing written through it
  const off_t begin = std::max<off_t>(start_, end - kLineTail);
  std::string text(static_cast<size_t>(end - begin), '\0');
  if (::pread(fd_.get(), text.data(), text.size(), begin) != static_cast<ssize_t>(text.size()) ||
      !text.ends_with('\n')) {
    return std::nullopt;
  }
  text.pop_back();
  const size_t line_feed = text.rfind('\n');
  if (line_feed == std::string::npos && begin != start_) return std::nullopt;  // longer than the tail
  const std::string_view line = std::string_view(text).substr(line_feed == std::string::npos ? 0 : line_feed + 1);
  if (!line.starts_with(kErrorPrefix) || !base::is_valid_utf8(line)) return std::nullopt;
  return std::string(line.substr(kErrorPrefix.size()));
}

std::optional<std::string> StartLog::why_unwritable() const {
  int error = open_error_;
  struct statvfs disk {};
  // Lines that reached it show that the log took what the service wrote.
  if (fd_ && ::lseek(fd_.get(), 0, SEEK_CUR) > start_) return std::nullopt;
  if (fd_ && ::fstatvfs(fd_.get(), &disk) == 0) {
    // f_bfree counts blocks a file system keeps back for its own use (ext4 does) as free.
    if ((disk.f_flag & ST_RDONLY) != 0) {
      error = EROFS;
    } else if (disk.f_bavail == 0) {
      error = ENOSPC;
    }
  }
  if (error == 0) return std::nullopt;
  return fmt::format("cannot write {}: {}", path_.string(), std::error_code(error, std::system_category()).message());
}

}  // namespace zub::service
