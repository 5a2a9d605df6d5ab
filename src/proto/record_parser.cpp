// Incremental parser of the board's record stream.
#include "proto/record_parser.hpp"

#include <algorithm>
#include <limits>

#include "proto/names.hpp"
#include "proto/stream_format.hpp"

namespace zub::proto {

namespace {

// Chunks are parsed in place and only an unfinished record is carried between calls, so the
// carry never holds more than the largest record: a group header and a 65,532-byte area.
constexpr size_t kCarryCapacity = 12 + 65532;
// Checked by end_of_call after each parse: a carry longer than 8 MiB loses its oldest bytes down
// to the last 4 MiB. For example, 9 MiB carried gives a 5 MiB cut, counted as junk bytes, and the
// parser falls back to hunting for sync.
constexpr size_t kMaxBacklog = 8 * 1024 * 1024;    // backlog beyond this is cut ...
constexpr size_t kBacklogKept = 4 * 1024 * 1024;   // ... to its last 4 MiB
// examine() needs at least this many bytes before it gives any verdict. A junk verdict skips
// exactly this many bytes, so resynchronisation retries at every 4-byte offset.
constexpr size_t kJunkStep = 4;
// hunt() sets synced_ once this many group or event records have been framed while require_sync is
// on and the parser is out of sync.
constexpr uint32_t kSyncRunLength = 3;  // recognised records that prove the stream in sync
// Room kept after a merged data group for the handshake group that usually follows
// (a one-packet group of 12 + 8 bytes), so completing a transaction does not reallocate.
constexpr size_t kHandshakeGroupSize = 20;

// The u16, u24, u32 and u56 readers decode little-endian fields, lowest byte first.
inline uint16_t u16(const uint8_t* p) noexcept { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t u24(const uint8_t* p) noexcept {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16);
}
inline uint32_t u32(const uint8_t* p) noexcept { return u24(p) | (static_cast<uint32_t>(p[3]) << 24); }
// Folds bytes 6 down to 0 into v, so p[0] ends up as the lowest byte. For example, bytes 01 00 00
// 00 00 00 00 give 1.
inline uint64_t u56(const uint8_t* p) noexcept {
  uint64_t v = 0;
  for (int i = 6; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Unsigned addition wraps on overflow, and the wrapped sum is then smaller than a. In that case
// the counter sticks at the maximum instead of restarting near zero.
inline uint64_t add_saturating(uint64_t a, uint64_t b) noexcept {
  uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<uint64_t>::max() : sum;
}

// This range test needs the event type codes to be consecutive from kTypeSync to kTypeDropped.
// Group records are not in the range.
inline bool is_event_type(uint8_t type) noexcept { return type >= kTypeSync && type <= kTypeDropped; }

// Where the transaction being assembled keeps its bytes: a buffer of its own for a list of
// records; for a batch, the batch's storage, which its groups extend in place since they
// are consecutive in the stream. One carried over from the previous batch owns its bytes.
RawBytes open_pending(std::vector<CaptureRecord>&, std::span<const uint8_t> bytes) { return RawBytes(bytes); }
// The batch takes the bytes into its open area and the pending transaction views them there.
// carry_pending turns that view into owned bytes before the call ends.
RawBytes open_pending(RecordBatch& out, std::span<const uint8_t> bytes) { return RawBytes::view(out.open(bytes)); }
// A view if the group lies inside the chunk being parsed, otherwise an owned copy.
RawBytes open_pending(ChunkRecords& out, std::span<const uint8_t> bytes) { return out.keep(bytes); }

void extend_pending(std::vector<CaptureRecord>&, RawBytes& raw, std::span<const uint8_t> bytes, size_t spare) {
  raw.append(bytes.data(), bytes.size(), spare);
}
void extend_pending(RecordBatch& out, RawBytes& raw, std::span<const uint8_t> bytes, size_t spare) {
  // A viewed transaction grows inside the batch's open area. One carried over from an earlier call
  // owns its bytes and appends, with `spare` bytes of extra room.
  if (raw.is_view()) {
    raw = RawBytes::view(out.extend(raw.span(), bytes));
  } else {
    raw.append(bytes.data(), bytes.size(), spare);
  }
}
// A transaction's groups follow each other in the stream, so inside one chunk the view
// only widens.
void extend_pending(ChunkRecords&, RawBytes& raw, std::span<const uint8_t> bytes, size_t spare) {
  // The view can only widen when the new group starts right where the viewed bytes end. Otherwise,
  // as for a transaction that owns its bytes, the group is appended.
  if (raw.is_view() && raw.data() + raw.size() == bytes.data()) {
    raw = RawBytes::view({raw.data(), raw.size() + bytes.size()});
  } else {
    raw.append(bytes.data(), bytes.size(), spare);
  }
}

const CaptureRecord& push_pending(std::vector<CaptureRecord>& out, CaptureRecord&& record) {
  out.push_back(std::move(record));
  return out.back();
}
const CaptureRecord& push_pending(RecordBatch& out, CaptureRecord&& record) {
  // A transaction whose bytes still sit in the batch's open area goes in through push_open. One
  // with owned bytes goes in through push_back.
  return record.raw().is_view() ? out.push_open(std::move(record)) : out.push_back(std::move(record));
}
const CaptureRecord& push_pending(ChunkRecords& out, CaptureRecord&& record) { return out.push_back(std::move(record)); }

// Appends a transaction record of bytes `raw` that `fill` completes in place.
template <typename Fill>
const CaptureRecord& emplace_transaction(std::vector<CaptureRecord>& out, std::span<const uint8_t> raw, Fill fill) {
  // The returned reference stays valid only until `out` grows again.
  CaptureRecord& added = out.emplace_back(std::in_place_type<Transaction>, raw);
  fill(added);
  return added;
}
template <typename Fill>
const CaptureRecord& emplace_transaction(RecordBatch& out, std::span<const uint8_t> raw, Fill fill) {
  // The batch runs `fill` on the record it builds, so the record is complete before the reference
  // is returned.
  return out.emplace_back(std::in_place_type<Transaction>, raw, fill);
}
template <typename Fill>
const CaptureRecord& emplace_transaction(ChunkRecords& out, std::span<const uint8_t> raw, Fill fill) {
  out.emplace_back(std::in_place_type<Transaction>, raw);
  fill(out.back());
  return out.back();
}

// The end of a call: a transaction still open goes on in the next batch with its own bytes.
void carry_pending(std::vector<CaptureRecord>&, std::optional<CaptureRecord>&) {}
// Order matters here: the opened bytes are copied into owned storage first, and only then does the
// batch drop its open area. Doing it the other way round would leave the pending view pointing at
// released bytes.
void carry_pending(RecordBatch& out, std::optional<CaptureRecord>& pending) {
  if (!pending || !pending->raw().is_view()) return;
  const std::span<const uint8_t> opened = pending->raw().span();
  pending->raw() = RawBytes(opened);
  out.drop_open(opened);
}
void carry_pending(ChunkRecords&, std::optional<CaptureRecord>& pending) {
  // The caller may reuse the chunk's memory after the call, so a pending view into it is turned
  // into a copy.
  if (pending && pending->raw().is_view()) pending->raw() = RawBytes(pending->raw().span());
}

}  // namespace

RecordParser::RecordParser(ParserOptions options) : options_(options), synced_(options.synced) {
  // Reserved so that completing a record cut by a chunk boundary does not reallocate.
  carry_.reserve(kCarryCapacity);
}

// Wait carries the total byte count needed before a verdict can be given. Record carries the
// framed size. Junk means the bytes at `p` start no valid record.
RecordParser::Frame RecordParser::examine(const uint8_t* p, size_t avail) noexcept {
  if (avail < kJunkStep) return {Verdict::Wait, kJunkStep};
  if (p[0] == kTypeGroup) {
    if (avail < kGroupHeaderSize) return {Verdict::Wait, kGroupHeaderSize};
    // Byte 6 holds the packet count and bytes 7–8 the size of the packet area. The area must be a
    // multiple of 4, and the count must be between 1 and kGroupMaxPackets.
    size_t count = p[6];
    size_t area = u16(p + 7);
    if (p[1] != kGroupByte1 || p[2] != kGroupByte2 || count == 0 || count > kGroupMaxPackets ||
        (area & 3) != 0) {
      return {Verdict::Junk, 0};
    }
    size_t end = kGroupHeaderSize + area;
    if (avail < end) return {Verdict::Wait, static_cast<uint32_t>(end)};
    size_t at = kGroupHeaderSize;
    size_t walked = 0;
    // Walks the packet headers to check that they fill the area exactly with the announced count
    // of packets. For example, a header that claims 3 packets but whose area holds only 2 is junk.
    while (at < end) {
      // The packet header must fit and the walk must not pass the announced count.
      if (at + kRecordHeaderSize > end || walked == count) return {Verdict::Junk, 0};
      size_t len = u16(p + at + 4);
      if (len > kMaxBodyLen) return {Verdict::Junk, 0};
      at += framed_size(len);
      if (at > end) return {Verdict::Junk, 0};
      ++walked;
    }
    if (walked != count) return {Verdict::Junk, 0};
    return {Verdict::Record, static_cast<uint32_t>(end)};
  }
  // Any type other than a group is a single framed record whose body length sits in bytes 4–5.
  if (avail < kRecordHeaderSize) return {Verdict::Wait, kRecordHeaderSize};
  size_t len = u16(p + 4);
  if (len > kMaxBodyLen) return {Verdict::Junk, 0};
  size_t size = framed_size(len);
  if (avail < size) return {Verdict::Wait, static_cast<uint32_t>(size)};
  uint8_t type = p[0];
  // Event records have fixed body lengths: kBusBodyLen for bus events and kSyncBodyLen for the
  // other event types. Any other length is treated as junk, so random bytes are less likely to
  // pass as an event.
  if (is_event_type(type) && len != (type == kTypeBus ? kBusBodyLen : kSyncBodyLen)) {
    return {Verdict::Junk, 0};
  }
  return {Verdict::Record, static_cast<uint32_t>(size)};
}

template <typename Out>
void RecordParser::parse_into(std::span<const uint8_t> chunk, Out& out) {
  stats_.bytes_in = add_saturating(stats_.bytes_in, chunk.size());
  // Unconsumed carried bytes come first. parse_carry returns the chunk offset where parsing in
  // place resumes.
  size_t pos = carry_pos_ < carry_.size() ? parse_carry(chunk, out) : 0;
  // If the carry is still non-empty, the whole chunk went into it while completing one record, so
  // there is nothing left to parse in place.
  if (carry_pos_ >= carry_.size()) {
    // Nothing carried: parse the chunk in place and keep only its unfinished tail.
    carry_.clear();
    carry_pos_ = 0;
    const uint8_t* base = chunk.data();
    size_t size = chunk.size();
    // Fewer than 4 remaining bytes, or a Wait verdict, ends the loop. The rest of the chunk, at
    // most one unfinished record, is copied into the carry.
    while (size - pos >= kJunkStep) {
      Frame f = examine(base + pos, size - pos);
      if (f.verdict == Verdict::Wait) break;
      if (f.verdict == Verdict::Junk) {
        take_junk_step(out);
        pos += kJunkStep;
      } else {
        take_record(base + pos, f.size, out);
        pos += f.size;
      }
    }
    carry_.insert(carry_.end(), base + pos, base + size);
  }
  // Runs on every call, so a pending transaction never keeps a view into the chunk or into the
  // batch's open area past the call.
  carry_pending(out, pending_);
  end_of_call();
}

// Continues at the carried bytes, pulling from the chunk only what the record there needs.
// Returns where in-place parsing of the chunk continues (the chunk's size when it ran out
// inside a record, whose bytes are then all in the carry).
template <typename Out>
size_t RecordParser::parse_carry(std::span<const uint8_t> chunk, Out& out) {
  // The count of chunk bytes already copied into the carry. They sit at its end.
  size_t taken = 0;
  while (carry_pos_ < carry_.size()) {
    size_t avail = carry_.size() - carry_pos_;
    // Once the unconsumed carry is no longer than `taken`, all of it comes from this chunk. For
    // example, taken 10 and avail 4 resume in place at chunk offset 6.
    if (avail <= taken) {
      // Only bytes of this chunk are left: go on in place.
      carry_.clear();
      carry_pos_ = 0;
      return taken - avail;
    }
    Frame f = examine(carry_.data() + carry_pos_, avail);
    if (f.verdict == Verdict::Wait) {
      // Pulls only the missing bytes. For example, needing 12 bytes with 5 carried pulls 7. A pull
      // of 0 means the chunk is used up.
      size_t pull = std::min<size_t>(f.size - avail, chunk.size() - taken);
      if (pull == 0) break;
      // Drop what was consumed first, so the carry never holds more than one record.
      carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(carry_pos_));
      carry_pos_ = 0;
      carry_.insert(carry_.end(), chunk.data() + taken, chunk.data() + taken + pull);
      taken += pull;
    } else if (f.verdict == Verdict::Junk) {
      take_junk_step(out);
      carry_pos_ += kJunkStep;
    } else {
      take_record(carry_.data() + carry_pos_, f.size, out);
      carry_pos_ += f.size;
    }
  }
  return taken;
}

// Compacts the carry so that the next call starts at index 0, then applies the backlog limit.
void RecordParser::end_of_call() {
  if (carry_pos_ != 0) {
    carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(carry_pos_));
    carry_pos_ = 0;
  }
  if (carry_.size() > kMaxBacklog) {
    size_t cut = carry_.size() - kBacklogKept;
    carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(cut));
    stats_.junk_bytes = add_saturating(stats_.junk_bytes, cut);
    synced_ = false;
    good_run_ = 0;
  }
}

