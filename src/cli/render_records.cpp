// The table of live records: one row per transaction, event rows on request, and a footer
// with the live ring's count and sequence range.
#include "cli/render_records.hpp"

#include <cmath>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cli/output.hpp"

namespace zub::cli {

namespace {

constexpr size_t kSeqWidth = 8;
constexpr size_t kTimeWidth = 14;
constexpr size_t kKindWidth = 11;
constexpr size_t kDirWidth = 5;
constexpr size_t kAddrWidth = 4;
constexpr size_t kEpWidth = 3;
constexpr size_t kRespWidth = 8;
constexpr size_t kLenWidth = 5;

// The DATA column holds at most this many bytes; a longer text keeps kDataKeep and an ellipsis.
constexpr size_t kDataMax = 72;
// 69 kept bytes plus the three-byte ellipsis make exactly kDataMax bytes. A 100-byte hex text
// becomes its first 69 bytes and "…", 72 bytes in all.
constexpr size_t kDataKeep = 69;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

// Plain decimal, with no separators or padding.
std::string count_text(uint64_t value) { return fmt::format("{}", value); }

// Numbers are right-aligned and texts left-aligned. Two spaces set DATA apart from LEN, and DATA
// is not padded.
void print_columns(std::ostream& out, std::string_view seq, std::string_view time, std::string_view kind,
                   std::string_view dir, std::string_view addr, std::string_view ep, std::string_view resp,
                   std::string_view len, std::string_view data) {
  out << align_right(seq, kSeqWidth) << ' ' << align_right(time, kTimeWidth) << ' ' << align_left(kind, kKindWidth)
      << ' ' << align_left(dir, kDirWidth) << ' ' << align_right(addr, kAddrWidth) << ' ' << align_right(ep, kEpWidth)
      << ' ' << align_left(resp, kRespWidth) << ' ' << align_right(len, kLenWidth) << "  " << data << '\n';
}

// True for the boolean true and for an unsigned number other than 0 (io levels are 0/1 numbers).
bool truth(const nlohmann::json* array, size_t index) {
  // A missing value, a non-array or a short array counts as false.
  if (array == nullptr || !array->is_array() || index >= array->size()) return false;
  const nlohmann::json& element = (*array)[index];
  if (element.is_boolean()) return element.get<bool>();
  // Only an unsigned integer counts. A float such as 1.0 or a negative number reads as 0 and so as
  // false.
  return count_value(&element) != 0;
}

std::string time_text(const nlohmann::json& record) {
  const nlohmann::json* ts = find_member(record, "ts_us");
  // Any number form is accepted and shown through format_real, so 1000.5 prints "1000.5" and
  // 1000.0 prints "1000".
  if (ts == nullptr || !ts->is_number()) return std::string(kMissingText);
  return format_real(ts->get<double>());
}

std::string data_text(const nlohmann::json& record) {
  std::string text;
  const nlohmann::json* packets = find_member(record, "packets");
  if (packets == nullptr || !packets->is_array()) return text;
  bool first = true;
  for (const auto& packet : *packets) {
    const nlohmann::json* hex = find_member(packet, "data_hex");
    // Packets without a string "data_hex" are skipped without adding a separator, so no double
    // spaces appear.
    if (hex == nullptr || !hex->is_string()) continue;
    if (!first) text.push_back(' ');
    first = false;
    text.append(*hex->get_ptr<const nlohmann::json::string_t*>());
  }
  // The length is counted in bytes, not characters.
  if (text.size() <= kDataMax) return text;
  size_t keep = kDataKeep;
  // Hex is ASCII; should anything else arrive, the cut stays on a character boundary.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  text.resize(keep);
  text.append(kEllipsis);
  return text;
}

// The usage of a sync event: floats to the nearest integer, integers as they are.
std::string usage_text(const nlohmann::json& record) {
  const nlohmann::json* usage = find_member(record, "usage_pct");
  double value = 0.0;
  // A float 49.5 rounds to 50 and -0.4 rounds to -0. An integer keeps its value, and a missing or
  // non-number usage shows 0.
  if (usage != nullptr && usage->is_number_float()) {
    value = std::round(usage->get<double>());
  } else if (usage != nullptr && usage->is_number()) {
    value = usage->get<double>();
  }
  return format_real(value + 0.0);  // + 0.0 turns a rounded -0 into 0
}

std::string event_detail(std::string_view kind, const nlohmann::json& record) {
  // For example, levels [1,0] and changed [false,true] give "IO0=1 IO1=0 · changed IO1". When
  // nothing changed, "none" is shown.
  if (kind == "io") {
    const nlohmann::json* levels = find_member(record, "levels");
    const nlohmann::json* changed = find_member(record, "changed");
    std::string changed_text;
    if (truth(changed, 0)) changed_text = "IO0";
    if (truth(changed, 1)) changed_text += changed_text.empty() ? "IO1" : "+IO1";
    if (changed_text.empty()) changed_text = "none";
    return fmt::format("IO0={} IO1={}{}changed {}", truth(levels, 0) ? 1 : 0, truth(levels, 1) ? 1 : 0, kSeparator,
                       changed_text);
  }
  if (kind == "bus") {
    return fmt::format("{} phase {} aux {}", text_field(record, "name"), count_field(record, "phase"),
                       count_field(record, "aux"));
  }
  if (kind == "sync") {
    return fmt::format("usage {}%{}seq ts {}", usage_text(record), kSeparator, count_field(record, "ts"));
  }
  if (kind == "dropped") return fmt::format("{} packets", count_field(record, "packets"));
  if (kind == "overflow") {
    return fmt::format("reason {} lost {}", count_field(record, "reason"), count_field(record, "lost"));
  }
  // An unknown event kind still gets its row, with an empty detail.
  return std::string();
}

}  // namespace

void print_records(std::ostream& out, const nlohmann::json& reply, bool show_events) {
  const nlohmann::json* records = find_member(reply, "records");
  // A missing, non-array or empty "records" list prints only "no records", with no header or
  // footer.
  if (records == nullptr || !records->is_array() || records->empty()) {
    out << "no records\n";
    return;
  }
  print_columns(out, "SEQ", "TIME_US", "KIND", "DIR", "ADDR", "EP", "RESP", "LEN", "DATA");
  for (const auto& record : *records) {
    const nlohmann::json* kind = find_member(record, "kind");
    // A record with a string "kind" is an event. Without show_events it is skipped, but it is
    // still counted in the footer's "shown" number, which is the size of the whole list.
    if (kind != nullptr && kind->is_string()) {
      if (!show_events) continue;
      const std::string& kind_text = *kind->get_ptr<const nlohmann::json::string_t*>();
      out << align_right(count_text(count_field(record, "seq")), kSeqWidth) << ' '
          << align_right(time_text(record), kTimeWidth) << ' ' << align_left(kind_text, kKindWidth) << ' '
          << event_detail(kind_text, record) << '\n';
      continue;
    }
    // Every record without a string kind is a transaction row. Its missing numbers print 0, and
    // its missing texts print "—".
    print_columns(out, count_text(count_field(record, "seq")), time_text(record), "transaction",
                  text_field(record, "dir"), count_text(count_field(record, "addr")),
                  count_text(count_field(record, "ep")), text_field(record, "resp_name"),
                  count_text(count_field(record, "data_len")), data_text(record));
  }

  const nlohmann::json* ring_member = find_member(reply, "ring");
  const nlohmann::json none;
  const nlohmann::json& ring = ring_member ? *ring_member : none;
  // next_seq 0 shows as 0 rather than wrapping below zero. For example, first_seq 1 and next_seq
  // 101 print "seq 1..100".
  const uint64_t next_seq = count_field(ring, "next_seq");
  out << '\n'
      << fmt::format("{1} shown{0}ring {2} records{0}seq {3}..{4}\n", kSeparator, records->size(),
                     count_field(ring, "count"), count_field(ring, "first_seq"), next_seq == 0 ? 0 : next_seq - 1);
  const nlohmann::json* filter = find_member(reply, "filter");
  // The filter text is printed as the reply gave it.
  if (filter != nullptr && filter->is_string()) out << "software filter: " << filter->get<std::string>() << '\n';
}

}  // namespace zub::cli
