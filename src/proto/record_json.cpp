// JSON view of one record, written through the streaming writer.
#include "proto/record_json.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>

#include "base/hex.hpp"
#include "json/primitives.hpp"
#include "json/reader.hpp"
#include "json/stream_writer.hpp"
#include "proto/names.hpp"

namespace zub::proto {

namespace {

// Divisor that turns tick counts into the ts_us microseconds: a ts of 120 ticks becomes 2.0.
constexpr double kTicksPerMicrosecond = 60.0;
// Share of the buffer that one usage unit stands for, matching the 1/64 units the records carry; a
// sync usage of 32 gives usage_pct 32 × 0.015625 × 100 = 50.
constexpr double kUsageUnitFraction = 0.015625;

using json::StreamWriter;

// Each member overload writes one key and then its value. Every view below writes its keys in
// alphabetical order, and write_transaction_text spells out the same order, so both transaction
// paths give identical text.
void member(StreamWriter& w, std::string_view name, uint64_t v) {
  w.key(name);
  w.value(v);
}
void member(StreamWriter& w, std::string_view name, bool v) {
  w.key(name);
  w.value(v);
}
void member(StreamWriter& w, std::string_view name, std::string_view v) {
  w.key(name);
  w.value(v);
}
// Without it a literal would pick the bool overload.
void member(StreamWriter& w, std::string_view name, const char* v) { member(w, name, std::string_view(v)); }
// An absent value is written as null rather than the key being left out, so a record's key set
// depends only on its kind.
void member(StreamWriter& w, std::string_view name, const std::optional<uint64_t>& v) {
  w.key(name);
  if (v) {
    w.value(*v);
  } else {
    w.null();
  }
}
// The byte is widened so that it goes through the writer's unsigned 64-bit overload.
void member(StreamWriter& w, std::string_view name, const std::optional<uint8_t>& v) {
  w.key(name);
  if (v) {
    w.value(uint64_t{*v});
  } else {
    w.null();
  }
}
// ts_us is always written: the tick count divided by kTicksPerMicrosecond as a double, or null
// when there is no time base.
void ts_us_member(StreamWriter& w, const std::optional<uint64_t>& ts) {
  w.key("ts_us");
  if (ts) {
    w.value(static_cast<double>(*ts) / kTicksPerMicrosecond);
  } else {
    w.null();
  }
}
// Unlike the other optional members, seq is left out entirely when absent rather than written as
// null.
void seq_member(StreamWriter& w, const std::optional<uint64_t>& seq) {
  if (seq) member(w, "seq", *seq);
}

// Writes one packet object. data_hex and data_truncated appear only when the record kept the
// payload. With max_data 4 and a 10-byte payload, data_hex has 8 hex digits and data_truncated is
// true. data_len comes from packet_data_len, while len is the raw packet length.
void write_packet(StreamWriter& w, const CaptureRecord& record, const TransactionPacket& p, size_t max_data) {
  w.begin_object();
  member(w, "code", uint64_t{p.code});
  member(w, "crc_err", p.crc_err);
  std::optional<std::span<const uint8_t>> payload = record.payload(p);
  if (payload) {
    w.key("data_hex");
    w.hex_value(payload->data(), std::min(max_data, payload->size()));
  }
  member(w, "data_len", uint64_t{packet_data_len(p.code, p.len)});
  if (payload) member(w, "data_truncated", payload->size() > max_data);
  member(w, "len", uint64_t{p.len});
  member(w, "name", packet_code_name(p.code));
  member(w, "pid_err", p.pid_err);
  member(w, "ts", p.ts);
  member(w, "ts_low24", uint64_t{p.ts_low24});
  w.end_object();
}

// Token-by-token form of the transaction view, with one writer call per key and value.
// write_record_json uses it only when the single-buffer path returns false.
void write_transaction(StreamWriter& w, const CaptureRecord& record, size_t max_data,
                       const std::optional<uint64_t>& seq) {
  const Transaction& t = record.transaction();
  w.begin_object();
  member(w, "addr", uint64_t{t.addr});
  member(w, "crc_err", t.crc_err);
  member(w, "data_len", t.data_len);
  member(w, "dir", direction_name(t.type));
  member(w, "ep", uint64_t{t.ep});
  member(w, "error", t.error);
  member(w, "incomplete", t.incomplete);
  member(w, "len_nz", t.len_nz);
  w.key("packets");
  w.begin_array();
  for (const TransactionPacket& p : t.packets) write_packet(w, record, p, max_data);
  w.end_array();
  member(w, "pid_err", t.pid_err);
  member(w, "resp", uint64_t{t.resp});
  member(w, "resp_name", response_name(t.resp));
  seq_member(w, seq);
  member(w, "speed", t.speed);
  member(w, "split", t.split);
  member(w, "ts", t.ts);
  member(w, "ts_low24", uint64_t{t.ts_low24});
  ts_us_member(w, t.ts);
  member(w, "type", uint64_t{t.type});
  member(w, "type_name", transaction_type_name(t.type));
  member(w, "usage", t.usage);
  w.end_object();
}

// The transaction view assembled straight into the writer's buffer: one room check per record
// instead of one per token. Its bytes are those of write_transaction.
class TransactionText {
 public:
  // Writes at `at` with no bounds checks, so the caller must already hold enough room for
  // everything put through it.
  explicit TransactionText(char* at) : at_(at) {}

