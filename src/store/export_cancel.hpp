// An export stops once whoever asked for it has gone: its passes over the segments ask before
// each block they read, and its waits on a pipe destination on every tick, so a client that
// closed its connection does not hold cache maintenance (and so every capture start) for the
// rest of a long export or while nothing reads the pipe.
#pragma once

#include <functional>

namespace zub::store {

// True once the export's requester has gone; empty for an export nobody can leave.
using RequesterGone = std::function<bool()>;

// Throws CoreError (Io, connection reset) when `gone` says so; the export then fails as on a
// write error, its partial file left as written.
void stop_if_requester_gone(const RequesterGone& gone);

}  // namespace zub::store
