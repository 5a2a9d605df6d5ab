// Incremental parser of the board's record stream: chunks of any size in, records out.
// It frames records, skips malformed bytes in 4-byte steps, optionally hunts for sync,
// widens time stamps and joins the packet groups of one transaction. No I/O, no threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "proto/parser_stats.hpp"
#include "proto/record.hpp"
#include "proto/record_batch.hpp"

namespace zub::proto {

// The records parsed from one chunk, for a reader that is done with them before the chunk's
// memory changes (an export reading a file block by block): a record lying whole inside the
// chunk views the chunk's bytes instead of copying them, and only one completed from bytes
// carried over from earlier chunks owns its bytes. So a chunk costs no allocation per record.
class ChunkRecords {
 public:
  const CaptureRecord* begin() const noexcept { return records_.data(); }
  const CaptureRecord* end() const noexcept { return records_.data() + records_.size(); }
  size_t size() const noexcept { return records_.size(); }
  bool empty() const noexcept { return records_.empty(); }
  // Forgets the records and keeps their room for the next chunk.
  void clear() noexcept { records_.clear(); }

  // The parser's side.
  // Bytes of a record: a view when they lie inside the chunk being parsed, else a copy.
  RawBytes keep(std::span<const uint8_t> bytes) const {
    const auto inside = [&](const uint8_t* p) {
      return std::less_equal<>()(chunk_.data(), p) && std::less_equal<>()(p, chunk_.data() + chunk_.size());
    };
    if (!chunk_.empty() && inside(bytes.data()) && inside(bytes.data() + bytes.size())) return RawBytes::view(bytes);
    return RawBytes(bytes);
  }
  template <typename T>
  const CaptureRecord& emplace_back(T body, std::span<const uint8_t> raw) {
    return records_.emplace_back(std::move(body), keep(raw));
  }
  const CaptureRecord& push_back(CaptureRecord&& record) { return records_.emplace_back(std::move(record)); }
  CaptureRecord& back() noexcept { return records_.back(); }
  void set_chunk(std::span<const uint8_t> chunk) noexcept { chunk_ = chunk; }

 private:
  std::vector<CaptureRecord> records_;
  std::span<const uint8_t> chunk_;  // while a parse runs
};

struct ParserOptions {
  bool keep_payload = false;  // keep each packet's bytes (as a range of the record's raw bytes)
  bool require_sync = false;  // emit nothing until three recognised records were seen
  bool synced = true;         // initial state; the live reader starts with false (hunting)
};

class RecordParser {
 public:
  explicit RecordParser(ParserOptions options = {});

  // Consumes one chunk and appends, in stream order, the records it completed to `out`
  // (which the caller may reuse across calls). Never fails: malformed input only shows in
  // the statistics. The parser does not keep a reference to `chunk`.
  void parse(std::span<const uint8_t> chunk, std::vector<CaptureRecord>& out);
  // As above, the records' bytes stored in the batch (the live path, which keeps records
  // in bulk).
  void parse(std::span<const uint8_t> chunk, RecordBatch& out);

  // As above, records viewing the chunk where they can (see ChunkRecords): the chunk must
  // stay unchanged while `out`'s records are read.
  void parse(std::span<const uint8_t> chunk, ChunkRecords& out);

  // As above, into a new list.
  std::vector<CaptureRecord> parse(std::span<const uint8_t> chunk);

  // End of stream: emits the pending transaction, if any, into `out`.
  void finish(std::vector<CaptureRecord>& out);
  void finish(ChunkRecords& out);
  std::vector<CaptureRecord> finish();

  // Takes the transaction being assembled without emitting it; the caller hands it to
  // emit_record itself.
  std::optional<CaptureRecord> take_pending();

  // The single hand-over point: counts the record, applies the state it drives (a sync
  // record sets the time base, a speed bus event the speed) and appends it to `out`.
  void emit_record(CaptureRecord record, std::vector<CaptureRecord>& out);
  void emit_record(CaptureRecord record, RecordBatch& out);

  const ParserStats& stats() const noexcept { return stats_; }
  std::optional<uint64_t> ts_base() const noexcept { return ts_base_; }
  std::optional<uint8_t> speed() const noexcept { return speed_; }
  bool synced() const noexcept { return synced_; }
  bool has_pending() const noexcept { return pending_.has_value(); }
  // Bytes received and not yet consumed.
  size_t carried_bytes() const noexcept { return carry_.size() - carry_pos_; }

 private:
  enum class Verdict : uint8_t { Wait, Junk, Record };
  struct Frame {
    Verdict verdict;
    uint32_t size;  // record size, or for Wait the bytes needed before deciding
  };

  static Frame examine(const uint8_t* p, size_t avail) noexcept;
  // `Out` is a std::vector<CaptureRecord>, a RecordBatch or ChunkRecords.
  template <typename Out>
  void parse_into(std::span<const uint8_t> chunk, Out& out);
  // Requires: examine() returned Record of `size` for `p`.
  template <typename Out>
  void take_record(const uint8_t* p, size_t size, Out& out);
  template <typename Out>
  void take_group(const uint8_t* p, size_t size, Out& out);
  void fill_group(Transaction& t, const uint8_t* p) const;
  template <typename Out>
  void take_junk_step(Out& out);
  // Appends a record built in place and counts it.
  template <typename T, typename Out>
  void emit_event(T body, const uint8_t* p, size_t size, Out& out);
  void account(const CaptureRecord& record);
  void hunt(uint8_t type);
  template <typename Out>
  void emit_pending(Out& out);
  template <typename Out>
  size_t parse_carry(std::span<const uint8_t> chunk, Out& out);
  void end_of_call();

  // Constant after construction.
  ParserOptions options_;

  std::optional<uint64_t> ts_base_;
  ParserStats stats_;
  std::optional<CaptureRecord> pending_;
  bool pending_has_data_ = false;
  // Unconsumed bytes start at carry_pos_. Bytes of the current chunk are parsed in place;
  // only a record cut by a chunk boundary is completed here.
  std::vector<uint8_t> carry_;
  size_t carry_pos_ = 0;
  uint32_t good_run_ = 0;
  std::optional<uint8_t> speed_;
  bool synced_;
};

}  // namespace zub::proto
