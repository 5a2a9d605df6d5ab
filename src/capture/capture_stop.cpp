// Ending a capture: stopping and joining the reader, the cache flush, the board back to idle,
// and the summary.
#include "capture/capture_stop.hpp"

#include <future>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/core_error.hpp"
#include "capture/engine_loop.hpp"
#include "capture/hw_status.hpp"
#include "capture/status_snapshot.hpp"
#include "core/vendor.hpp"
#include "platform/log_line.hpp"
#include "store/cache_writer.hpp"

namespace zub::capture {

namespace {

// Sends Flush behind the capture's last batches and waits for the writer to confirm. Whether
// the answer came, the wait ran out or the writer is gone does not change what follows; a
// writer that takes no message for as long as a reader waits is not waited for at all.
void flush_cache_writer(CaptureEngine& engine) {
  store::CacheFlush flush;
  std::future<void> ack = flush.reply.get_future();
  store::CacheMessage message(std::move(flush));
  const auto limit = engine.environment.reader_options.cache_send_limit;
  if (engine.cache_sender.send_for(message, limit) != platform::SendStatus::Sent) return;
  ack.wait_for(kFlushWait);
}

// A reader that does not end within the limit is left to end alone: it owns its transfers and
// shares everything else it touches, and its stop flag is set.
void join_reader(CaptureEngine& engine, CaptureSession& session) {
  session.reader_stop->exchange(true);
  if (session.reader.join_for(engine.environment.reader_join_limit)) return;
  platform::log_line(fmt::format("capture reader did not end within {:g} s; leaving it",
                              std::chrono::duration<double>(engine.environment.reader_join_limit).count()));
  session.reader.detach();
}

}  // namespace

uint64_t unix_time_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

void finish_capture(CaptureEngine& engine, std::string serial, uint64_t started_ms,
                    std::optional<std::string> message, std::string_view reason) {
  flush_cache_writer(engine);
  proto::ParserStats stats = engine.stats->snapshot();
  if (engine.board) {
    try {
      core::vendor_out(*engine.board, core::kSetIdle, 0, 0);
    } catch (const base::CoreError&) {
      // The capture is over either way; the next start configures the board afresh.
    }
    try {
      engine.last_counters = read_hardware_counters(*engine.board);
    } catch (const base::CoreError&) {
      // The previous counters stay.
    }
  }
  if (message) engine.capture_error = *message;
  CaptureSummary summary;
  summary.stats = std::move(stats);
  summary.serial = std::move(serial);
  summary.reason = std::string(message ? kReasonError : reason);
  summary.started_ms = started_ms;
  summary.ended_ms = unix_time_ms();
  engine.last_summary = std::move(summary);
}

void stop_capture(CaptureEngine& engine) {
  if (!engine.session) return;
  CaptureSession session = std::move(*engine.session);
  engine.session.reset();
  join_reader(engine, session);
  std::optional<std::string> message;
  if (session.reader_done.valid() &&
      session.reader_done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    try {
      message = session.reader_done.get();
    } catch (const std::future_error&) {
      // A reader that vanished without a report gives no text here.
    }
  }
  finish_capture(engine, std::move(session.serial), session.started_ms, std::move(message), kReasonStopped);
}

void end_capture_after_reader(CaptureEngine& engine, std::optional<std::string> message) {
  if (!engine.session) return;
  CaptureSession session = std::move(*engine.session);
  engine.session.reset();
  if (engine.board) reset_capture_control(*engine.board);
  join_reader(engine, session);
  finish_capture(engine, std::move(session.serial), session.started_ms, std::move(message), kReasonReaderEnded);
}

nlohmann::json capture_stop_command(CaptureEngine& engine) {
  if (engine.session) {
    if (engine.board) reset_capture_control(*engine.board);
    engine.clock().sleep_for(kStopCommandPause);
    stop_capture(engine);
  }
  return build_status(engine);
}

}  // namespace zub::capture
