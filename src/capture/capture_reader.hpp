// The capture reader: the thread that keeps the board's bulk IN transfers in flight, parses
// what they bring, feeds the live ring and the cache writer and publishes the statistics.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "capture/shared_stats.hpp"
#include "core/clock.hpp"
#include "platform/named_thread.hpp"
#include "platform/usb_host.hpp"
#include "proto/batch_memory.hpp"
#include "store/cache_writer.hpp"
#include "store/live_ring.hpp"

namespace zub::capture {

// Capture start queues this many reads of this size on the IN endpoint, in slots 0..7.
inline constexpr size_t kCaptureTransfers = 8;
inline constexpr size_t kCaptureTransferBytes = 262'144;
// A batch goes to the cache writer once it holds at least this many bytes.
inline constexpr size_t kCacheBatchBytes = 262'144;

// How long the engine waits for a stopped reader to end. Every wait of the reader has a bound
// that keeps it well inside this; past it the reader is left to end alone.
inline constexpr std::chrono::milliseconds kReaderJoinLimit{10'000};

// Exit texts. The drain text is formatted with the drain limit in seconds.
inline constexpr std::string_view kCacheWriterStoppedText = "cache writer stopped";

// Everything the reader owns or shares for one capture; moved into the thread at its start.
struct CaptureReaderInputs {
  // The 0x81 queue with kCaptureTransfers reads of kCaptureTransferBytes already submitted.
  std::unique_ptr<platform::BulkQueue> bulk_in;
  std::shared_ptr<std::atomic<bool>> reader_stop;  // set by the engine to end the capture
  std::shared_ptr<store::LiveRing> ring;
  store::CacheSender cache_sender;
  std::shared_ptr<SharedParserStats> stats;
  // The exit report: no text for a clean end, else the exit error.
  std::promise<std::optional<std::string>> reader_done;
  bool live_data = true;  // the parser keeps packet payloads for the ring
  // Counts the batches the writer did not take in time among its drops and names them in its
  // error, and takes the mark of a gap at the capture's end that no batch could carry; none:
  // not counted.
  std::shared_ptr<store::Cache> cache;
};

struct CaptureReaderOptions {
  // Longest wait for one completion; bounds how late a stop or a statistics copy can be.
  std::chrono::milliseconds wait{100};
  // How long the cancelled transfers may take to come back before the reader gives up on them.
  std::chrono::milliseconds drain_limit{5000};
  // Measures the drain limit; null: the process's steady clock.
  std::shared_ptr<core::Clock> clock;
  // Longest wait for a free slot in the cache channel; a batch that finds none is dropped
  // (counted as the writer counts its own drops) and the capture goes on. The batches after
  // it do not wait, until one finds a free slot again; that one carries the gap's mark
  // (store::CacheBatch::after_gap).
  std::chrono::milliseconds cache_send_limit = store::kCacheSendLimit;
  // Where the record batches are carved from; null: a pool of the capture's own.
  std::shared_ptr<proto::BatchMemory> memory;
};

// "bulk read failed: {}" with the failure's debug name ("Stall", "Unknown(5)", ...).
std::string bulk_read_failed_text(const platform::TransferError& error);

// The cache's error while the writer takes no batch: "cache write: the writer took no batch
// for {} s; {} batch(es) ({} bytes) dropped", with the time in seconds to the millisecond and
// the batches dropped in that time.
std::string unsent_batches_text(std::chrono::milliseconds stalled, uint64_t batches, uint64_t bytes);

// "cancelled bulk transfers did not return within {} s" with the limit.
std::string drain_timeout_text(std::chrono::milliseconds drain_limit);

// Runs until the capture ends: after a stop request once every transfer has come back (or the
// drain limit passed), on a transfer error, or when the cache writer is gone. Then emits the
// parser's pending transaction, sends the last batch, copies the statistics, reports on
// reader_done and releases the queue with a bounded wait, so a transfer that never returns
// is left to the USB layer, which frees its buffer once its callback has run.
// Blocks only in the queue's waits and in sends to a full cache channel, each bounded.
void run_capture_reader(CaptureReaderInputs inputs, CaptureReaderOptions options = {});

// Starts run_capture_reader on the thread "zub-capture-reader". When the system refuses the
// thread, the inputs are released (the queue cancels its transfers) and it throws the config
// error "spawn capture reader: {}" with the system's text.
platform::NamedThread spawn_capture_reader(CaptureReaderInputs inputs, CaptureReaderOptions options = {});

}  // namespace zub::capture
