// Tells a folder that a user is emptying (`rm -rf` under the service) from one that is left as
// it is, by the names its folders lose from one look to the next.
#pragma once

#include <string>
#include <vector>

#include "platform/held_folder.hpp"

namespace zub::service {

// A folder being removed loses names one after the other until it goes itself; anything made
// in it meanwhile makes that removal fail ("Directory not empty"). The service's looks come a
// stop poll apart, and `rm -rf` of a folder of large segments takes a while between two names.
inline constexpr int kSettleLooks = 10;

class RemovalWatch {
 public:
  // Lists `folders` (one that holds nothing, or cannot be listed, counts as empty) and returns
  // whether they lost no name over the last kSettleLooks looks, the first look after a reset()
  // only taking note of them. Names they gain do not count: a capture adds segments.
  bool settled(const std::vector<const platform::HeldFolder*>& folders);
  // Forgets what was seen: the next look starts over.
  void reset() noexcept;

 private:
  std::vector<std::vector<std::string>> seen_;  // each folder's sorted names at the last look
  bool looked_ = false;
  int quiet_looks_ = 0;  // looks in a row that found no name lost
};

}  // namespace zub::service
