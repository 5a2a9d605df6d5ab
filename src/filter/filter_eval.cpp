// Field values and comparison rules of the software filter, and the plain tree walk.
#include "filter/filter_eval.hpp"

#include "base/ascii.hpp"
#include "filter/filter_number.hpp"
#include "proto/names.hpp"

namespace zub::filter {
namespace {

// For a text literal, a numeric field compares only if the literal reads as a number; otherwise
// every operator, even !=, is false.
bool compare_with_text(const FieldValue& value, CompareOp op, std::string_view literal) noexcept {
  switch (value.kind) {
    case FieldValue::Kind::Number: {
      const std::optional<double> number = text_as_number(literal);
      return number && compare_numbers(value.number, op, *number);
    }
    case FieldValue::Kind::Text:
      return compare_text(value.text, op, literal);
    case FieldValue::Kind::Name: {
      // A name equal to the literal, ignoring ASCII case, counts as equal for ==, <= and >=, and
      // is false for !=, < and >.
      if (base::iequals_ascii(value.text, literal)) {
        return op == CompareOp::Eq || op == CompareOp::Le || op == CompareOp::Ge;
      }
      // Otherwise a numeric literal is compared with the name's code, and any other text is
      // ordered against the name.
      if (const std::optional<double> number = text_as_number(literal)) {
        return compare_numbers(value.code, op, *number);
      }
      return compare_text(value.text, op, literal);
    }
    // A missing value matches nothing, not even !=.
    case FieldValue::Kind::None:
      break;
  }
  return false;
}

// For a numeric literal, text fields must read as numbers, and named fields compare by their code.
bool compare_with_number(const FieldValue& value, CompareOp op, double literal) noexcept {
  switch (value.kind) {
    case FieldValue::Kind::Number:
      return compare_numbers(value.number, op, literal);
    case FieldValue::Kind::Text: {
      const std::optional<double> number = text_as_number(value.text);
      return number && compare_numbers(*number, op, literal);
    }
    case FieldValue::Kind::Name:
      return compare_numbers(value.code, op, literal);
    case FieldValue::Kind::None:
      break;
  }
  return false;
}

bool eval_packet_field(const FilterNode& node, std::span<const FilterValue> literals,
                       const proto::Transaction& transaction) noexcept {
  // A packet field matches if any one packet matches. A transaction with no packets never matches,
  // whatever the operator.
  for (const proto::TransactionPacket& packet : transaction.packets) {
    const FieldValue value = packet_field_value(node.field, packet);
    if (node.kind == FilterNodeKind::Truthy) {
      if (field_value_truthy(value)) return true;
      continue;
    }
    // In compares with == against each literal; Compare uses its own operator against its single
    // literal.
    const CompareOp op = node.kind == FilterNodeKind::Compare ? node.op : CompareOp::Eq;
    for (const FilterValue& literal : literals) {
      if (compare_field(value, op, literal)) return true;
    }
  }
  return false;
}

}  // namespace

// Enumerated fields become names with the byte as their code, and dir becomes plain text. Len, Ts
// and PktLen are built directly by the callers, so this gives None for them and for Event.
FieldValue field_value_of_byte(FilterField field, uint8_t byte) noexcept {
  switch (field) {
    case FilterField::Type:
      return FieldValue::of_name(proto::transaction_type_name(byte), byte);
    case FilterField::Dir:
      return FieldValue::of_text(proto::direction_name(byte));
    case FilterField::Resp:
      return FieldValue::of_name(proto::response_name(byte), byte);
    case FilterField::Speed:
      return FieldValue::of_name(proto::speed_name(byte), byte);
    case FilterField::PktPid:
    case FilterField::PktCode:
      return FieldValue::of_name(proto::packet_code_name(byte), byte);
    case FilterField::Len:
    case FilterField::Ts:
    case FilterField::PktLen:
    case FilterField::Event:
      return FieldValue::none();
    default:
      // addr, ep and the flags.
      return FieldValue::of_number(byte);
  }
}

FieldValue filter_field_value(FilterField field, const proto::Transaction& t) noexcept {
  switch (field) {
    case FilterField::Addr: return field_value_of_byte(field, t.addr);
    case FilterField::Ep: return field_value_of_byte(field, t.ep);
    case FilterField::Type:
    // Type and Dir read the same byte; Dir turns it into direction text.
    case FilterField::Dir: return field_value_of_byte(field, t.type);
    case FilterField::Resp: return field_value_of_byte(field, t.resp);
    case FilterField::Len: return FieldValue::of_number(static_cast<double>(t.data_len));
    case FilterField::LenNz: return field_value_of_byte(field, t.len_nz);
    case FilterField::Split: return field_value_of_byte(field, t.split);
    case FilterField::Incomplete: return field_value_of_byte(field, t.incomplete);
    case FilterField::Error: return field_value_of_byte(field, t.error);
    case FilterField::CrcErr: return field_value_of_byte(field, t.crc_err);
    case FilterField::PidErr: return field_value_of_byte(field, t.pid_err);
    // A transaction without a timestamp compares as ts 0.
    case FilterField::Ts: return FieldValue::of_number(t.ts ? static_cast<double>(*t.ts) : 0.0);
    // Without a speed the value is None, so every comparison on speed fails.
    case FilterField::Speed: return t.speed ? field_value_of_byte(field, *t.speed) : FieldValue::none();
    case FilterField::PktPid:
    case FilterField::PktLen:
    case FilterField::PktCode:
    // Packet fields are read per packet by packet_field_value, and Event has no transaction value,
    // so all four give None here.
    case FilterField::Event:
      break;
  }
  return FieldValue::none();
}

FieldValue packet_field_value(FilterField field, const proto::TransactionPacket& packet) noexcept {
  switch (field) {
    case FilterField::PktPid:
    case FilterField::PktCode: return field_value_of_byte(field, packet.code);
    case FilterField::PktLen: return FieldValue::of_number(packet.len);
    default: return FieldValue::none();
  }
}

// Orders ASCII case-insensitively, byte by byte, with a shorter prefix first. "ab" against "ABC"
// agrees on two bytes, then the shorter field gives order -1, so < holds.
bool compare_text(std::string_view field, CompareOp op, std::string_view literal) noexcept {
  int order = 0;
  const size_t common = field.size() < literal.size() ? field.size() : literal.size();
  for (size_t i = 0; i < common && order == 0; ++i) {
    const auto a = static_cast<unsigned char>(base::ascii_lower(field[i]));
    const auto b = static_cast<unsigned char>(base::ascii_lower(literal[i]));
    if (a != b) order = a < b ? -1 : 1;
  }
  if (order == 0 && field.size() != literal.size()) order = field.size() < literal.size() ? -1 : 1;
  switch (op) {
    case CompareOp::Eq: return order == 0;
    case CompareOp::Ne: return order != 0;
    case CompareOp::Lt: return order < 0;
    case CompareOp::Le: return order <= 0;
    case CompareOp::Gt: return order > 0;
    case CompareOp::Ge: return order >= 0;
  }
  return false;
}

// The literal's kind picks the rule, not the field's kind.
bool compare_field(const FieldValue& value, CompareOp op, const FilterValue& literal) noexcept {
  return literal.kind == FilterValue::Kind::Number ? compare_with_number(value, op, literal.number)
                                                   : compare_with_text(value, op, literal.text);
}

// A Name value is truthy by its code, not by whether the name is empty.
bool field_value_truthy(const FieldValue& value) noexcept {
  switch (value.kind) {
    case FieldValue::Kind::Number: return value.number != 0;
    case FieldValue::Kind::Text: return !value.text.empty();
    case FieldValue::Kind::Name: return value.code != 0;
    case FieldValue::Kind::None: break;
  }
  return false;
}

bool eval_filter_node(const FilterTree& tree, FilterNodeId id, const proto::Transaction& transaction) noexcept {
  const FilterNode& node = tree.node(id);
  switch (node.kind) {
    case FilterNodeKind::Const:
      return node.value;
    case FilterNodeKind::Not:
      // Not has exactly one operand, stored at the start of its run.
      return !eval_filter_node(tree, tree.operands(node)[0], transaction);
    case FilterNodeKind::And:
      // And stops at the first false operand and Or at the first true one, working from the left.
      for (FilterNodeId operand : tree.operands(node)) {
        if (!eval_filter_node(tree, operand, transaction)) return false;
      }
      return true;
    case FilterNodeKind::Or:
      for (FilterNodeId operand : tree.operands(node)) {
        if (eval_filter_node(tree, operand, transaction)) return true;
      }
      return false;
    case FilterNodeKind::Compare:
    case FilterNodeKind::In:
    case FilterNodeKind::Truthy:
      break;
  }
  const std::span<const FilterValue> literals = tree.literals(node);
  // Packet fields never reach the single-value switch below.
  if (is_packet_field(node.field)) return eval_packet_field(node, literals, transaction);
  const FieldValue value = filter_field_value(node.field, transaction);
  switch (node.kind) {
    case FilterNodeKind::Compare:
      // Compare reads its one literal; a None value fails for every operator.
      return value.kind != FieldValue::Kind::None && compare_field(value, node.op, literals[0]);
    case FilterNodeKind::In:
      for (const FilterValue& literal : literals) {
        if (compare_field(value, CompareOp::Eq, literal)) return true;
      }
      return false;
    // Truthy is the only kind left.
    default:
      return field_value_truthy(value);
  }
}

}  // namespace zub::filter
