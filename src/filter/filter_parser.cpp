// Parser of the software filter language.
#include "filter/filter_parser.hpp"

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "filter/filter_error.hpp"
#include "filter/filter_lexer.hpp"

namespace zub::filter {
namespace {

bool is_compare_op(FilterOp op) noexcept { return op != FilterOp::And && op != FilterOp::Or; }

CompareOp to_compare_op(FilterOp op) noexcept {
  switch (op) {
    case FilterOp::Ne: return CompareOp::Ne;
    case FilterOp::Lt: return CompareOp::Lt;
    case FilterOp::Le: return CompareOp::Le;
    case FilterOp::Gt: return CompareOp::Gt;
    case FilterOp::Ge: return CompareOp::Ge;
    default: return CompareOp::Eq;
  }
}

// Recursive descent with one token of look-ahead. Recursion happens only at "(" and "!",
// each bounded by kMaxFilterNesting; && and || chains are loops.
class Parser {
 public:
  explicit Parser(std::string_view text) : lexer_(text) { advance(); }

  FilterTree parse() {
    const FilterNodeId root = parse_or(0);
    if (current_.kind != FilterTokenKind::End) throw error_here("unexpected trailing tokens");
    tree_.set_root(root);
    return std::move(tree_);
  }

 private:
  void advance() {
    lexer_.next(current_);
    if (current_.kind != FilterTokenKind::End) {
      last_column_ = current_.column;
      any_token_ = true;
    }
  }

  // The column of the next unread token; past the end, one after the last token's column.
  size_t current_column() const noexcept {
    if (current_.kind != FilterTokenKind::End) return current_.column;
    return any_token_ ? last_column_ + 1 : 0;
  }

  base::CoreError error_here(std::string_view message) const { return filter_error(current_column(), message); }

  bool at_op(FilterOp op) const noexcept { return current_.kind == FilterTokenKind::Op && current_.op == op; }

  bool at_keyword(std::string_view lower) const noexcept {
    return current_.kind == FilterTokenKind::Ident && base::iequals_ascii(current_.ident, lower);
  }

  // Entering "(" or "!" one level deeper than allowed is refused at that token.
  void enter(size_t depth) const {
    if (depth >= kMaxFilterNesting) throw filter_error(current_.column, "expression nested too deeply");
  }

  FilterNodeId parse_or(size_t depth) {
    return parse_chain(depth, FilterOp::Or, FilterNodeKind::Or);
  }

  // or := and { "||" and }, and := unary { "&&" unary }: one n-ary node per chain.
  FilterNodeId parse_chain(size_t depth, FilterOp op, FilterNodeKind kind) {
    const FilterNodeId first = parse_operand(depth, op);
    if (!at_op(op)) return first;
    std::vector<FilterNodeId> operands{first};
    while (at_op(op)) {
      advance();
      operands.push_back(parse_operand(depth, op));
    }
    return tree_.add_chain(kind, operands);
  }

  FilterNodeId parse_operand(size_t depth, FilterOp chain) {
    return chain == FilterOp::Or ? parse_chain(depth, FilterOp::And, FilterNodeKind::And) : parse_unary(depth);
  }

  FilterNodeId parse_unary(size_t depth) {
    switch (current_.kind) {
      case FilterTokenKind::Not: {
        enter(depth);
        advance();
        const FilterNodeId operand = parse_unary(depth + 1);
        return tree_.add_not(operand);
      }
      case FilterTokenKind::LParen: {
        enter(depth);
        advance();
        const FilterNodeId inner = parse_or(depth + 1);
        if (current_.kind != FilterTokenKind::RParen) throw error_here("expected ')'");
        advance();
        return inner;
      }
      case FilterTokenKind::Ident:
        return parse_field();
      case FilterTokenKind::End:
        throw error_here("unexpected end of expression");
      case FilterTokenKind::Op:
        throw filter_error(current_.column, "unexpected operator");
      case FilterTokenKind::Number:
      case FilterTokenKind::Str:
        throw filter_error(current_.column, "expected a field name");
      case FilterTokenKind::RParen:
      case FilterTokenKind::Comma:
        break;
    }
    throw filter_error(current_.column, "unexpected token");
  }

  FilterNodeId parse_field() {
    if (at_keyword("true") || at_keyword("false")) {
      const bool value = at_keyword("true");
      advance();
      return tree_.add_const(value);
    }
    const std::optional<FilterField> field = filter_field_by_name(current_.ident);
    if (!field) throw filter_error(current_.column, fmt::format("unknown field '{}'", current_.ident));
    advance();
    if (current_.kind == FilterTokenKind::Op && is_compare_op(current_.op)) {
      const CompareOp op = to_compare_op(current_.op);
      advance();
      return tree_.add_compare(*field, op, parse_value());
    }
    if (at_keyword("in")) {
      advance();
      if (current_.kind != FilterTokenKind::LParen) throw error_here("expected '(' after 'in'");
      advance();
      std::vector<FilterValue> literals;
      for (;;) {
        literals.push_back(parse_value());
        if (current_.kind == FilterTokenKind::Comma) {
          advance();
        } else if (current_.kind == FilterTokenKind::RParen) {
          advance();
          break;
        } else {
          throw error_here("expected ')' after 'in' list");
        }
      }
      return tree_.add_in(*field, std::move(literals));
    }
    // A field alone is a truth test; the token after it belongs to the caller.
    return tree_.add_truthy(*field);
  }

  FilterValue parse_value() {
    FilterValue value;
    switch (current_.kind) {
      case FilterTokenKind::Number:
        value = FilterValue::of_number(current_.number);
        break;
      case FilterTokenKind::Str:
        value = FilterValue::of_text(std::move(current_.text));
        break;
      case FilterTokenKind::Ident:
        if (at_keyword("true")) {
          value = FilterValue::of_number(1.0);
        } else if (at_keyword("false")) {
          value = FilterValue::of_number(0.0);
        } else {
          value = FilterValue::of_text(std::string(current_.ident));
        }
        break;
      case FilterTokenKind::End:
        throw error_here("expected a value");
      default:
        // The offending token is consumed first, so the column is the one after it.
        advance();
        throw error_here("expected a value");
    }
    advance();
    return value;
  }

  FilterLexer lexer_;
  FilterToken current_;
  size_t last_column_ = 0;
  bool any_token_ = false;
  FilterTree tree_;
};

}  // namespace

FilterTree parse_filter(std::string_view trimmed) {
  {
    // Lexical errors come first wherever they are, as if the text were tokenised up front;
    // the second pass below then cannot fail in the lexer. Two passes keep memory flat.
    FilterLexer lexer(trimmed);
    FilterToken token;
    do {
      lexer.next(token);
    } while (token.kind != FilterTokenKind::End);
  }
  return Parser(trimmed).parse();
}

}  // namespace zub::filter