template <typename Out>
void RecordParser::take_junk_step(Out& out) {
  // The transaction being assembled is emitted first: junk ends it, and this keeps records in
  // stream order.
  emit_pending(out);
  stats_.junk_bytes = add_saturating(stats_.junk_bytes, kJunkStep);
  ++stats_.junk_spots;
  // resyncs counts each loss of sync once, not each junk step.
  if (synced_) ++stats_.resyncs;
  synced_ = false;
  good_run_ = 0;
}

// While hunting every record is dropped; recognised ones count towards the sync run.
void RecordParser::hunt(uint8_t type) {
  // Framed records of unknown type neither advance nor reset the run.
  if (type != kTypeGroup && !is_event_type(type)) return;
  if (++good_run_ >= kSyncRunLength) {
    synced_ = true;
    good_run_ = 0;
  }
}

template <typename T, typename Out>
void RecordParser::emit_event(T body, const uint8_t* p, size_t size, Out& out) {
  emit_pending(out);
  out.emplace_back(std::move(body), std::span<const uint8_t>(p, size));
  account(out.back());
}

template <typename Out>
void RecordParser::take_record(const uint8_t* p, size_t size, Out& out) {
  uint8_t type = p[0];
  // While hunting, framed records are dropped without being counted in the statistics.
  if (options_.require_sync && !synced_) {
    hunt(type);
    return;
  }
  if (type == kTypeGroup) {
    take_group(p, size, out);
    return;
  }
  // The last byte of every event record is the usage value.
  uint8_t usage = p[size - 1];
  switch (type) {
    case kTypeSync:
      emit_event(SyncEvent{u56(p + 6), usage}, p, size, out);
      return;
    case kTypeIo:
      emit_event(IoEvent{u56(p + 6), p[13], usage}, p, size, out);
      return;
    case kTypeBus: {
      BusEvent bus;
      // Until a sync record has set ts_base_, bus time stamps stay empty, because the 24-bit low
      // part cannot be widened without a base.
      if (ts_base_) bus.ts = widen_ts24(*ts_base_, u24(p + 1));
      bus.id = p[6];
      bus.phase = p[7];
      bus.aux = u16(p + 8);
      bus.usage = usage;
      emit_event(bus, p, size, out);
      return;
    }
    case kTypeOverflow: {
      OverflowEvent overflow;
      overflow.reason = p[6];
      overflow.lost = u24(p + 7);
      std::copy(p + 10, p + 14, overflow.gap.begin());
      overflow.usage = usage;
      emit_event(overflow, p, size, out);
      return;
    }
    case kTypeDropped:
      emit_event(DroppedEvent{u32(p + 8), p[6], usage}, p, size, out);
      return;
    default:
      // Unknown types are still emitted, with their body length and type, so no framed bytes are
      // lost.
      ++stats_.unknown_records;
      emit_event(UnknownRecord{u16(p + 4), type}, p, size, out);
      return;
  }
}

