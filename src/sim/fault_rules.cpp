// Matching and counting of the simulator's fault rules.
#include "sim/fault_rules.hpp"

#include <utility>

namespace zub::sim {

namespace {

// Request, value and index filters apply only to control transfers; for any other operation only
// the op and the optional serial decide.
bool fields_match(const FaultRule& rule, const SimOperation& operation) {
  if (rule.on != operation.op) return false;
  if (rule.serial && *rule.serial != operation.serial) return false;
  const bool transfer = operation.op == SimOp::CtrlIn || operation.op == SimOp::CtrlOut;
  if (transfer) {
    if (rule.request && *rule.request != operation.request) return false;
    if (rule.value && *rule.value != operation.value) return false;
    if (rule.index && *rule.index != operation.index) return false;
  }
  return true;
}

}  // namespace

// seen_ reads rules_ after the move, which holds because rules_ is declared first.
FaultRules::FaultRules(std::vector<FaultRule> rules) : rules_(std::move(rules)), seen_(rules_.size(), 0) {}

std::optional<FaultRules::Match> FaultRules::match(const SimOperation& operation) {
  for (size_t i = 0; i < rules_.size(); ++i) {
    const FaultRule& rule = rules_[i];
    if (!fields_match(rule, operation)) continue;
    // Every field match is counted, even when the rule then lets it pass. With skip 2 and count 1,
    // matches 1 and 2 pass, match 3 acts, and match 4 onwards pass on to later rules.
    const uint64_t n = ++seen_[i];
    if (n <= rule.skip) continue;
    if (rule.count && n - rule.skip > *rule.count) continue;
    return Match{i, rule.action};
  }
  return std::nullopt;
}

}  // namespace zub::sim
