// What a software filter means for one transaction: the value of each field, the comparison
// rules between field values and literals, and the plain walk of a syntax tree.
// CompiledFilter evaluates a precomputed form of the same rules; this is their definition.
#pragma once

#include <cmath>
#include <cstdint>
#include <string_view>

#include "filter/filter_ast.hpp"
#include "proto/record.hpp"

namespace zub::filter {

// The value of a field for one transaction (or one of its packets).
struct FieldValue {
  enum class Kind : uint8_t { Number, Text, Name, None };

  Kind kind = Kind::None;
  double number = 0;      // Number
  std::string_view text;  // Text, Name: a static name table entry
  uint8_t code = 0;       // Name: the code the name stands for

  static FieldValue of_number(double value) noexcept { return {Kind::Number, value, {}, 0}; }
  static FieldValue of_text(std::string_view value) noexcept { return {Kind::Text, 0, value, 0}; }
  static FieldValue of_name(std::string_view name, uint8_t code) noexcept { return {Kind::Name, 0, name, code}; }
  static FieldValue none() noexcept { return {}; }
};

// The value of a field whose transaction value is one byte (addr, ep, type, dir, resp, the
// flags as 0 or 1, speed, and per packet pkt.pid and pkt.code), for that byte.
// Requires: field_is_byte_valued(field).
FieldValue field_value_of_byte(FilterField field, uint8_t byte) noexcept;
constexpr bool field_is_byte_valued(FilterField field) noexcept {
  return field != FilterField::Len && field != FilterField::Ts && field != FilterField::PktLen &&
         field != FilterField::Event;
}

// The value of a transaction field; None for event and for the packet fields.
FieldValue filter_field_value(FilterField field, const proto::Transaction& transaction) noexcept;

// The value of a packet field (pkt.pid, pkt.code, pkt.len) for one packet; None otherwise.
FieldValue packet_field_value(FilterField field, const proto::TransactionPacket& packet) noexcept;

// "==" within an absolute 2^-52 of each other, "!=" otherwise; the orderings directly.
inline bool compare_numbers(double field, CompareOp op, double literal) noexcept {
  constexpr double kEqualTolerance = 2.220446049250313e-16;  // 2^-52
  switch (op) {
    case CompareOp::Eq: return std::fabs(field - literal) < kEqualTolerance;
    case CompareOp::Ne: return std::fabs(field - literal) >= kEqualTolerance;
    case CompareOp::Lt: return field < literal;
    case CompareOp::Le: return field <= literal;
    case CompareOp::Gt: return field > literal;
    case CompareOp::Ge: return field >= literal;
  }
  return false;
}

// ASCII-case-insensitive, byte by byte; a proper prefix is the smaller text.
bool compare_text(std::string_view field, CompareOp op, std::string_view literal) noexcept;

// A field value against a literal. A text that does not read as a number never compares
// with a number, not even by "!=", and a name equal to the literal (ignoring case) is
// equal to it before its code is looked at.
bool compare_field(const FieldValue& value, CompareOp op, const FilterValue& literal) noexcept;

// The value used as a truth test: a non-zero number, a non-empty text, a name of a
// non-zero code; None is false.
bool field_value_truthy(const FieldValue& value) noexcept;

// Evaluates the tree node by node, as the language defines it.
bool eval_filter_node(const FilterTree& tree, FilterNodeId node, const proto::Transaction& transaction) noexcept;

}  // namespace zub::filter
