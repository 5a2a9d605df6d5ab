// The reading end of a FIFO for tests of exports into one: opened at once, without waiting for a
// writer, and either read in a thread of its own until the writer closes or never read at all.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

namespace zub::test {

class FifoReader {
 public:
  enum class Reads { Everything, Nothing };

  // Makes the FIFO at `path` when it is not there yet. Fails the test when it cannot open it.
  FifoReader(const std::filesystem::path& path, Reads reads);
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;
  // Stops reading and closes the reading end.
  ~FifoReader();

  // Every byte the writer sent once it has closed; call it only after a writer has come and
  // gone, or it waits for one.
  std::string wait_for_all();
  // Stops reading and returns what arrived so far: for a FIFO no writer should ever reach.
  std::string stop();

 private:
  void read_until_writer_closes();

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::string received_;  // the reading thread's until it is joined
  std::thread thread_;
};

}  // namespace zub::test
