// The capture reader loop: completions in, records to the ring, batches to the cache writer.
#include "capture/capture_reader.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/core_error.hpp"
#include "capture/transfer_records.hpp"
#include "proto/record_parser.hpp"

namespace zub::capture {

namespace {

using Millis = std::chrono::milliseconds;

class Reader {
 public:
  Reader(CaptureReaderInputs& inputs, const CaptureReaderOptions& options, core::Clock& clock)
      : in_(inputs),
        options_(options),
        clock_(clock),
        parser_(proto::ParserOptions{.keep_payload = inputs.live_data, .require_sync = true, .synced = false}),
        records_(inputs.ring, options.memory ? options.memory : proto::BatchMemory::create()) {}

  void run() {
    const std::optional<std::string> exit_text = loop();
    finish();
    in_.reader_done.set_value(exit_text);
    release_queue();
  }

 private:
  // The main loop; returns the exit text, none for a clean end.
  std::optional<std::string> loop() {
    platform::BulkQueue& queue = *in_.bulk_in;
    for (;;) {
      const bool stopping = in_.reader_stop->load();
      if (stopping && in_flight_ == 0) return std::nullopt;
      if (stopping && !cancelled_) {
        queue.cancel_all();
        cancelled_ = true;
        drain_deadline_ = clock_.now() + options_.drain_limit;
      }
      Millis wait = options_.wait;
      if (cancelled_) {
        const auto now = clock_.now();
        // A board or backend that never returns a cancelled transfer must not hold the
        // capture (and the engine joining it) forever.
        if (now >= drain_deadline_) return drain_timeout_text(options_.drain_limit);
        wait = std::min(wait, std::chrono::ceil<Millis>(drain_deadline_ - now));
      }
      if (std::optional<platform::BulkCompletion> done = queue.next_completion(wait)) {
        if (in_flight_ > 0) --in_flight_;
        if (!done->result.ok()) {
          if (!stopping) return read_failed_text(queue, *done);
          // A cancelled read can still carry the stream's last bytes.
          if (!done->data.empty() && !deliver(done->data)) return std::string(kCacheWriterStoppedText);
        } else {
          // The view is valid only until the slot is submitted again: parse first.
          if (!done->data.empty() && !deliver(done->data)) return std::string(kCacheWriterStoppedText);
          if (!stopping) {
            if (const std::optional<platform::TransferError> refused = resubmit(queue, done->slot)) {
              return bulk_read_failed_text(*refused);
            }
          }
        }
      }
      in_.stats->store(parser_.stats());
    }
  }

  // Puts the slot's read in flight again; a refusal is returned as the read's failure.
  std::optional<platform::TransferError> resubmit(platform::BulkQueue& queue, size_t slot) {
    try {
      queue.submit(slot, kCaptureTransferBytes);
      ++in_flight_;
      return std::nullopt;
    } catch (const platform::HostError& error) {
      const auto failure = error.kind() == platform::HostErrorKind::Disconnected
                               ? platform::TransferFailure::Disconnected
                               : platform::TransferFailure::Other;
      return platform::TransferError{failure, static_cast<uint32_t>(error.os_code().value_or(0))};
    }
  }

  // The exit text of a failed read. A transaction error is also how the host controller first
  // reports a board pulled from the bus; the device refuses the read's resubmit once it is
  // gone, and then the capture ends with the disconnect. (A resubmit taken goes to the
  // queue's release with the rest.)
  std::string read_failed_text(platform::BulkQueue& queue, const platform::BulkCompletion& done) {
    const platform::TransferError& error = *done.result.error;
    if (error.failure == platform::TransferFailure::Fault) {
      const std::optional<platform::TransferError> refused = resubmit(queue, done.slot);
      if (refused && refused->failure == platform::TransferFailure::Disconnected) {
        return bulk_read_failed_text(*refused);
      }
    }
    return bulk_read_failed_text(error);
  }

  // Parses the transfer's bytes into the ring and the cache batch, and sends the batch once it
  // is full. False when the cache writer is gone.
  bool deliver(std::span<const uint8_t> data) {
    records_.take(parser_, data);
    if (records_.cache_bytes() < kCacheBatchBytes) return true;
    return hand_over(records_.take_cache_batch());
  }

  // Sends `batch` to the cache writer. One that finds no free slot within the limit is given
  // up and counted as dropped: the records are in the ring already, and the stream goes on.
  // The writer is then taken for stuck, and the next batches are dropped at once unless a
  // slot is free: waiting the limit for each would leave the board's reads waiting too, and
  // the ring would fall behind the stream. The batch sent after one given up carries the gap's
  // mark: the batches sent before the lost one may still wait in the queue, and the writer must
  // start this one after the gap, not the next one it happens to take. False when the writer is
  // gone.
  bool hand_over(store::CacheBatch batch) {
    const uint64_t size = batch.size();
    batch.set_after_gap(gap_);
    std::shared_ptr<store::GapAfterBatch> gap_after = batch.watch_gap_after();
    store::CacheMessage message{std::move(batch)};
    const Millis limit = stall_ ? Millis::zero() : options_.cache_send_limit;
    switch (in_.cache_sender.send_for(message, limit)) {
      case platform::SendStatus::Sent:
        stall_.reset();
        gap_ = false;
        last_sent_ = std::move(gap_after);
        return true;
      case platform::SendStatus::Timeout:
        count_unsent(size);
        gap_ = true;
        return true;
      case platform::SendStatus::Closed:
        break;
    }
    return false;
  }

