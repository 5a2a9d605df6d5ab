// Listing the service's held folders and comparing the names with the last look.
#include "service/removal_watch.hpp"

#include <algorithm>

#include "base/core_error.hpp"

namespace zub::service {

namespace {

std::vector<std::string> sorted_names(const platform::HeldFolder* folder) {
  std::vector<std::string> names;
  if (folder == nullptr || !folder->holds()) return names;
  try {
    names = folder->names();
  } catch (const base::CoreError&) {
    return {};  // a folder that was deleted lists nothing
  }
  // The std::includes comparison in settled() needs both lists sorted.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

bool RemovalWatch::settled(const std::vector<const platform::HeldFolder*>& folders) {
  std::vector<std::vector<std::string>> now;
  now.reserve(folders.size());
  for (const platform::HeldFolder* folder : folders) now.push_back(sorted_names(folder));
  // A first look, or a changed number of folders, counts as a loss and restarts the count.
  bool lost = !looked_ || now.size() != seen_.size();
  for (size_t at = 0; !lost && at < now.size(); ++at) {
    // Added names do not count; every name from the last look must still be listed.
    lost = !std::includes(now[at].begin(), now[at].end(), seen_[at].begin(), seen_[at].end());
  }
  quiet_looks_ = lost ? 0 : quiet_looks_ + 1;
  seen_ = std::move(now);
  looked_ = true;
  // With kSettleLooks at 10, true first comes on the eleventh look after a reset when no name is
  // lost.
  return quiet_looks_ >= kSettleLooks;
}

void RemovalWatch::reset() noexcept {
  seen_.clear();
  looked_ = false;
  quiet_looks_ = 0;
}

}  // namespace zub::service
