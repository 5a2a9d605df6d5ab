// A running capture as the engine thread holds it, and the summary a finished one leaves.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "platform/named_thread.hpp"
#include "proto/parser_stats.hpp"

namespace zub::capture {

struct CaptureSession {
  // The reader's exit report: no text when it ended cleanly, else its error.
  std::future<std::optional<std::string>> reader_done;
  std::string serial;
  std::string speed;  // the effective speed text: "auto" or a speed name
  core::Clock::Instant started_at;
  std::shared_ptr<std::atomic<bool>> reader_stop;  // shared with the reader
  platform::NamedThread reader;                    // "zub-capture-reader"
  uint64_t started_ms = 0;                         // Unix milliseconds
  bool auto_speed = false;                         // capture control enabled with the automatic speed bit
};

struct CaptureSummary {
  proto::ParserStats stats;
  std::string serial;
  std::string reason;  // "stopped", "reader ended" or "error"
  uint64_t started_ms = 0;
  uint64_t ended_ms = 0;
};

}  // namespace zub::capture
