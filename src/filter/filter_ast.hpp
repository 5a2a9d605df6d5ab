// Syntax tree of a software filter expression: fields, comparison operators, literals and
// the nodes that combine them, stored flat so that no tree operation recurses per node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zub::filter {

// Declaration order gives the field ids.
enum class FilterField : uint8_t {
  Addr,
  Ep,
  Type,
  Dir,
  Resp,
  Len,
  LenNz,
  Split,
  Incomplete,
  Error,
  CrcErr,
  PidErr,
  PktPid,
  PktLen,
  PktCode,
  Ts,
  Speed,
  Event,
};

inline constexpr size_t kFilterFieldCount = 18;

// The field a name selects, matched after ASCII lower-casing ("ADDR", "time", "event.id").
std::optional<FilterField> filter_field_by_name(std::string_view name) noexcept;

// The field's own name ("addr", "pkt.code", "ts", "event").
std::string_view filter_field_name(FilterField field) noexcept;

// pkt.pid, pkt.len and pkt.code take one value per packet of the transaction.
constexpr bool is_packet_field(FilterField field) noexcept {
  return field == FilterField::PktPid || field == FilterField::PktLen || field == FilterField::PktCode;
}

enum class CompareOp : uint8_t { Eq, Ne, Lt, Le, Gt, Ge };

// "==", "!=", "<", "<=", ">", ">=".
std::string_view compare_op_text(CompareOp op) noexcept;

// A literal of the expression.
struct FilterValue {
  enum class Kind : uint8_t { Text, Number };

  Kind kind = Kind::Number;
  double number = 0;
  std::string text;  // Kind::Text only

  static FilterValue of_number(double value) { return {Kind::Number, value, {}}; }
  static FilterValue of_text(std::string value) { return {Kind::Text, 0, std::move(value)}; }

  friend bool operator==(const FilterValue&, const FilterValue&) = default;
};

enum class FilterNodeKind : uint8_t { Const, Not, And, Or, Compare, In, Truthy };

using FilterNodeId = uint32_t;

// And and Or hold two or more operands, evaluated left to right: a chain a && b && c is one
// node, so long chains cost no depth.
struct FilterNode {
  FilterNodeKind kind = FilterNodeKind::Const;
  bool value = false;                   // Const
  FilterField field = FilterField::Addr;  // Compare, In, Truthy
  CompareOp op = CompareOp::Eq;         // Compare
  uint32_t first = 0;                   // Not, And, Or: operands; Compare, In: literals
  uint32_t count = 0;
};

// The nodes of one expression. Children are referred to by id, so destroying a tree of any
// shape is a flat release of three vectors.
class FilterTree {
 public:
  FilterNodeId root() const noexcept { return root_; }
  size_t size() const noexcept { return nodes_.size(); }
  const FilterNode& node(FilterNodeId id) const noexcept { return nodes_[id]; }
  const FilterNode& root_node() const noexcept { return nodes_[root_]; }

  // Operands of Not (one), And and Or (two or more); empty for the other kinds.
  std::span<const FilterNodeId> operands(const FilterNode& node) const noexcept;
  // Literals of Compare (one) and In (one or more); empty for the other kinds.
  std::span<const FilterValue> literals(const FilterNode& node) const noexcept;

  FilterNodeId add_const(bool value);
  FilterNodeId add_not(FilterNodeId operand);
  // Requires: kind is And or Or, operands.size() >= 2.
  FilterNodeId add_chain(FilterNodeKind kind, std::span<const FilterNodeId> operands);
  FilterNodeId add_compare(FilterField field, CompareOp op, FilterValue literal);
  // Requires: literals not empty.
  FilterNodeId add_in(FilterField field, std::vector<FilterValue> literals);
  FilterNodeId add_truthy(FilterField field);
  void set_root(FilterNodeId id) noexcept { root_ = id; }

 private:
  FilterNodeId push(FilterNode node);

  std::vector<FilterNode> nodes_;
  std::vector<FilterNodeId> operands_;
  std::vector<FilterValue> literals_;
  FilterNodeId root_ = 0;
};

}  // namespace zub::filter
