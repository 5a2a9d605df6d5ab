// The status snapshot: one JSON document describing the board, the running or last capture,
// the cache, the live ring, the settings and the maintenance flag.
#pragma once

#include <nlohmann/json.hpp>

#include "capture/engine.hpp"
#include "core/identity.hpp"

namespace zub::capture {

// The identity as the status shows it, with its derived verdicts.
nlohmann::json identity_json(const core::HardwareIdentity& identity);

// Engine thread only. Never fails: enumeration and firmware read errors are absorbed.
nlohmann::json build_status(CaptureEngine& engine);

}  // namespace zub::capture
