// The parser statistics that the capture reader publishes and the replies read, behind their
// own mutex.
#pragma once

#include <mutex>

#include "proto/parser_stats.hpp"

namespace zub::capture {

// Holders copy in or out under the lock and never keep it: the reader copies once per
// transfer wait, a reply once per request.
class SharedParserStats {
 public:
  SharedParserStats() = default;
  SharedParserStats(const SharedParserStats&) = delete;
  SharedParserStats& operator=(const SharedParserStats&) = delete;

  proto::ParserStats snapshot() const {
    std::lock_guard lock(mutex_);
    return stats_;
  }

  void store(const proto::ParserStats& stats) {
    std::lock_guard lock(mutex_);
    stats_ = stats;
  }

 private:
  // Guarded by mutex_.
  mutable std::mutex mutex_;
  proto::ParserStats stats_;
};

}  // namespace zub::capture