// Requires: p is a well-formed packet group.
void RecordParser::fill_group(Transaction& t, const uint8_t* p) const {
  // Byte 3 holds len_nz, resp and type. Byte 4 holds split and addr. Byte 5 holds the flags and
  // ep. Byte 11 is usage.
  t.len_nz = (p[3] & 0x80) != 0;
  t.resp = (p[3] >> 4) & 0x07;
  t.type = p[3] & 0x0F;
  t.split = (p[4] & 0x80) != 0;
  t.addr = p[4] & 0x7F;
  t.incomplete = (p[5] & 0x80) != 0;
  t.error = (p[5] & 0x40) != 0;
  t.crc_err = (p[5] & 0x20) != 0;
  t.pid_err = (p[5] & 0x10) != 0;
  t.ep = p[5] & 0x0F;
  t.usage = p[11];
  // The speed comes from the latest speed bus event seen by account(), if any.
  t.speed = speed_;
  t.packets.resize(p[6]);
  size_t at = kGroupHeaderSize;
  for (TransactionPacket& packet : t.packets) {
    const uint8_t* q = p + at;
    packet.pid_err = (q[0] & 0x80) != 0;
    packet.crc_err = (q[0] & 0x40) != 0;
    packet.code = q[0] & 0x3F;
    packet.ts_low24 = u24(q + 1);
    if (ts_base_) packet.ts = widen_ts24(*ts_base_, packet.ts_low24);
    packet.len = u16(q + 4);
    packet.has_payload = options_.keep_payload;
    // Offsets count from the start of the record's raw bytes, past the packet header.
    packet.payload_offset = static_cast<uint32_t>(at + kRecordHeaderSize);
    t.data_len += packet_data_len(packet.code, packet.len);
    at += framed_size(packet.len);
  }
  // packets[0] exists because examine() rejects groups with a count of 0.
  t.ts = t.packets[0].ts;
  t.ts_low24 = t.packets[0].ts_low24;
}

