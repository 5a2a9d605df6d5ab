// Hostile sizes: filters reach the service from request bodies of megabytes. compile_filter
// refuses a text beyond its length bound at once; beneath it the parser and the program take
// any length, so deep nesting and long chains are refused or evaluated, never a stack overflow.
#include <pthread.h>  // a thread with a small stack

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "filter/filter.hpp"
#include "filter/filter_eval.hpp"
#include "filter/filter_lexer.hpp"
#include "filter/filter_parser.hpp"
#include "filter/filter_parts.hpp"
#include "filter/filter_program.hpp"
#include "filter/filter_test_support.hpp"
#include "support/expect_core_error.hpp"

namespace zub::filter {
namespace {

using base::ErrorKind;
using test::Tx;

constexpr size_t kMiB = size_t{1} << 20;

std::string too_deep_at(size_t column) {
  return fmt::format("filter error at column {}: expression nested too deeply", column);
}

// What compile_filter does past its length bound: the trimmed text parsed and built.
class Unbounded {
 public:
  explicit Unbounded(std::string_view text) : tree_(parse_filter(trim_filter_text(text))) {
    program_ = FilterProgram::build(tree_);
  }
  bool matches(const proto::Transaction& t) const { return program_.matches(t); }

 private:
  FilterTree tree_;
  FilterProgram program_;
};

TEST(FilterLimitsTest, TextBeyondTheBoundIsRefusedBeforeItIsRead) {
  const std::string too_long = "filter error at column 16385: expression longer than 16384 bytes";
  const std::string head = "addr == 3 || dir == '";
  // The head, kMaxFilterBytes - head.size() - 1 filler bytes and the closing quote add up to
  // exactly kMaxFilterBytes, as the next line checks; the first term makes Tx().addr(3) match.
  const std::string at_bound = head + std::string(kMaxFilterBytes - head.size() - 1, 'x') + "'";
  ASSERT_EQ(at_bound.size(), kMaxFilterBytes);
  struct Row {
    const char* name;
    std::string text;
    bool refused;
  };
  // Grows in 13-byte pieces, " || addr == 1", until the text reaches 8 MiB, so compile_filter must
  // refuse it on length without reading the terms.
  std::string or_chain = "addr == 0";
  while (or_chain.size() < 8 * kMiB) or_chain += " || addr == 1";
  const std::vector<Row> rows = {
      {"at the bound", at_bound, false},
      {"blanks around do not count", " \t" + at_bound + "\n ", false},
      {"one byte over, that byte a syntax error", at_bound + ")", true},
      {"the same in parentheses", "(" + at_bound + ")", true},
      {"one byte over, none of it readable", std::string(kMaxFilterBytes + 1, '#'), true},
      {"megabytes of parentheses", std::string(kMiB, '('), true},
      {"eight megabytes of terms", or_chain, true},
  };
  // Every refused row gets the same length message, whether the extra byte would be a syntax
  // error, a nesting error or unreadable, so the bound is checked before any lexing; blanks are
  // trimmed before measuring, so the padded row still fits.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.refused) {
      EXPECT_CORE_ERROR(compile_filter(row.text), ErrorKind::Config, too_long);
    } else {
      EXPECT_TRUE(compile_filter(row.text).matches(Tx().addr(3)));
    }
  }
}

TEST(FilterLimitsTest, MebibyteOfOpeningParentheses) {
  // A mebibyte of '(' fails on nesting rather than at the end of input, so depth is checked on the
  // way down and the parse never descends a mebibyte deep.
  EXPECT_CORE_ERROR(Unbounded(std::string(kMiB, '(')), ErrorKind::Config, too_deep_at(kMaxFilterNesting));
  const std::string balanced = std::string(kMiB / 2, '(') + "addr" + std::string(kMiB / 2, ')');
  EXPECT_CORE_ERROR(Unbounded{balanced}, ErrorKind::Config, too_deep_at(kMaxFilterNesting));
  // Each side has kMaxFilterBytes / 2 - 2 parentheses, so with "addr" the text is exactly
  // kMaxFilterBytes long (8190 + 4 + 8190 = 16384 for the bound in the message above); it passes
  // the length check and the nesting check refuses it.
  const std::string within = std::string(kMaxFilterBytes / 2 - 2, '(') + "addr" + std::string(kMaxFilterBytes / 2 - 2, ')');
  EXPECT_CORE_ERROR(compile_filter(within), ErrorKind::Config, too_deep_at(kMaxFilterNesting));
}

TEST(FilterLimitsTest, MebibyteOfNots) {
  // A run of '!' hits the same limit as parentheses, whether or not an operand follows.
  EXPECT_CORE_ERROR(Unbounded(std::string(kMiB, '!')), ErrorKind::Config, too_deep_at(kMaxFilterNesting));
  EXPECT_CORE_ERROR(Unbounded(std::string(kMiB, '!') + "addr"), ErrorKind::Config, too_deep_at(kMaxFilterNesting));
  EXPECT_CORE_ERROR(compile_filter(std::string(kMaxFilterBytes, '!')), ErrorKind::Config,
                    too_deep_at(kMaxFilterNesting));
}

