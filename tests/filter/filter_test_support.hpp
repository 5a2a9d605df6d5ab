// Helpers of the filter tests: a readable text of a syntax tree and a transaction builder.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "filter/filter_ast.hpp"
#include "proto/record.hpp"

namespace zub::filter::test {

// Compare(addr == 5), In(addr, 1, 'x'), Truthy(ep), Const(true), Not(...), And(..., ...).
inline std::string tree_text(const FilterTree& tree, FilterNodeId id) {
  // Recurses once per tree level, which suits the small trees of parser tests but not the deepest
  // filters.
  const FilterNode& node = tree.node(id);
  // Numbers use fmt's default format; text is wrapped in single quotes as it stands, with no
  // escaping.
  auto literal_text = [](const FilterValue& value) {
    return value.kind == FilterValue::Kind::Number ? fmt::format("{}", value.number) : "'" + value.text + "'";
  };
  switch (node.kind) {
    case FilterNodeKind::Const:
      return node.value ? "Const(true)" : "Const(false)";
    case FilterNodeKind::Not:
      // A Not node is printed from its first operand only.
      return "Not(" + tree_text(tree, tree.operands(node)[0]) + ")";
    case FilterNodeKind::And:
    case FilterNodeKind::Or: {
      std::string text = node.kind == FilterNodeKind::And ? "And(" : "Or(";
      // Puts ", " between operands but not before the first, so And(a, b, c) lists a flattened
      // chain in order.
      bool first = true;
      for (FilterNodeId operand : tree.operands(node)) {
        if (!first) text += ", ";
        first = false;
        text += tree_text(tree, operand);
      }
      return text + ")";
    }
    case FilterNodeKind::Compare:
      // A Compare is printed with its first literal only; In lists all of them.
      return fmt::format("Compare({} {} {})", filter_field_name(node.field), compare_op_text(node.op),
                         literal_text(tree.literals(node)[0]));
    case FilterNodeKind::In: {
      std::string text = fmt::format("In({}", filter_field_name(node.field));
      for (const FilterValue& value : tree.literals(node)) text += ", " + literal_text(value);
      return text + ")";
    }
    case FilterNodeKind::Truthy:
      return fmt::format("Truthy({})", filter_field_name(node.field));
  }
  // Reached only for a kind value outside the enumerators handled above.
  return "?";
}

inline std::string tree_text(const FilterTree& tree) { return tree_text(tree, tree.root()); }

// Tx().addr(3).resp(2).packet(kCodeAck, 3): a transaction with only the named fields set.
class Tx {
 public:
  // Each setter returns *this so calls chain; fields not named keep the Transaction's own initial
  // values.
  Tx& addr(uint8_t v) { t_.addr = v; return *this; }
  Tx& ep(uint8_t v) { t_.ep = v; return *this; }
  Tx& type(uint8_t v) { t_.type = v; return *this; }
  Tx& resp(uint8_t v) { t_.resp = v; return *this; }
  Tx& data_len(uint64_t v) { t_.data_len = v; return *this; }
  Tx& ts(uint64_t v) { t_.ts = v; return *this; }
  Tx& speed(uint8_t v) { t_.speed = v; return *this; }
  Tx& len_nz() { t_.len_nz = true; return *this; }
  Tx& split() { t_.split = true; return *this; }
  Tx& incomplete() { t_.incomplete = true; return *this; }
  Tx& error() { t_.error = true; return *this; }
  Tx& crc_err() { t_.crc_err = true; return *this; }
  Tx& pid_err() { t_.pid_err = true; return *this; }
  // Appends, so packets keep the order of the calls.
  Tx& packet(uint8_t code, uint16_t len) {
    proto::TransactionPacket p;
    p.code = code;
    p.len = len;
    t_.packets.push_back(p);
    return *this;
  }
  // Returns a copy of t_, so a chain can be passed wherever a Transaction is expected, as matches
  // takes it.
  operator proto::Transaction() const { return t_; }  // NOLINT: builder

 private:
  proto::Transaction t_;
};

}  // namespace zub::filter::test