template <typename Out>
void RecordParser::take_group(const uint8_t* p, size_t size, Out& out) {
  const uint8_t* first = p + kGroupHeaderSize;  // the first packet
  uint8_t code = first[0] & 0x3F;
  bool single = p[6] == 1;
  if (pending_) {
    // Only one data packet is merged per transaction. A second data group ends the pending
    // transaction below.
    bool data = single && is_data_code(code) && !pending_has_data_;
    bool handshake = single && is_handshake_code(code);
    if (data || handshake) {
      // Merge the group's one packet into the pending transaction.
      Transaction& pt = pending_->transaction();
      RawBytes& raw = pending_->raw();
      TransactionPacket& packet = pt.packets.append();
      packet.pid_err = (first[0] & 0x80) != 0;
      packet.crc_err = (first[0] & 0x40) != 0;
      packet.code = code;
      packet.ts_low24 = u24(first + 1);
      if (ts_base_) packet.ts = widen_ts24(*ts_base_, packet.ts_low24);
      packet.len = u16(first + 4);
      packet.has_payload = options_.keep_payload;
      // The group is appended after the current raw bytes, so its payload starts after those
      // bytes, the group header and the packet header.
      packet.payload_offset = static_cast<uint32_t>(raw.size() + kGroupHeaderSize + kRecordHeaderSize);
      pt.error = false;
      pt.crc_err = pt.crc_err || (p[5] & 0x20) != 0;
      pt.pid_err = pt.pid_err || (p[5] & 0x10) != 0;
      if (data) {
        // Keeps room for the handshake group that usually follows, so appending it does not
        // reallocate.
        extend_pending(out, raw, {p, size}, kHandshakeGroupSize);
        pt.data_len += packet_data_len(code, packet.len);
        pt.len_nz = pt.data_len != 0;
        pending_has_data_ = true;
        return;
      }
      extend_pending(out, raw, {p, size}, 0);
      // A handshake completes the transaction: its response code is taken from the handshake
      // group, and the transaction is emitted at once.
      pt.resp = (p[3] >> 4) & 0x07;
      pt.incomplete = false;
      emit_pending(out);
      return;
    }
    // A group that cannot be merged closes the pending transaction and is then handled as a new
    // group.
    emit_pending(out);
  }
  // An opening group: incomplete, no response, one token packet, and a token type.
  uint8_t type = p[3] & 0x0F;
  bool opens = single && (p[5] & 0x80) != 0 && (p[3] & 0x70) == 0 &&
               (code == kCodeOut || code == kCodePing || code == kCodeIn || code == kCodeSetup) &&
               (type == kTypeOut || type == kTypePing || type == kTypeIn || type == kTypeSetup);
  if (opens) {
    // An opening group waits in pending_ for its data and handshake groups instead of being
    // emitted.
    pending_.emplace(std::in_place_type<Transaction>, open_pending(out, {p, size}));
    fill_group(pending_->transaction(), p);
    pending_has_data_ = false;
    return;
  }
  // Any other group becomes a complete transaction of its own right away.
  account(emplace_transaction(out, {p, size}, [&](CaptureRecord& record) { fill_group(record.transaction(), p); }));
}

