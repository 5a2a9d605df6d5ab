// The capture engine over the real libusb backend on an emulated board, on the real clock:
// the board's stream paces the capture, and captures that end by themselves are reported.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "capture/engine_handle.hpp"
#include "capture/engine_start.hpp"
#include "store/cache_test_support.hpp"  // read_bytes
#include "store/segment_file.hpp"
#include "support/temp_dir.hpp"
#include "usb_emulation/emulation_test_support.hpp"

namespace zub::test {

using Bytes = std::vector<uint8_t>;

class EngineRig {
 public:
  EngineRig(sim::SimBoardConfig board, bool scatter_gather, std::vector<sim::FaultRule> faults = {})
      : emulation_(sim::SimConfig{{std::move(board)}, std::move(faults)}, {scatter_gather}, keep_everything()),
        usb_(std::make_shared<platform::LibusbHost>()) {
    capture::EngineEnvironment environment;
    environment.usb = usb_;
    environment.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    environment.after_watch_for_test = [this](const capture::CaptureEngine& engine) { watch(engine); };
    handle_.emplace(capture::start_engine(platform::EngineOptions{data_dir_, true}, std::move(environment)));
  }

  capture::EngineHandle& handle() { return *handle_; }
  UsbEmulation& emulation() { return emulation_; }
  platform::UsbHost& usb() { return *usb_; }
  std::filesystem::path cache_dir() const { return data_dir_ / "cache"; }

  // Blocks (up to a bound) until the ring holds at least `records`.
  bool wait_records(uint64_t records) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (handle_->ring()->ring_status().count < records) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Blocks (up to a bound) until `count` captures have ended by themselves or been stopped,
  // as the engine noticed them; returns their summaries.
  std::vector<capture::CaptureSummary> wait_ended(size_t count) {
    std::unique_lock lock(mutex_);
    ended_.wait_for(lock, std::chrono::seconds(10), [&] { return summaries_.size() >= count; });
    return summaries_;
  }

  // The ring's records' raw bytes, end to end.
  Bytes ring_bytes() const {
    return handle_->ring()->with_entries([](const auto& entries, const store::RingStatus&) {
      Bytes bytes;
      for (const store::RingEntry& entry : entries) {
        const auto raw = entry.record->raw();
        bytes.insert(bytes.end(), raw.begin(), raw.end());
      }
      return bytes;
    });
  }

  // The segment files' bytes, in segment order.
  Bytes segment_bytes() const {
    std::vector<std::pair<uint64_t, std::filesystem::path>> segments;
    for (const auto& entry : std::filesystem::directory_iterator(cache_dir())) {
      const std::string name = entry.path().filename().string();
      if (store::is_segment_file_name(name)) segments.emplace_back(store::segment_number_of(name).value, entry.path());
    }
    std::sort(segments.begin(), segments.end());
    Bytes bytes;
    for (const auto& [number, path] : segments) {
      const Bytes part = store::test::read_bytes(path);
      bytes.insert(bytes.end(), part.begin(), part.end());
    }
    return bytes;
  }

 private:
  // Engine thread.
  void watch(const capture::CaptureEngine& engine) {
    if (engine.session || !engine.last_summary) return;
    std::lock_guard lock(mutex_);
    const capture::CaptureSummary& last = *engine.last_summary;
    if (!summaries_.empty() && summaries_.back().started_ms == last.started_ms &&
        summaries_.back().ended_ms == last.ended_ms) {
      return;
    }
    summaries_.push_back(last);
    ended_.notify_all();
  }

  TempDir temp_;
  std::filesystem::path data_dir_ = temp_.path() / "data";
  // Destroyed in reverse: the engine first, then libusb, then the bus it reads.
  UsbEmulation emulation_;
  std::shared_ptr<platform::LibusbHost> usb_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::vector<capture::CaptureSummary> summaries_;  // guarded by mutex_
  std::optional<capture::EngineHandle> handle_;
};

// True when the delivered bytes from `end` on are only what a stop cut: the reads cancelled
// mid-record hand back part of a transaction, whose groups the parser then never completes,
// so the last transaction (a few groups) may be missing.
inline bool only_a_cut_transaction_after(const sim::StreamOracle& oracle, size_t end) {
  constexpr size_t kGroupsOfATransaction = 3;
  const auto starting = std::count_if(oracle.records.begin(), oracle.records.end(), [&](const auto& record) {
    return record.offset >= end && record.offset < oracle.bytes.size();
  });
  return static_cast<size_t>(starting) <= kGroupsOfATransaction;
}

// The board's delivered bytes from one of its first records on (the parser may skip a few
// while it finds sync); `whole` asks for everything after it but a transaction a stop cut, else a run
// that may stop short (bytes in reads that failed never reach the host).
inline void expect_delivered_from_a_record(const sim::StreamOracle& oracle, const Bytes& got, bool whole) {
  ASSERT_FALSE(got.empty());
  for (size_t i = 0; i < std::min<size_t>(oracle.records.size(), 5); ++i) {
    const size_t offset = oracle.records[i].offset;
    if (offset + got.size() > oracle.bytes.size()) break;
    if (whole && !only_a_cut_transaction_after(oracle, offset + got.size())) continue;
    if (std::equal(got.begin(), got.end(), oracle.bytes.begin() + static_cast<ptrdiff_t>(offset))) return;
  }
  // Where the two part, to tell a late start from a lost piece.
  size_t start = 0;
  while (start < oracle.records.size() && oracle.records[start].offset + 16 <= oracle.bytes.size() &&
         !std::equal(got.begin(), got.begin() + 16,
                     oracle.bytes.begin() + static_cast<ptrdiff_t>(oracle.records[start].offset))) {
    ++start;
  }
  size_t same = 0;
  if (start < oracle.records.size()) {
    const size_t offset = oracle.records[start].offset;
    while (same < got.size() && offset + same < oracle.bytes.size() && got[same] == oracle.bytes[offset + same]) ++same;
  }
  ADD_FAILURE() << "the kept bytes (" << got.size() << ") are not the delivered bytes (" << oracle.bytes.size()
                << ") from one of the first records on: they start at record " << start << " and agree for "
                << same << " bytes";
}

}  // namespace zub::test
