// Fuzz target of the record stream parser: arbitrary bytes in arbitrary chunks. The first
// byte picks the parser options, the next two seed the chunk sizes; the rest is the stream.
// Checks that chunking never changes the outcome, that parsing into record batches gives the
// same records with each batch's stored bytes exactly its records' bytes, and that every byte
// is accounted for.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "proto/record_batch.hpp"
#include "proto/record_json.hpp"
#include "proto/record_parser.hpp"

namespace {

using zub::proto::CaptureRecord;
using zub::proto::ParserOptions;
using zub::proto::RecordParser;

struct Outcome {
  std::vector<CaptureRecord> records;
  zub::proto::ParserStats stats;
  size_t carried = 0;
};

Outcome run(std::span<const uint8_t> stream, ParserOptions options, uint32_t chunk_seed) {
  RecordParser parser(options);
  Outcome out;
  uint32_t state = chunk_seed | 1;
  size_t at = 0;
  while (at < stream.size()) {
    // Small chunks mostly, now and then a large one.
    state = state * 1103515245u + 12345u;
    size_t n = (state >> 16) % 64 == 0 ? (state >> 8) % 70000 : (state >> 16) % 23;
    n = std::min(n, stream.size() - at);
    parser.parse(stream.subspan(at, n), out.records);
    at += n;
  }
  parser.finish(out.records);
  out.stats = parser.stats();
  out.carried = parser.carried_bytes();
  return out;
}

void check(bool condition) {
  if (!condition) std::abort();
}

// The same chunks, one record batch each, as the live capture parses them.
std::vector<CaptureRecord> run_batches(std::span<const uint8_t> stream, ParserOptions options, uint32_t chunk_seed) {
  RecordParser parser(options);
  std::vector<CaptureRecord> records;
  uint32_t state = chunk_seed | 1;
  size_t at = 0;
  const auto take = [&](const zub::proto::RecordBatch& batch) {
    std::vector<uint8_t> stored;
    batch.for_each_piece([&](std::span<const uint8_t> piece) { stored.insert(stored.end(), piece.begin(), piece.end()); });
    std::vector<uint8_t> raw;
    for (const CaptureRecord& record : batch) raw.insert(raw.end(), record.raw().begin(), record.raw().end());
    check(stored == raw);
    records.insert(records.end(), batch.begin(), batch.end());
  };
  while (at < stream.size()) {
    state = state * 1103515245u + 12345u;
    size_t n = (state >> 16) % 64 == 0 ? (state >> 8) % 70000 : (state >> 16) % 23;
    n = std::min(n, stream.size() - at);
    zub::proto::RecordBatch batch;
    parser.parse(stream.subspan(at, n), batch);
    take(batch);
    at += n;
  }
  zub::proto::RecordBatch tail;
  if (std::optional<CaptureRecord> pending = parser.take_pending()) parser.emit_record(std::move(*pending), tail);
  take(tail);
  return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  ParserOptions options;
  options.keep_payload = (data[0] & 1) != 0;
  options.require_sync = (data[0] & 2) != 0;
  options.synced = (data[0] & 4) != 0;
  uint32_t chunk_seed = data[1] | (data[2] << 8);
  std::span<const uint8_t> stream(data + 3, size - 3);

  Outcome whole;
  {
    RecordParser parser(options);
    parser.parse(stream, whole.records);
    parser.finish(whole.records);
    whole.stats = parser.stats();
    whole.carried = parser.carried_bytes();
  }
  Outcome chunked = run(stream, options, chunk_seed);
  check(chunked.stats == whole.stats);
  check(chunked.carried == whole.carried);
  check(chunked.records == whole.records);
  check(run_batches(stream, options, chunk_seed) == whole.records);

  uint64_t raw = 0;
  std::string text;
  for (const CaptureRecord& record : whole.records) {
    check(record.raw().size() % 4 == 0 && !record.raw().empty());
    raw += record.raw().size();
    text.clear();
    zub::proto::append_record_json(text, record, data[0] >> 3);
    check(!text.empty());
  }
  check(whole.stats.bytes_in == stream.size());
  check(whole.stats.records == whole.records.size());
  if (!options.require_sync) check(raw + whole.stats.junk_bytes + whole.carried == stream.size());
  return 0;
}
