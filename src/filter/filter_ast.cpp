// Field names and node storage of the software filter's syntax tree.
#include "filter/filter_ast.hpp"

#include <array>

#include "base/ascii.hpp"

namespace zub::filter {
namespace {

// One name a field answers to; several entries may share one field.
struct FieldName {
  std::string_view name;
  FilterField field;
};

// Every name a field answers to; the first one per field is its own name.
constexpr std::array<FieldName, 20> kFieldNames{{
    {"addr", FilterField::Addr},
    {"ep", FilterField::Ep},
    {"type", FilterField::Type},
    {"dir", FilterField::Dir},
    {"resp", FilterField::Resp},
    {"len", FilterField::Len},
    {"len_nz", FilterField::LenNz},
    {"split", FilterField::Split},
    {"incomplete", FilterField::Incomplete},
    {"error", FilterField::Error},
    {"crc_err", FilterField::CrcErr},
    {"pid_err", FilterField::PidErr},
    {"pkt.pid", FilterField::PktPid},
    {"pkt.len", FilterField::PktLen},
    {"pkt.code", FilterField::PktCode},
    {"ts", FilterField::Ts},
    {"time", FilterField::Ts},
    {"speed", FilterField::Speed},
    {"event", FilterField::Event},
    {"event.id", FilterField::Event},
}};

}  // namespace

// Linear scan over all entries with an ASCII case-insensitive compare, so "TIME" yields Ts; an
// unknown name gives nullopt.
std::optional<FilterField> filter_field_by_name(std::string_view name) noexcept {
  for (const FieldName& entry : kFieldNames) {
    if (base::iequals_ascii(name, entry.name)) return entry.field;
  }
  return std::nullopt;
}

// The first entry with that field wins, so Ts gives "ts" rather than its alias. A value not in the
// table gives "?".
std::string_view filter_field_name(FilterField field) noexcept {
  for (const FieldName& entry : kFieldNames) {
    if (entry.field == field) return entry.name;
  }
  return "?";
}

std::string_view compare_op_text(CompareOp op) noexcept {
  switch (op) {
    case CompareOp::Eq: return "==";
    case CompareOp::Ne: return "!=";
    case CompareOp::Lt: return "<";
    case CompareOp::Le: return "<=";
    case CompareOp::Gt: return ">";
    case CompareOp::Ge: return ">=";
  }
  // Reached only for a value outside the six enumerators.
  return "?";
}

// first and count index the shared operands_ array. A node's operands sit in one contiguous run,
// appended when the node was added.
std::span<const FilterNodeId> FilterTree::operands(const FilterNode& node) const noexcept {
  switch (node.kind) {
    case FilterNodeKind::Not:
    case FilterNodeKind::And:
    case FilterNodeKind::Or:
      return std::span<const FilterNodeId>(operands_).subspan(node.first, node.count);
    default:
      return {};
  }
}

// Same scheme over literals_; a Compare node's run has length one.
std::span<const FilterValue> FilterTree::literals(const FilterNode& node) const noexcept {
  switch (node.kind) {
    case FilterNodeKind::Compare:
    case FilterNodeKind::In:
      return std::span<const FilterValue>(literals_).subspan(node.first, node.count);
    default:
      return {};
  }
}

// Ids are indexes into nodes_: the first node pushed gets 0 and the third gets 2.
FilterNodeId FilterTree::push(FilterNode node) {
  nodes_.push_back(node);
  return static_cast<FilterNodeId>(nodes_.size() - 1);
}

FilterNodeId FilterTree::add_const(bool value) {
  FilterNode node;
  node.kind = FilterNodeKind::Const;
  node.value = value;
  return push(node);
}

FilterNodeId FilterTree::add_not(FilterNodeId operand) {
  FilterNode node;
  node.kind = FilterNodeKind::Not;
  // first is taken before the append, so it is the index where the operand lands: with five
  // operands already stored, the Not's operand is at 5.
  node.first = static_cast<uint32_t>(operands_.size());
  node.count = 1;
  operands_.push_back(operand);
  return push(node);
}

FilterNodeId FilterTree::add_chain(FilterNodeKind kind, std::span<const FilterNodeId> operands) {
  FilterNode node;
  node.kind = kind;
  node.first = static_cast<uint32_t>(operands_.size());
  node.count = static_cast<uint32_t>(operands.size());
  // The ids are copied into one run, so a chain of n operands adds one node and n operand slots.
  operands_.insert(operands_.end(), operands.begin(), operands.end());
  return push(node);
}

FilterNodeId FilterTree::add_compare(FilterField field, CompareOp op, FilterValue literal) {
  FilterNode node;
  node.kind = FilterNodeKind::Compare;
  node.field = field;
  node.op = op;
  node.first = static_cast<uint32_t>(literals_.size());
  node.count = 1;
  literals_.push_back(std::move(literal));
  return push(node);
}

FilterNodeId FilterTree::add_in(FilterField field, std::vector<FilterValue> literals) {
  FilterNode node;
  node.kind = FilterNodeKind::In;
  node.field = field;
  node.first = static_cast<uint32_t>(literals_.size());
  node.count = static_cast<uint32_t>(literals.size());
  // Literals are moved into literals_ in order, and the In node's count equals the list length.
  for (FilterValue& literal : literals) literals_.push_back(std::move(literal));
  return push(node);
}

FilterNodeId FilterTree::add_truthy(FilterField field) {
  FilterNode node;
  node.kind = FilterNodeKind::Truthy;
  node.field = field;
  // Truthy uses no run: first and count stay 0, and both spans come back empty because of its
  // kind.
  return push(node);
}

}  // namespace zub::filter