  char* end() const { return at_; }

  // A literal key with its punctuation, e.g. `,"ep":`.
  template <size_t N>
  void put(const char (&text)[N]) {
    // N - 1 leaves out the literal's terminating NUL.
    std::memcpy(at_, text, N - 1);
    at_ += N - 1;
  }
  void number(uint64_t v) { at_ = json::put_unsigned(at_, v); }
  void flag(bool v) {
    if (v) {
      put("true");
    } else {
      put("false");
    }
  }
  void number(const std::optional<uint64_t>& v) {
    if (v) {
      number(*v);
    } else {
      put("null");
    }
  }
  void number(const std::optional<uint8_t>& v) {
    if (v) {
      number(uint64_t{*v});
    } else {
      put("null");
    }
  }
  void ts_us(const std::optional<uint64_t>& ts) {
    if (ts) {
      at_ = json::put_double(at_, static_cast<double>(*ts) / kTicksPerMicrosecond);
    } else {
      put("null");
    }
  }
  // False when the name needs escaping (the caller falls back to the token path).
  bool name(std::string_view text) {
    // put_plain_string gives null when the text would need escaping, and at_ is then left where it
    // was.
    char* end = json::put_plain_string(at_, text);
    if (end == nullptr) return false;
    at_ = end;
    return true;
  }
  // Two lowercase hex digits per byte, between quotes.
  void hex(const uint8_t* bytes, size_t size) {
    *at_++ = '"';
    at_ = base::put_hex_lower(at_, bytes, size);
    *at_++ = '"';
  }

