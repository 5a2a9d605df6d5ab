// Building and running the evaluation form of a software filter; a compiled filter's
// matches() runs it.
#include "filter/filter_program.hpp"

#include <algorithm>
#include <optional>

#include "filter/filter_eval.hpp"
#include "filter/filter_number.hpp"
#include "filter/filter_parts.hpp"

namespace zub::filter {
namespace {

using Table = std::array<uint64_t, 4>;

bool table_has(const Table& table, uint8_t byte) noexcept { return (table[byte >> 6] >> (byte & 63)) & 1; }

bool table_empty(const Table& table) noexcept {
  return std::all_of(table.begin(), table.end(), [](uint64_t word) { return word == 0; });
}

bool table_full(const Table& table) noexcept {
  return std::all_of(table.begin(), table.end(), [](uint64_t word) { return word == ~uint64_t{0}; });
}

// A literal as a numeric field sees it: a text that does not read as a number never matches.
std::optional<double> numeric_literal(const FilterValue& literal) noexcept {
  if (literal.kind == FilterValue::Kind::Number) return literal.number;
  return text_as_number(literal.text);
}

// addr, ep and the flags are plain numbers; the other byte-valued fields are names or texts.
bool is_number_byte_field(FilterField field) noexcept {
  return field_value_of_byte(field, 0).kind == FieldValue::Kind::Number;
}

// The bytes of a byte-valued field for which a comparison, in-list or truth test holds.
Table byte_table(const FilterTree& tree, const FilterNode& node) {
  Table table{};
  const std::span<const FilterValue> literals = tree.literals(node);
  auto set = [&](unsigned byte) { table[byte >> 6] |= uint64_t{1} << (byte & 63); };
  if (is_number_byte_field(node.field) && node.kind != FilterNodeKind::Truthy) {
    // The same rule as compare_field for a number, with each literal read once: long
    // machine-made chains compile in time linear in their length with a small factor.
    const CompareOp op = node.kind == FilterNodeKind::Compare ? node.op : CompareOp::Eq;
    for (const FilterValue& literal : literals) {
      const std::optional<double> number = numeric_literal(literal);
      if (!number) continue;
      for (unsigned byte = 0; byte < 256; ++byte) {
        if (compare_numbers(byte, op, *number)) set(byte);
      }
    }
    return table;
  }
  for (unsigned byte = 0; byte < 256; ++byte) {
    const FieldValue value = field_value_of_byte(node.field, static_cast<uint8_t>(byte));
    bool holds = false;
    switch (node.kind) {
      case FilterNodeKind::Compare:
        holds = compare_field(value, node.op, literals[0]);
        break;
      case FilterNodeKind::In:
        holds = std::any_of(literals.begin(), literals.end(),
                            [&](const FilterValue& literal) { return compare_field(value, CompareOp::Eq, literal); });
        break;
      default:
        holds = field_value_truthy(value);
        break;
    }
    if (holds) set(byte);
  }
  return table;
}

double number_of(FilterField field, const proto::Transaction& t) noexcept {
  if (field == FilterField::Len) return static_cast<double>(t.data_len);
  return t.ts ? static_cast<double>(*t.ts) : 0.0;
}

// The member a byte-valued transaction field reads; null for the flags.
uint8_t proto::Transaction::*byte_member(FilterField field) noexcept {
  switch (field) {
    case FilterField::Addr: return &proto::Transaction::addr;
    case FilterField::Ep: return &proto::Transaction::ep;
    case FilterField::Type:
    case FilterField::Dir: return &proto::Transaction::type;
    case FilterField::Resp: return &proto::Transaction::resp;
    default: return nullptr;
  }
}

bool proto::Transaction::*flag_member(FilterField field) noexcept {
  switch (field) {
    case FilterField::LenNz: return &proto::Transaction::len_nz;
    case FilterField::Split: return &proto::Transaction::split;
    case FilterField::Incomplete: return &proto::Transaction::incomplete;
    case FilterField::Error: return &proto::Transaction::error;
    case FilterField::CrcErr: return &proto::Transaction::crc_err;
    case FilterField::PidErr: return &proto::Transaction::pid_err;
    default: return nullptr;
  }
}

bool in_list(double value, const double* first, uint32_t count) noexcept {
  for (uint32_t i = 0; i < count; ++i) {
    if (compare_numbers(value, CompareOp::Eq, first[i])) return true;
  }
  return false;
}

}  // namespace

// Turns the tree into steps. A node is compiled knowing where to go when it holds and when
// it does not: Not swaps the two, And sends each operand's success to the next operand and
// Or its failure. Operands are compiled last to first, so every jump target exists before
// the step that jumps there; reversing the steps at the end makes every jump go forward.
class FilterProgramBuilder {
 public:
  explicit FilterProgramBuilder(const FilterTree& tree) : tree_(tree) {}

