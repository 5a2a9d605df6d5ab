// Fuzz target of the software filter: compiles the input as an expression and, when it
// compiles, checks that the precomputed program agrees with the plain tree walk on a few
// fixed transactions and on transactions described by the bytes after the first NUL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/core_error.hpp"
#include "filter/filter.hpp"
#include "filter/filter_eval.hpp"
#include "filter/filter_parts.hpp"
#include "proto/names.hpp"

namespace {

using zub::proto::Transaction;
using zub::proto::TransactionPacket;

// Hands out the input's bytes in order and 0 once they run out, so a transaction can always be
// read in full from a short tail.
class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return size_ == 0; }
  uint8_t next() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

// Reads the fields in a fixed order; in the flags byte, bits 0–5 set the booleans, bit 6 reads a
// speed byte, and bit 7 turns the length byte into a shift. For example, length byte 70 gives ~0
// >> 6, that is 2^58 − 1.
Transaction transaction_from(ByteReader& in) {
  Transaction t;
  t.addr = in.next();
  t.ep = in.next();
  t.type = in.next();
  t.resp = in.next();
  const uint8_t flags = in.next();
  t.split = flags & 1;
  t.incomplete = flags & 2;
  t.error = flags & 4;
  t.crc_err = flags & 8;
  t.pid_err = flags & 16;
  t.len_nz = flags & 32;
  if (flags & 64) t.speed = in.next();
  const uint8_t len_byte = in.next();
  t.data_len = flags & 128 ? ~uint64_t{0} >> (len_byte % 64) : len_byte;
  const uint8_t ts_kind = in.next();
  // An odd ts_kind shifts one byte left by ts_kind % 57, so a kind of 3 with a byte of 5 gives 40.
  if (ts_kind & 1) t.ts = uint64_t{in.next()} << (ts_kind % 57);
  // Taking the count modulo kMaxPackets + 1 keeps it between 0 and kMaxPackets, within what the
  // packet list holds.
  for (unsigned count = in.next() % (zub::proto::PacketList::kMaxPackets + 1); count > 0; --count) {
    TransactionPacket p;
    p.code = in.next();
    // Thirteen bits of length, from 0 up to 0x1FFF (8191).
    p.len = static_cast<uint16_t>(in.next() | (in.next() & 0x1F) << 8);
    t.packets.push_back(p);
  }
  return t;
}

// Entry 0 is left default-built; the other three set a few fields each.
std::vector<Transaction> fixed_transactions() {
  std::vector<Transaction> all(4);
  all[1].addr = 3;
  all[1].type = zub::proto::kTypeIn;
  all[1].resp = 3;
  all[1].speed = 0;
  all[1].ts = 60001;
  all[1].data_len = 8;
  TransactionPacket in;
  in.code = zub::proto::kCodeIn;
  in.len = 3;
  TransactionPacket data;
  data.code = zub::proto::kCodeData1;
  data.len = 11;
  all[1].packets.push_back(in);
  all[1].packets.push_back(data);
  all[2].type = zub::proto::kTypeSetup;
  all[2].split = true;
  all[2].speed = 2;
  all[3].type = zub::proto::kTypeOut;
  all[3].resp = 2;
  all[3].len_nz = true;
  all[3].crc_err = true;
  all[3].ts = 1;
  return all;
}

// The compiled filter and the plain tree walk from the root must agree; any difference aborts.
void check(const zub::filter::CompiledFilter& filter, const Transaction& t) {
  const bool fast = filter.matches(t);
  const zub::filter::FilterTree& tree = zub::filter::filter_parts(filter).tree;
  const bool plain = zub::filter::eval_filter_node(tree, tree.root(), t);
  if (fast != plain) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto* text_begin = reinterpret_cast<const char*>(data);
  size_t text_size = 0;
  while (text_size < size && data[text_size] != 0) ++text_size;
  const std::string_view text(text_begin, text_size);

  try {
    const zub::filter::CompiledFilter filter = zub::filter::compile_filter(text);
    if (filter.source().size() > text.size()) std::abort();
    static const std::vector<Transaction> fixed = fixed_transactions();
    for (const Transaction& t : fixed) check(filter, t);
    // Bytes after the NUL describe up to 64 more transactions.
    if (text_size < size) {
      ByteReader in(data + text_size + 1, size - text_size - 1);
      for (int i = 0; i < 64 && !in.empty(); ++i) check(filter, transaction_from(in));
    }
  } catch (const zub::base::CoreError& error) {
    if (error.kind() != zub::base::ErrorKind::Config) std::abort();
    // A refusal must be a Config error whose text starts with the 23 characters "filter error at
    // column ".
    if (std::string_view(error.message()).substr(0, 23) != "filter error at column ") std::abort();
  }
  return 0;
}
