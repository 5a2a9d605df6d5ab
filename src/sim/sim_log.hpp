// The simulator's transfer log: one line per operation, appended to the ZUB_SIM_LOG file
// and, for tests, kept in memory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zub::sim {

// Not thread-safe: the sim bus writes it under its mutex.
class SimLog {
 public:
  SimLog(std::optional<std::filesystem::path> path, bool keep_lines);
  ~SimLog();
  SimLog(const SimLog&) = delete;
  SimLog& operator=(const SimLog&) = delete;

  // "T=<ms> <op> <serial> <fields> -> <result>"
  void write(uint64_t ms, std::string_view op, std::string_view serial, std::string_view fields,
             std::string_view result);

  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::FILE* file_ = nullptr;
  bool keep_lines_;
  std::vector<std::string> lines_;
};

}  // namespace zub::sim
