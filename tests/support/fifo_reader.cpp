// A FIFO's reading end, read by poll and read until the writer has come and gone.
#include "support/fifo_reader.hpp"

#include <fcntl.h>     // open
#include <poll.h>      // poll
#include <sys/stat.h>  // mkfifo
#include <unistd.h>    // read, close

#include <cerrno>

#include <gtest/gtest.h>

namespace zub::test {

namespace {

// How often the reading thread looks at its stop flag while no writer has come.
constexpr int kStopLookMs = 50;

}  // namespace

FifoReader::FifoReader(const std::filesystem::path& path, Reads reads) {
  if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) ADD_FAILURE() << "mkfifo " << path << ": " << errno;
  // Non-blocking, so the open does not wait for a writer; poll then waits for its bytes.
  fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    ADD_FAILURE() << "open " << path << ": " << errno;
    return;
  }
  if (reads == Reads::Everything) thread_ = std::thread([this] { read_until_writer_closes(); });
}

FifoReader::~FifoReader() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string FifoReader::wait_for_all() {
  if (thread_.joinable()) thread_.join();
  return received_;
}

std::string FifoReader::stop() {
  stop_ = true;
  return wait_for_all();
}

void FifoReader::read_until_writer_closes() {
  char block[64 * 1024];
  while (!stop_) {
    // A FIFO shows no hang-up before its first writer has come, so until then poll only waits.
    pollfd entry{fd_, POLLIN, 0};
    const int ready = ::poll(&entry, 1, kStopLookMs);
    if (ready <= 0) continue;
    const ssize_t got = ::read(fd_, block, sizeof block);
    if (got > 0) {
      received_.append(block, static_cast<size_t>(got));
    } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
      return;  // the writer closed
    }
  }
}

}  // namespace zub::test