  FilterProgram build() {
    const uint32_t entry = emit(tree_.root(), FilterProgram::kAccept, FilterProgram::kReject);
    std::reverse(program_.steps_.begin(), program_.steps_.end());
    for (FilterProgram::Step& step : program_.steps_) {
      step.next[0] = remap(step.next[0]);
      step.next[1] = remap(step.next[1]);
      step.last = step.next[0] >= FilterProgram::kAccept && step.next[1] >= FilterProgram::kAccept;
    }
    program_.entry_ = remap(entry);
    // Constant folding can leave a test that is never reached: the entry must be that test.
    program_.single_byte_ = program_.steps_.size() == 1 && program_.entry_ == 0 &&
                            program_.steps_[0].kind == FilterProgram::StepKind::Byte &&
                            program_.steps_[0].next[0] == FilterProgram::kAccept &&
                            program_.steps_[0].next[1] == FilterProgram::kReject;
    return std::move(program_);
  }

 private:
  uint32_t remap(uint32_t label) const noexcept {
    if (label >= FilterProgram::kAccept) return label;
    return static_cast<uint32_t>(program_.steps_.size() - 1 - label);
  }

  // Recursion follows the tree's depth, which the parser's nesting limit bounds.
  uint32_t emit(FilterNodeId id, uint32_t on_true, uint32_t on_false) {
    const FilterNode& node = tree_.node(id);
    switch (node.kind) {
      case FilterNodeKind::Const:
        return node.value ? on_true : on_false;
      case FilterNodeKind::Not:
        return emit(tree_.operands(node)[0], on_false, on_true);
      case FilterNodeKind::And: {
        const std::span<const FilterNodeId> operands = tree_.operands(node);
        uint32_t next = on_true;
        for (size_t i = operands.size(); i-- > 0;) next = emit(operands[i], next, on_false);
        return next;
      }
      case FilterNodeKind::Or: {
        const std::span<const FilterNodeId> operands = tree_.operands(node);
        uint32_t next = on_false;
        for (size_t i = operands.size(); i-- > 0;) next = emit(operands[i], on_true, next);
        return next;
      }
      default:
        return emit_test(node, on_true, on_false);
    }
  }

