// The evaluation form of a filter: its comparisons precomputed into tests that jump to the
// next test or to the verdict, so that evaluating needs no parsing, allocation or recursion.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "filter/filter_ast.hpp"
#include "proto/record.hpp"

namespace zub::filter {

class FilterProgram {
 public:
  // A program that accepts every transaction.
  FilterProgram() = default;

  // Precomputes every comparison of the tree: fields whose value is one byte (addr, type,
  // dir, resp, speed, the flags, the packet codes, ...) become a 256-bit table of the bytes
  // that match; the numeric fields keep their literals as numbers.
  static FilterProgram build(const FilterTree& tree);

  // Runs under the live ring's lock: no allocation, no recursion, each test at most once.
  bool matches(const proto::Transaction& transaction) const noexcept;

  // Number of tests (comparisons left after constant folding).
  size_t size() const noexcept { return steps_.size(); }

 private:
  friend class FilterProgramBuilder;

  enum class StepKind : uint8_t {
    Byte,          // table lookup of a byte member (addr, ep, type for type and dir, resp)
    Flag,          // table lookup of a flag member as 0 or 1
    Speed,         // table lookup of the speed code; false without a speed
    Number,        // data_len or ts against one literal
    NumberIn,      // data_len or ts equal to one of a list of literals
    PacketCode,    // some packet's code is in the table
    PacketLen,     // some packet's len against one literal
    PacketLenIn,   // some packet's len equal to one of a list of literals
  };

  struct Step {
    StepKind kind = StepKind::Byte;
    FilterField field = FilterField::Addr;
    CompareOp op = CompareOp::Eq;
    bool last = false;  // both next steps are verdicts
    // The step after this one, or kAccept / kReject: [0] when the test holds, [1] when
    // not. An index rather than a branch, since whether a test holds is data.
    std::array<uint32_t, 2> next{};
    uint8_t proto::Transaction::*byte = nullptr;  // Byte
    bool proto::Transaction::*flag = nullptr;     // Flag
    double literal = 0;           // Number, PacketLen
    uint32_t list_first = 0;      // NumberIn, PacketLenIn: into numbers_
    uint32_t list_count = 0;
    std::array<uint64_t, 4> table{};  // Byte, Flag, Speed, PacketCode: bit b set when byte b matches
  };

  static constexpr uint32_t kAccept = 0xFFFFFFFEu;
  static constexpr uint32_t kReject = 0xFFFFFFFFu;

  // The tests that loop over packets or literal lists, kept out of the hot loop.
  bool test_lists(const Step& step, const proto::Transaction& transaction) const noexcept;

  std::vector<Step> steps_;
  std::vector<double> numbers_;
  uint32_t entry_ = kAccept;
  // The most common filter, one test of a byte member (addr == 3, resp in (NAK, STALL),
  // dir == in), skips the loop.
  bool single_byte_ = false;
};

}  // namespace zub::filter