template <typename Out>
void RecordParser::emit_pending(Out& out) {
  if (!pending_) return;
  // Moved into `out` first and then reset and counted, so pending_ never holds a record that was
  // already emitted.
  const CaptureRecord& pushed = push_pending(out, std::move(*pending_));
  pending_.reset();
  pending_has_data_ = false;
  account(pushed);
}

// Not counted in the statistics here. Counting happens when the caller passes the record to
// emit_record.
std::optional<CaptureRecord> RecordParser::take_pending() {
  std::optional<CaptureRecord> taken = std::move(pending_);
  pending_.reset();
  pending_has_data_ = false;
  return taken;
}

void RecordParser::parse(std::span<const uint8_t> chunk, std::vector<CaptureRecord>& out) { parse_into(chunk, out); }

void RecordParser::parse(std::span<const uint8_t> chunk, RecordBatch& out) { parse_into(chunk, out); }

void RecordParser::parse(std::span<const uint8_t> chunk, ChunkRecords& out) {
  // The chunk is set only for this call, so keep() can return views only while the chunk is known
  // to be live.
  out.set_chunk(chunk);
  parse_into(chunk, out);
  out.set_chunk({});
}

void RecordParser::finish(std::vector<CaptureRecord>& out) { emit_pending(out); }
void RecordParser::finish(ChunkRecords& out) { emit_pending(out); }

