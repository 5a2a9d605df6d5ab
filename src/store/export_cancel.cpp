// The check an export makes before each block.
#include "store/export_cancel.hpp"

#include <system_error>

#include "base/core_error.hpp"

namespace zub::store {

void stop_if_requester_gone(const RequesterGone& gone) {
  if (gone && gone()) throw base::CoreError::io(std::make_error_code(std::errc::connection_reset));
}

}  // namespace zub::store