  uint32_t emit_test(const FilterNode& node, uint32_t on_true, uint32_t on_false) {
    FilterProgram::Step step;
    step.field = node.field;
    step.op = node.kind == FilterNodeKind::Compare ? node.op : CompareOp::Eq;
    step.next = {on_true, on_false};
    const bool packet = is_packet_field(node.field);

    if (node.field == FilterField::Event) return on_false;  // never has a value

    if (field_is_byte_valued(node.field)) {
      step.table = byte_table(tree_, node);
      if (table_empty(step.table)) return on_false;
      if (node.field == FilterField::Speed) {
        step.kind = FilterProgram::StepKind::Speed;
      } else if (packet) {
        step.kind = FilterProgram::StepKind::PacketCode;
      } else {
        if (table_full(step.table)) return on_true;
        step.byte = byte_member(node.field);
        step.flag = flag_member(node.field);
        step.kind = step.byte != nullptr ? FilterProgram::StepKind::Byte : FilterProgram::StepKind::Flag;
      }
      return push(step);
    }

    // len, ts and pkt.len: numbers.
    if (node.kind == FilterNodeKind::Truthy) {
      // Their values are whole numbers, so "not 0" is exactly "!= 0".
      step.op = CompareOp::Ne;
      step.literal = 0;
    } else if (node.kind == FilterNodeKind::Compare) {
      const std::optional<double> literal = numeric_literal(tree_.literals(node)[0]);
      if (!literal) return on_false;
      step.literal = *literal;
    } else {
      step.list_first = static_cast<uint32_t>(program_.numbers_.size());
      for (const FilterValue& value : tree_.literals(node)) {
        if (const std::optional<double> literal = numeric_literal(value)) program_.numbers_.push_back(*literal);
      }
      step.list_count = static_cast<uint32_t>(program_.numbers_.size()) - step.list_first;
      if (step.list_count == 0) return on_false;
    }
    const bool list = node.kind == FilterNodeKind::In;
    if (packet) {
      step.kind = list ? FilterProgram::StepKind::PacketLenIn : FilterProgram::StepKind::PacketLen;
    } else {
      step.kind = list ? FilterProgram::StepKind::NumberIn : FilterProgram::StepKind::Number;
    }
    return push(step);
  }

  uint32_t push(const FilterProgram::Step& step) {
    program_.steps_.push_back(step);
    return static_cast<uint32_t>(program_.steps_.size() - 1);
  }

  const FilterTree& tree_;
  FilterProgram program_;
};

FilterProgram FilterProgram::build(const FilterTree& tree) { return FilterProgramBuilder(tree).build(); }

bool FilterProgram::test_lists(const Step& step, const proto::Transaction& t) const noexcept {
  switch (step.kind) {
    case StepKind::NumberIn:
      return in_list(number_of(step.field, t), numbers_.data() + step.list_first, step.list_count);
    case StepKind::PacketCode:
      for (const proto::TransactionPacket& packet : t.packets) {
        if (table_has(step.table, packet.code)) return true;
      }
      return false;
    case StepKind::PacketLen:
      for (const proto::TransactionPacket& packet : t.packets) {
        if (compare_numbers(packet.len, step.op, step.literal)) return true;
      }
      return false;
    case StepKind::PacketLenIn:
      for (const proto::TransactionPacket& packet : t.packets) {
        if (in_list(packet.len, numbers_.data() + step.list_first, step.list_count)) return true;
      }
      return false;
    default:
      return false;
  }
}

bool FilterProgram::matches(const proto::Transaction& t) const noexcept {
  const Step* steps = steps_.data();
  if (single_byte_) return table_has(steps[0].table, t.*steps[0].byte);
  uint32_t at = entry_;
  while (at < kAccept) {
    const Step& step = steps[at];
    bool holds;
    switch (step.kind) {
      case StepKind::Byte:
        holds = table_has(step.table, t.*step.byte);
        break;
      case StepKind::Flag:
        holds = table_has(step.table, t.*step.flag ? 1 : 0);
        break;
      case StepKind::Speed:
        holds = t.speed && table_has(step.table, *t.speed);
        break;
      case StepKind::Number:
        holds = compare_numbers(number_of(step.field, t), step.op, step.literal);
        break;
      default:
        holds = test_lists(step, t);
        break;
    }
    // The last test decides by a select, so a filter of one test has no branch on data.
    // Earlier tests branch, so that the processor runs ahead into the next test.
    if (step.last) return step.next[!holds] == kAccept;
    if (__builtin_expect(holds, 0)) {
      at = step.next[0];
    } else {
      at = step.next[1];
    }
  }
  return at == kAccept;
}

// Here rather than in filter.cpp so that the program's loop inlines into them: they run per
// record under the live ring's lock.
bool CompiledFilter::matches(const proto::Transaction& transaction) const noexcept {
  return parts_->program.matches(transaction);
}

bool eval_filter(const CompiledFilter& filter, const proto::CaptureRecord& record) noexcept {
  const proto::Transaction* transaction = record.if_transaction();
  return transaction != nullptr && filter.matches(*transaction);
}

}  // namespace zub::filter
