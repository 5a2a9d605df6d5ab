// The simulator's fault rules: which operation they match and how many times they act.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "sim/sim_config.hpp"

namespace zub::sim {

// One operation as the rules see it.
struct SimOperation {
  SimOp op = SimOp::CtrlIn;
  std::string_view serial;  // empty for a board without one
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
};

// Rules are tried in order. A rule whose fields match counts the operation; it acts once
// it has let `skip` operations pass, for `count` operations (or for ever). The first rule
// that acts decides; rules after it do not see the operation.
// Not thread-safe: the sim bus calls it under its mutex.
class FaultRules {
 public:
  FaultRules() = default;
  explicit FaultRules(std::vector<FaultRule> rules);

  // The action to take, with the rule's position, or nothing.
  struct Match {
    size_t rule = 0;
    FaultAction action;
  };
  std::optional<Match> match(const SimOperation& operation);

 private:
  std::vector<FaultRule> rules_;
  std::vector<uint64_t> seen_;
};

}  // namespace zub::sim