std::vector<CaptureRecord> RecordParser::finish() {
  std::vector<CaptureRecord> out;
  finish(out);
  return out;
}

std::vector<CaptureRecord> RecordParser::parse(std::span<const uint8_t> chunk) {
  std::vector<CaptureRecord> out;
  parse(chunk, out);
  return out;
}

void RecordParser::emit_record(CaptureRecord record, std::vector<CaptureRecord>& out) {
  out.push_back(std::move(record));
  account(out.back());
}

void RecordParser::emit_record(CaptureRecord record, RecordBatch& out) { account(out.push_back(std::move(record))); }

// Besides counting, this updates the state later records depend on: a sync sets ts_base_ and a
// speed bus event sets speed_. Records dropped while hunting never reach this function.
void RecordParser::account(const CaptureRecord& record) {
  ParserStats& s = stats_;
  ++s.records;
  switch (record.kind()) {
    case RecordKind::Transaction: {
      const Transaction& t = record.transaction();
      ++s.transactions;
      s.packets += t.packets.size();
      s.crc_errors += t.crc_err;
      s.pid_errors += t.pid_err;
      s.incomplete += t.incomplete;
      s.transaction_errors += t.error;
      for (const TransactionPacket& packet : t.packets) {
        if (is_data_code(packet.code)) {
          ++s.data_packets;
          s.data_bytes += packet_data_len(packet.code, packet.len);
        } else if (packet.code == kCodeSof) {
          ++s.sof_packets;
        }
      }
      // Transaction usage values above 64 are ignored and do not replace sdram_usage.
      if (t.usage && *t.usage <= 64) s.sdram_usage = *t.usage;
      if (t.ts) s.last_ts = s.sdram_usage_ts = t.ts;
      break;
    }
    case RecordKind::Sync: {
      const SyncEvent& e = record.sync();
      ++s.sync_records;
      s.sdram_usage = e.usage;
      s.sdram_usage_ts = s.last_ts = e.ts;
      ts_base_ = e.ts;
      break;
    }
    case RecordKind::Io: {
      const IoEvent& e = record.io();
      ++s.io_events;
      s.sdram_usage = e.usage;
      s.last_ts = e.ts;
      break;
    }
    case RecordKind::Bus: {
      const BusEvent& e = record.bus();
      ++s.bus_events;
      s.sdram_usage = e.usage;
      // Only the low two bits of aux are taken as the speed.
      if (e.id == kBusEventSpeed) s.speed = speed_ = static_cast<uint8_t>(e.aux & 0x03);
      if (e.ts) s.last_ts = e.ts;
      break;
    }
    case RecordKind::Overflow: {
      const OverflowEvent& e = record.overflow();
      ++s.overflow_reports;
      // Each set bit of the reason counts once in its own slot. For example, reason 0b101 adds one
      // to slots 0 and 2.
      for (size_t bit = 0; bit < s.e4_reasons.size(); ++bit) s.e4_reasons[bit] += (e.reason >> bit) & 1;
      s.sdram_usage = e.usage;
      break;
    }
    case RecordKind::Dropped: {
      const DroppedEvent& e = record.dropped();
      ++s.dropped_reports;
      s.dropped_packets = add_saturating(s.dropped_packets, e.packets);
      for (size_t bit = 0; bit < s.e5_flags.size(); ++bit) s.e5_flags[bit] += (e.flags >> bit) & 1;
      s.sdram_usage = e.usage;
      break;
    }
    case RecordKind::Unknown:
      break;
  }
}

}  // namespace zub::proto