 private:
  char* at_;
};

// Most bytes of a transaction's view and of a packet's besides names and hex digits: keys and
// punctuation, and numbers of at most kNumberTextMax bytes each.
constexpr size_t kTransactionTextMax = 256 + 20 * json::kNumberTextMax;
constexpr size_t kPacketTextMax = 160 + 10 * json::kNumberTextMax;

// A transaction view's text given what its fixed part and each packet take besides names and
// hex digits.
size_t transaction_text_size(const Transaction& t, size_t max_data, size_t fixed, size_t per_packet) noexcept {
  // Names are counted at their exact lengths, and hex at two characters per kept byte, capped at
  // max_data. A packet with a 10-byte kept payload and max_data 4 adds per_packet, its name's
  // length and 8.
  size_t size = fixed + direction_name(t.type).size() + response_name(t.resp).size() +
                transaction_type_name(t.type).size();
  for (const TransactionPacket& p : t.packets) {
    size += per_packet + packet_code_name(p.code).size();
    if (p.has_payload) size += 2 * std::min<size_t>(max_data, p.len);
  }
  return size;
}

// Whether the view fitted the writer's buffer; false leaves the writer as it was.
bool write_transaction_text(StreamWriter& w, const CaptureRecord& record, size_t max_data,
                            const std::optional<uint64_t>& seq) {
  const Transaction& t = record.transaction();
  const std::string_view dir = direction_name(t.type);
  const std::string_view resp = response_name(t.resp);
  const std::string_view type = transaction_type_name(t.type);
  // Generous room: the text is written without further checks.
  char* start = w.begin_raw_value(transaction_text_size(t, max_data, kTransactionTextMax, kPacketTextMax));
  // Null means the writer could not hand out that much room, so nothing has been written and the
  // token path takes over.
  if (start == nullptr) return false;
  TransactionText o(start);
  o.put("{\"addr\":");
  o.number(uint64_t{t.addr});
  o.put(",\"crc_err\":");
  o.flag(t.crc_err);
  o.put(",\"data_len\":");
  o.number(t.data_len);
  o.put(",\"dir\":");
  // Returning before end_raw_value abandons the text written so far, and the caller then writes
  // the whole view through write_transaction.
  if (!o.name(dir)) return false;
  o.put(",\"ep\":");
  o.number(uint64_t{t.ep});
  o.put(",\"error\":");
  o.flag(t.error);
  o.put(",\"incomplete\":");
  o.flag(t.incomplete);
  o.put(",\"len_nz\":");
  o.flag(t.len_nz);
  o.put(",\"packets\":[");
  // Every packet after the first is opened with a comma, which keeps the array valid JSON.
  bool first = true;
  for (const TransactionPacket& p : t.packets) {
    if (first) {
      o.put("{\"code\":");
    } else {
      o.put(",{\"code\":");
    }
    first = false;
    o.number(uint64_t{p.code});
    o.put(",\"crc_err\":");
    o.flag(p.crc_err);
    const std::optional<std::span<const uint8_t>> payload = record.payload(p);
    if (payload) {
      o.put(",\"data_hex\":");
      o.hex(payload->data(), std::min(max_data, payload->size()));
    }
    o.put(",\"data_len\":");
    o.number(uint64_t{packet_data_len(p.code, p.len)});
    if (payload) {
      o.put(",\"data_truncated\":");
      o.flag(payload->size() > max_data);
    }
    o.put(",\"len\":");
    o.number(uint64_t{p.len});
    o.put(",\"name\":");
    if (!o.name(packet_code_name(p.code))) return false;
    o.put(",\"pid_err\":");
    o.flag(p.pid_err);
    o.put(",\"ts\":");
    o.number(p.ts);
    o.put(",\"ts_low24\":");
    o.number(uint64_t{p.ts_low24});
    o.put("}");
  }
  o.put("],\"pid_err\":");
  o.flag(t.pid_err);
  o.put(",\"resp\":");
  o.number(uint64_t{t.resp});
  o.put(",\"resp_name\":");
  if (!o.name(resp)) return false;
  // As in seq_member, the key appears only when a sequence number was given.
  if (seq) {
    o.put(",\"seq\":");
    o.number(*seq);
  }
  o.put(",\"speed\":");
  o.number(t.speed);
  o.put(",\"split\":");
  o.flag(t.split);
  o.put(",\"ts\":");
  o.number(t.ts);
  o.put(",\"ts_low24\":");
  o.number(uint64_t{t.ts_low24});
  o.put(",\"ts_us\":");
  o.ts_us(t.ts);
  o.put(",\"type\":");
  o.number(uint64_t{t.type});
  o.put(",\"type_name\":");
  if (!o.name(type)) return false;
  o.put(",\"usage\":");
  o.number(t.usage);
  o.put("}");
  // Commits the text up to where it actually ended, which is usually short of the room reserved.
  w.end_raw_value(o.end());
  return true;
}

// Bounds of the text of one transaction view and of one packet's besides names and hex digits:
// keys and punctuation (212 and 111 bytes, quotes of names and hex included) plus each
// number and flag at its widest (a byte 3 digits or "null", a 64-bit count 20, a double
// kNumberTextMax characters, a flag 5).
constexpr size_t kTransactionBound = 212 + 6 * 4 + 8 + 3 * 20 + json::kNumberTextMax + 6 * 5;
// Tally for one packet, following the formula above: its keys and punctuation, then each number
// and flag at its widest.
constexpr size_t kPacketBound = 111 + 3 + 2 * 5 + 20 + 8 + 3 * 5;
// Used for every record kind except transactions; bus events add their name's length because that
// name varies with the id.
constexpr size_t kEventBound = 96 + 7 * json::kNumberTextMax;

}  // namespace

// Upper bound on the bytes write_record_json produces for this record with the same max_data.
// Transactions are measured packet by packet through transaction_text_size, using the exact bounds
// rather than the larger room the fast path asks for.
size_t record_json_size_bound(const CaptureRecord& record, size_t max_data) noexcept {
  switch (record.kind()) {
    case RecordKind::Transaction:
      return transaction_text_size(record.transaction(), max_data, kTransactionBound, kPacketBound);
    case RecordKind::Bus:
      return kEventBound + bus_event_name(record.bus().id).size();
    default:
      return kEventBound;
  }
}

// Writes one record's view in the form chosen by its kind. For transactions the single-buffer text
// is tried first, and the token path runs only when that fails.
void write_record_json(StreamWriter& w, const CaptureRecord& record, size_t max_data,
                       std::optional<uint64_t> seq) {
  switch (record.kind()) {
    case RecordKind::Transaction:
      if (!write_transaction_text(w, record, max_data, seq)) write_transaction(w, record, max_data, seq);
      return;
    case RecordKind::Sync: {
      const SyncEvent& e = record.sync();
      w.begin_object();
      member(w, "kind", "sync");
      seq_member(w, seq);
      member(w, "ts", e.ts);
      ts_us_member(w, e.ts);
      member(w, "usage", uint64_t{e.usage});
      w.key("usage_pct");
      // Percentage of the buffer in use, derived from the raw usage, which is also written as it
      // stands.
      w.value(static_cast<double>(e.usage) * kUsageUnitFraction * 100.0);
      w.end_object();
      return;
    }
    case RecordKind::Io: {
      const IoEvent& e = record.io();
      w.begin_object();
      w.key("changed");
      w.begin_array();
      w.value((e.lines & 0x04) != 0);
      w.value((e.lines & 0x08) != 0);
      w.end_array();
      member(w, "kind", "io");
      w.key("levels");
      w.begin_array();
      w.value(uint64_t{e.lines & 0x01u});
      w.value(uint64_t{(e.lines >> 1) & 0x01u});
      w.end_array();
      seq_member(w, seq);
      member(w, "ts", e.ts);
      ts_us_member(w, e.ts);
      member(w, "usage", uint64_t{e.usage});
      w.end_object();
      return;
    }
    case RecordKind::Bus: {
      const BusEvent& e = record.bus();
      w.begin_object();
      member(w, "aux", uint64_t{e.aux});
      member(w, "id", uint64_t{e.id});
      member(w, "kind", "bus");
      member(w, "name", bus_event_name(e.id));
      member(w, "phase", uint64_t{e.phase});
      seq_member(w, seq);
      // Bus events carry ts but no ts_us member, unlike sync and io events.
      member(w, "ts", e.ts);
      member(w, "usage", uint64_t{e.usage});
      w.end_object();
      return;
    }
    case RecordKind::Overflow: {
      const OverflowEvent& e = record.overflow();
      w.begin_object();
      w.key("gap");
      w.begin_array();
      // The gap bytes are written as a number array in their stream order.
      for (uint8_t g : e.gap) w.value(uint64_t{g});
      w.end_array();
      member(w, "kind", "overflow");
      member(w, "lost", uint64_t{e.lost});
      member(w, "reason", uint64_t{e.reason});
      seq_member(w, seq);
      member(w, "usage", uint64_t{e.usage});
      w.end_object();
      return;
    }
    case RecordKind::Dropped: {
      const DroppedEvent& e = record.dropped();
      w.begin_object();
      member(w, "flags", uint64_t{e.flags});
      member(w, "kind", "dropped");
      member(w, "packets", uint64_t{e.packets});
      seq_member(w, seq);
      member(w, "usage", uint64_t{e.usage});
      w.end_object();
      return;
    }
    case RecordKind::Unknown: {
      const UnknownRecord& e = record.unknown();
      w.begin_object();
      member(w, "kind", "unknown");
      member(w, "len", uint64_t{e.len});
      seq_member(w, seq);
      member(w, "type", uint64_t{e.type});
      w.end_object();
      return;
    }
  }
}

// Appends the view to `out` through a writer built over that string, leaving any text already
// there in front of it.
void append_record_json(std::string& out, const CaptureRecord& record, size_t max_data,
                        std::optional<uint64_t> seq) {
  StreamWriter writer(out);
  write_record_json(writer, record, max_data, seq);
}

// Builds the value by parsing the streamed text back, so it can never differ from what
// write_record_json emits. seq is not passed, so the value has no seq key.
nlohmann::json record_to_json(const CaptureRecord& record, size_t max_data) {
  // The streamed text is the one definition of the view; the value is read back from it.
  std::string text;
  append_record_json(text, record, max_data);
  return json::parse(text);
}

}  // namespace zub::proto
