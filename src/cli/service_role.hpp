// The composition root of `zubra3-cli --service`: the engine on the chosen USB backend, the
// router over it, the service host around both, and the end of the process.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/data_dir.hpp"

namespace zub::cli {

// Runs the service until it stops, then ends the process: exit code 0 after an orderly stop,
// 1 with "error: {}" on standard error (the log by then) after a failed start. It ends by
// _exit after flushing the streams, so static destructors never run under connection threads
// that may still be finishing a reply.
[[noreturn]] void serve_and_exit(const platform::EngineOptions& options, std::optional<uint16_t> port);

}  // namespace zub::cli