// A hundred thousand terms joined by one operator are accepted, so a chain does not count toward
// kMaxFilterNesting however long it grows.
TEST(FilterLimitsTest, HundredThousandTermChains) {
  constexpr size_t kTerms = 100000;
  std::string all_and = "addr == 3";
  for (size_t i = 1; i < kTerms; ++i) all_and += " && addr == 3";
  const Unbounded conjunction(all_and);
  EXPECT_TRUE(conjunction.matches(Tx().addr(3)));
  EXPECT_FALSE(conjunction.matches(Tx().addr(4)));

  std::string all_or = "addr == 0";
  // The filler values run from 1000 to 1099, none of which a uint8_t addr can hold, so only the
  // first term and the final ep == 7 can decide a match.
  for (size_t i = 1; i < kTerms; ++i) all_or += fmt::format(" || addr == {}", i % 100 + 1000);
  all_or += " || ep == 7";
  const Unbounded disjunction(all_or);
  EXPECT_TRUE(disjunction.matches(Tx().ep(7)));
  EXPECT_FALSE(disjunction.matches(Tx().addr(1)));

  // Alternating operators and parenthesised groups at the nesting limit, many times over.
  std::string mixed = "(ep == 1";
  // Odd i end a group with "|| addr == 3" and even i start the next, giving 50,000 groups (ep == 1
  // || addr == 3) joined by &&; kTerms - 1 is odd, so the last piece is a disjunct and the
  // appended ")" closes the last group.
  for (size_t i = 1; i < kTerms; ++i) mixed += i % 2 ? " || addr == 3" : ") && (ep == 1";
  mixed += ")";
  const Unbounded alternating(mixed);
  // addr 3 satisfies every group; addr 2 needs ep == 1 in each, and Tx does not set ep.
  EXPECT_TRUE(alternating.matches(Tx().addr(3)));
  EXPECT_FALSE(alternating.matches(Tx().addr(2)));
}

TEST(FilterLimitsTest, DeepestNestingEvaluates) {
  std::string deep;
  for (size_t i = 0; i < kMaxFilterNesting / 2; ++i) deep += "!(addr == 1 || ";
  deep += "ep == 2";
  deep += std::string(kMaxFilterNesting / 2, ')');
  const CompiledFilter filter = compile_filter(deep);
  // An even number of negations: the innermost test decides when addr is not 1.
  EXPECT_TRUE(filter.matches(Tx().addr(2).ep(2)));
  // With addr 2 each level is !(false || inner), so every two levels pass the inner value up
  // unchanged, and ep 3 makes the innermost false.
  EXPECT_FALSE(filter.matches(Tx().addr(2).ep(3)));
}

// The service's threads have 2 MiB stacks; the deepest filter needs far less than a
// quarter of that to compile, run and walk, sanitizers included.
TEST(FilterLimitsTest, DeepestNestingFitsASmallStack) {
  // Written only by the thread and read after pthread_join, which orders the writes before the
  // checks.
  struct Outcome {
    bool fast = false;
    bool plain = false;
  } outcome;
  // Captures nothing, so it converts to the plain function pointer pthread_create takes; the text
  // is built inside so that work also runs on the small stack.
  auto body = [](void* arg) -> void* {
    std::string deep;
    for (size_t i = 0; i < kMaxFilterNesting / 2; ++i) deep += "!(addr == 1 || ep && ";
    deep += "ep == 2";
    deep += std::string(kMaxFilterNesting / 2, ')');
    const CompiledFilter filter = compile_filter(deep);
    const proto::Transaction t = Tx().addr(2).ep(2);
    auto* result = static_cast<Outcome*>(arg);
    result->fast = filter.matches(t);
    const FilterTree& tree = filter_parts(filter).tree;
    // Runs the parsed tree directly as well as through the program, so both ways of evaluating the
    // deepest filter are measured on the same stack.
    result->plain = eval_filter_node(tree, tree.root(), t);
    return nullptr;
  };
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // 512 KiB, a quarter of the 2 MiB the service's threads have.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, body, &outcome), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(outcome.fast);
  EXPECT_TRUE(outcome.plain);
}

TEST(FilterLimitsTest, LongTokens) {
  // The literal has 1,048,577 digits, so its value is far above 5.
  EXPECT_TRUE(Unbounded("len < 1" + std::string(kMiB, '0')).matches(Tx().data_len(5)));
  // So small that it is 0.
  EXPECT_FALSE(Unbounded("len < 0." + std::string(kMiB, '0') + "1").matches(Tx().data_len(0)));
  EXPECT_FALSE(Unbounded("dir == '" + std::string(kMiB, 'x') + "'").matches(Tx().type(9)));
  EXPECT_TRUE(Unbounded("dir < '" + std::string(kMiB, 'x') + "'").matches(Tx().type(9)));
  const std::string name = fmt::format("a{}", std::string(kMiB, 'b'));
  // The unknown field is quoted in full from column 0, however long it is.
  EXPECT_CORE_ERROR(Unbounded{name}, ErrorKind::Config, fmt::format("filter error at column 0: unknown field '{}'", name));
  // Columns count from 0: "ts > 1" fills columns 0 to 5, so the suffix starts at 6.
  EXPECT_CORE_ERROR(Unbounded("ts > 1" + std::string(kMiB, 'q')), ErrorKind::Config,
                    "filter error at column 6: unknown time suffix '" + std::string(kMiB, 'q') + "'");
  // The longest that compile_filter takes.
  EXPECT_TRUE(compile_filter("len < 1" + std::string(kMaxFilterBytes - 7, '0')).matches(Tx().data_len(5)));
  // "dir < '" is 7 bytes and the closing quote 1, so kMaxFilterBytes - 8 filler bytes make exactly
  // kMaxFilterBytes.
  EXPECT_TRUE(compile_filter("dir < '" + std::string(kMaxFilterBytes - 8, 'x') + "'").matches(Tx().type(9)));
}

}  // namespace
}  // namespace zub::filter