  // Counts a batch the writer did not take and names the stall in the cache's error: a disk
  // that stopped answering shows in the status, not only in the drop counters.
  void count_unsent(uint64_t size) {
    const core::Clock::Instant now = clock_.now();
    // The first wait ran out its whole limit without a free slot.
    if (!stall_) stall_ = WriterStall{now - options_.cache_send_limit};
    ++stall_->batches;
    stall_->bytes += size;
    if (!in_.cache) return;
    in_.cache->count_unsent_batch(
        size, unsent_batches_text(std::chrono::floor<Millis>(now - stall_->since), stall_->batches, stall_->bytes));
  }

  void finish() {
    if (std::optional<proto::CaptureRecord> pending = parser_.take_pending()) {
      records_.take_last(parser_, std::move(*pending));
    }
    // With the writer gone the last batch is lost; the exit text already says why.
    if (records_.cache_bytes() != 0) (void)hand_over(records_.take_cache_batch());
    if (gap_) mark_gap_at_end();
    in_.stats->store(parser_.stats());
  }

  // Bytes were given up after the last batch sent and no batch follows to carry the mark: it
  // goes with that batch, or, once the writer has written it, to the cache itself.
  void mark_gap_at_end() {
    if (last_sent_ && last_sent_->mark()) return;
    if (in_.cache) in_.cache->mark_gap();
  }

  // Hands what is still in flight to the USB layer with a bounded wait. After a drain that ran
  // out the limit is spent and only one short wait remains.
  void release_queue() {
    Millis limit = options_.drain_limit;
    if (cancelled_) {
      const auto left = drain_deadline_ - clock_.now();
      limit = std::max(options_.wait, std::chrono::ceil<Millis>(std::max(left, decltype(left)::zero())));
    }
    in_.bulk_in->release(limit);
    in_.bulk_in.reset();
  }

  CaptureReaderInputs& in_;
  const CaptureReaderOptions& options_;
  core::Clock& clock_;
  proto::RecordParser parser_;
  TransferRecords records_;
  size_t in_flight_ = kCaptureTransfers;
  bool cancelled_ = false;
  core::Clock::Instant drain_deadline_{};
  // Since the last batch found no free slot within the limit, until one finds a slot again.
  struct WriterStall {
    core::Clock::Instant since;  // when the writer last had a slot free
    uint64_t batches = 0;        // dropped since
    uint64_t bytes = 0;
  };
  std::optional<WriterStall> stall_;
  // Bytes of the stream were given up since the last batch sent.
  bool gap_ = false;
  // The mark of a gap after the last batch sent.
  std::shared_ptr<store::GapAfterBatch> last_sent_;
};

std::string failure_name(const platform::TransferError& error) {
  switch (error.failure) {
    case platform::TransferFailure::Cancelled:
      return "Cancelled";
    case platform::TransferFailure::Stall:
      return "Stall";
    case platform::TransferFailure::Disconnected:
      return "Disconnected";
    case platform::TransferFailure::Fault:
      return "Fault";
    case platform::TransferFailure::InvalidArgument:
      return "InvalidArgument";
    case platform::TransferFailure::Other:
      break;
  }
  return fmt::format("Unknown({})", error.os_code);
}

}  // namespace

std::string bulk_read_failed_text(const platform::TransferError& error) {
  return "bulk read failed: " + failure_name(error);
}

std::string unsent_batches_text(std::chrono::milliseconds stalled, uint64_t batches, uint64_t bytes) {
  return fmt::format("cache write: the writer took no batch for {:g} s; {} {} ({} bytes) dropped",
                     std::chrono::duration<double>(stalled).count(), batches, batches == 1 ? "batch" : "batches",
                     bytes);
}

std::string drain_timeout_text(std::chrono::milliseconds drain_limit) {
  return fmt::format("cancelled bulk transfers did not return within {:g} s",
                     std::chrono::duration<double>(drain_limit).count());
}

void run_capture_reader(CaptureReaderInputs inputs, CaptureReaderOptions options) {
  core::Clock& clock = options.clock ? *options.clock : core::system_clock();
  Reader(inputs, options, clock).run();
}

platform::NamedThread spawn_capture_reader(CaptureReaderInputs inputs, CaptureReaderOptions options) {
  // std::function needs a copyable body; the inputs move into the thread through this.
  auto shared = std::make_shared<CaptureReaderInputs>(std::move(inputs));
  try {
    return platform::NamedThread::spawn("zub-capture-reader", [shared, options] {
      run_capture_reader(std::move(*shared), options);
    });
  } catch (const base::CoreError& error) {
    // The thread never ran: release its queue with the same bound as the reader would.
    if (shared->bulk_in) shared->bulk_in->release(options.drain_limit);
    throw base::CoreError(base::ErrorKind::Config, "spawn capture reader: " + error.message());
  }
}

}  // namespace zub::capture
