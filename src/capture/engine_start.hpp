// Engine start: the data folders, config.json, the segment cache, the shared objects, the two
// channels and the threads "zub-cache-writer" and "zub-engine".
#pragma once

#include "capture/engine.hpp"
#include "capture/engine_handle.hpp"
#include "platform/data_dir.hpp"

namespace zub::capture {

// Returns an idle engine: no board open, no capture running; the first command that needs a
// board opens it. It works in the folders `options` holds, or, when it holds none, makes and
// holds them itself (hold_layout). Throws CoreError: Config "create {}: {}" or a folder that is
// not the user's own, from the folder layout (nothing else is done then), Io from opening the
// cache ("No such file or directory" for an empty cache name), Io when a thread cannot be
// created. On failure no engine thread runs; created folders stay.
// Requires: platform.usb set. A missing clock is the system clock.
EngineHandle start_engine(platform::EngineOptions options, EngineEnvironment environment);

}  // namespace zub::capture
