// The service role of `zubra3-cli --service`: the engine on the environment it is given, the
// router over it, the service host around both, and the end of the process.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "capture/engine.hpp"
#include "platform/data_dir.hpp"

namespace zub::api {

// Runs the service until it stops, then ends the process: exit code 0 after an orderly stop,
// 1 with "error: {}" on standard error (the log once the engine has started) after a failed
// start. It ends by _exit after flushing the streams, so static destructors never run under
// connection threads that may still be finishing a reply; a stop that left engine threads
// running still holds the service lock then. `make_environment` gives the engine its USB host
// and cache file operations when the engine starts.
[[noreturn]] void serve_and_exit(const platform::EngineOptions& options, std::optional<uint16_t> port,
                                 std::function<capture::EngineEnvironment()> make_environment);

}  // namespace zub::api
