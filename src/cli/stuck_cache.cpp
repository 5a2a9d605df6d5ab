// Segment file operations that hang while a marker file exists.
#include "cli/stuck_cache.hpp"

#include <cstdlib>
#include <filesystem>
#include <future>
#include <utility>

namespace zub::cli {

namespace {

class StuckWhileMarked final : public store::SegmentFileOps {
 public:
  explicit StuckWhileMarked(std::filesystem::path marker) : marker_(std::move(marker)) {}

  int create(const std::filesystem::path& path, std::error_code& error) override {
    return real_->create(path, error);
  }

  long write(int fd, const uint8_t* data, size_t size, std::error_code& error) override {
    std::error_code ignored;
    if (std::filesystem::exists(marker_, ignored)) {
      // Never returns: a promise nobody keeps, as a disk that never answers.
      std::promise<void> never;
      never.get_future().wait();
    }
    return real_->write(fd, data, size, error);
  }

  std::error_code truncate(int fd, store::ByteOffset length) override { return real_->truncate(fd, length); }

 private:
  const std::filesystem::path marker_;
  const std::shared_ptr<store::SegmentFileOps> real_ = store::system_segment_file_ops();
};

}  // namespace

std::shared_ptr<store::SegmentFileOps> segment_ops_from_env() {
  const char* marker = std::getenv("ZUB_TEST_STUCK_CACHE_WRITE");
  if (marker == nullptr || *marker == '\0') return nullptr;
  return std::make_shared<StuckWhileMarked>(marker);
}

}  // namespace zub::cli
