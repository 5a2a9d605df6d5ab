// The commands over captured data, the filters and the cache: records, export, filter and
// cache, with the request each builds from its arguments.
#pragma once

#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/cli_args.hpp"
#include "cli/service_api.hpp"
#include "config/capture_config.hpp"

namespace zub::cli {

// "/api/records?limit=...&max_data=..." with the other options in their fixed order.
std::string records_path(const RecordsArgs& args);

// The export request body; an IO window is sent as soon as one IO option is given. `dest`
// goes as given: export_command makes a relative one whole first.
nlohmann::json export_body(const ExportArgs& args);

// The hardware filter the options describe, checked like the service checks it. --clear
// gives the disabled filter at once, without looking at anything else.
// Throws CoreError (Config) "unknown filter mode `{}` (use drop or keep)" or the check's text.
config::HwFilter hw_filter_from_args(const HwArgs& args);

// The service's cache settings changed by the options. Throws CoreError: the size parser's
// Config errors, then Config "unknown drop policy `{}` (use oldest or newest)".
config::CacheConfig apply_cache_args(config::CacheConfig config, const CacheConfig& args);

void records_command(ServiceApi& api, const cmd::Records& args, bool json, std::ostream& out);
// Sends a relative --dest from this process's working folder, so the file lands where the user
// typed the command and its printed path is whole. Throws CoreError (Io) "cannot write {}: {}"
// before sending when that folder cannot be told (it was removed), and the request's errors.
void export_command(ServiceApi& api, const cmd::Export& args, bool json, std::ostream& out);
// The filter and cache settings warn on `err` when the service could not save them
// (print_save_warning).
void filter_command(ServiceApi& api, const cmd::Filter& args, bool json, std::ostream& out, std::ostream& err);
// `cache config` sends two requests: the current settings are read first, and a local
// failure after that read sends nothing more.
void cache_command(ServiceApi& api, const cmd::Cache& args, bool json, std::ostream& out, std::ostream& err);

}  // namespace zub::cli
