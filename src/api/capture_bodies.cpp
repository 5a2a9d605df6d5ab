// Request bodies of the capture start and the export: their field tables.
#include "api/capture_bodies.hpp"

#include "api/settings_bodies.hpp"
#include "json/decode.hpp"

namespace zub::api {

namespace {

using store::ExportRequest;
using json::Record;

// Built once on first call (C++ initializes function-local statics thread-safely) and then shared
// read-only. hw_filter goes through read_hw_filter wrapped as optional; the other fields use their
// members' own readers.
const Record<StartRequest>& start_request_record() {
  static const Record<StartRequest> kRecord =
      Record<StartRequest>("StartRequest")
          .field("serial", &StartRequest::serial)
          .field("speed", &StartRequest::speed)
          .field("hw_filter", &StartRequest::hw_filter, json::optional_of(read_hw_filter))
          .field("io", &StartRequest::io)
          .field("live_data", &StartRequest::live_data);
  return kRecord;
}

// max_data is read as an optional unsigned size, io_window through parse_io_window; the rest by
// their member types.
const Record<ExportRequest>& export_request_record() {
  static const Record<ExportRequest> kRecord =
      Record<ExportRequest>("ExportRequest")
          .field("format", &ExportRequest::format)
          .field("filter", &ExportRequest::filter)
          .field("since_ts", &ExportRequest::since_ts)
          .field("include_events", &ExportRequest::include_events)
          .field("max_data", &ExportRequest::max_data, json::optional_of(json::kUsize))
          .field("io_window", &ExportRequest::io_window, parse_io_window)
          .field("dest", &ExportRequest::dest);
  return kRecord;
}

// The export's own record has no defaults for a request; an API body has these.
ExportRequest read_export_request(const nlohmann::json& value) {
  // Defaults are set before decoding so absent members keep them and present ones overwrite them:
  // {} gives format "jsonl" and include_events true.
  ExportRequest out;
  out.format = "jsonl";
  out.include_events = true;
  export_request_record().decode_into(value, out);
  return out;
}

}  // namespace

// The record is passed as the reader; decode_body turns its DecodeError into the 400 reply.
BodyResult<StartRequest> parse_start_request(std::string_view body) {
  return decode_body<StartRequest>(body, start_request_record());
}

BodyResult<ExportRequest> parse_export_request(std::string_view body) {
  return decode_body<ExportRequest>(body, read_export_request);
}

}  // namespace zub::api
