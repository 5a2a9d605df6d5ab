// Request bodies of POST /api/capture/start and POST /api/export: plain records handed over
// whole to the capture start and the export, which give the fields their meaning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_bodies.hpp"
#include "capture/capture_start.hpp"
#include "config/capture_config.hpp"
#include "store/export.hpp"

namespace zub::api {

using capture::StartRequest;

// The body bytes (zero bytes count as {}) to the request, or the 400 "bad_request" reply with
// "invalid JSON body: {}" or "invalid body: {}". Values inside their JSON types' ranges are
// not judged here. Stateless, safe from any thread.
BodyResult<StartRequest> parse_start_request(std::string_view body);

// As above. Absent members: format "jsonl" (a text of its own, not a missing value) and
// include_events true; every other field none. Texts are kept as sent, the format's case too.
BodyResult<store::ExportRequest> parse_export_request(std::string_view body);

}  // namespace zub::api
