// Records, export, filter and cache commands.
#include "cli/commands_data.hpp"

#include <filesystem>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "args/value_parsers.hpp"
#include "base/ascii.hpp"
#include "base/core_error.hpp"
#include "base/utf8.hpp"
#include "cli/json_print.hpp"
#include "cli/output.hpp"
#include "cli/render_misc.hpp"
#include "cli/render_records.hpp"
#include "config/config_json.hpp"

namespace zub::cli {

namespace {

using base::CoreError;
using base::ErrorKind;
using nlohmann::json;

// The generic form of the null-for-absent rule, used for strings and numbers in export and filter
// bodies.
template <typename T>
json or_null(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// A member that is a non-negative integer.
std::optional<uint64_t> count_member(const json& reply, std::string_view key) { return as_count(find_member(reply, key)); }

// The service runs in the folder of whichever command started it, so a relative destination
// is made whole here, where the user typed it. A blank one stays: it asks for the default name.
std::string dest_from_here(const std::string& dest) {
  const std::filesystem::path path(dest);
  // Absolute paths go unchanged, and so does a destination that trims to empty, such as "  ",
  // because a blank one asks the service for its default name.
  if (path.is_absolute() || base::trim_unicode_space(dest).empty()) return dest;
  std::error_code error;
  // The error_code overload reports failure instead of throwing filesystem_error, so the failure
  // surfaces as the CoreError below, naming the destination.
  const std::filesystem::path here = std::filesystem::current_path(error);
  if (error) throw CoreError::io(error, fmt::format("cannot write {}: {}", dest, error.message()));
  // For example, working folder "/work" and dest "out/a.pcap" give "/work/out/a.pcap".
  return (here / path).string();
}

void print_export(const json& reply, std::ostream& out) {
  out << fmt::format("exported to {}\n", text_field(reply, "path"));
  // A raw export reports no record count.
  if (const auto records = count_member(reply, "records")) out << fmt::format("records: {}\n", *records);
  // Missing or non-count `bytes` and `elapsed_ms` members print as 0 rather than failing.
  out << fmt::format("bytes: {}\n", count_member(reply, "bytes").value_or(0));
  out << fmt::format("elapsed: {} ms\n", count_member(reply, "elapsed_ms").value_or(0));
  // The records after a gap have no time until the next sync record. Said so that it holds for
  // bytes the cache gave up and for a time it was switched off alike.
  if (const uint64_t gaps = count_member(reply, "gaps").value_or(0); gaps > 0) {
    out << fmt::format("gaps: {} (no data was cached there)\n", gaps);
  }
}

void filter_software(ServiceApi& api, const FilterSoftware& args, bool as_json, std::ostream& out, std::ostream& err) {
  // A null expression asks the service to clear the filter.
  const json reply = post_json(api, "/api/filter/software", json{{"expr", or_null(args.expr)}}, service::kReadLimit);
  print_save_warning(reply, err);
  if (as_json) {
    print_json(out, reply);
    return;
  }
  // If the reply holds the filter as a string, that text is shown. Anything else, including null,
  // is reported as cleared.
  const json* text = find_member(reply, "software_filter");
  if (text != nullptr && text->is_string()) {
    out << fmt::format("software filter: {}\n", text->get_ref<const std::string&>());
  } else {
    out << "software filter cleared\n";
  }
}

void filter_hardware(ServiceApi& api, const FilterHardware& args, bool as_json, std::ostream& out, std::ostream& err) {
  // Converting and validating the options can throw before any request is sent.
  const config::HwFilter filter = hw_filter_from_args(args.args);
  const json reply = post_json(api, "/api/filter/hardware", config::hw_filter_json(filter), service::kReadLimit);
  print_save_warning(reply, err);
  if (as_json) {
    print_json(out, reply);
    return;
  }
  out << "hardware filter programmed\n";
  print_tree(out, reply, "");
}

// A read-modify-write: the current settings are fetched, the given options are applied, and the
// whole config is posted. Options not typed keep the service's current values.
void cache_config(ServiceApi& api, const CacheConfig& args, bool as_json, std::ostream& out, std::ostream& err) {
  const json current = get_json(api, "/api/cache", service::kReadLimit);
  const json* member = find_member(current, "cache");
  config::CacheConfig config;
  try {
    // A missing `cache` member is passed on as null, so the parser's own error reports it.
    config = config::cache_config_from_json(member != nullptr ? *member : json(nullptr));
  } catch (const CoreError& error) {
    // Re-thrown as a Protocol error, because bad data here comes from the service's reply, not
    // from the user's options.
    throw CoreError(ErrorKind::Protocol, fmt::format("cannot read cache config: {}", error.message()));
  }
  config = apply_cache_args(config, args);
  const json reply = post_json(api, "/api/cache/config", config::cache_config_json(config), service::kChangeLimit);
  print_save_warning(reply, err);
  if (as_json) {
    print_json(out, reply);
    return;
  }
  out << "cache configuration updated\n";
  print_cache_status(out, reply);
}

}  // namespace

// Pairs are added in a fixed order: limit, since, tail, include_events, max_data, filter, then the
// IO window. Limit and max_data are always sent; for example limit 100 with --tail and max_data 64
// gives the pairs limit=100, tail=1, max_data=64.
std::string records_path(const RecordsArgs& args) {
  QueryPairs pairs;
  pairs.emplace_back("limit", fmt::format("{}", args.limit));
  if (args.since) pairs.emplace_back("since", fmt::format("{}", *args.since));
  if (args.tail) pairs.emplace_back("tail", "1");
  if (args.events) pairs.emplace_back("include_events", "1");
  pairs.emplace_back("max_data", fmt::format("{}", args.max_data));
  // An empty filter sends no pair, so the service applies its saved one; blanks go as typed.
  if (args.filter && !args.filter->empty()) pairs.emplace_back("filter", *args.filter);
  const IoWindowArgs& io = args.io_window;
  if (io.before) pairs.emplace_back("io_before_us", fmt::format("{}", *io.before));
  if (io.after) pairs.emplace_back("io_after_us", fmt::format("{}", *io.after));
  if (io.channel) pairs.emplace_back("io_channel", fmt::format("{}", *io.channel));
  if (io.edge) pairs.emplace_back("io_edge", *io.edge);
  return "/api/records?" + build_query(pairs);
}

json export_body(const ExportArgs& args) {
  json window = nullptr;
  // The window is sent when any IO option is given. A missing before or after goes as 0, while a
  // missing channel or edge goes as null.
  if (const IoWindowArgs& io = args.io_window; io.given()) {
    window = {
        {"after_us", io.after.value_or(0)},
        {"before_us", io.before.value_or(0)},
        {"channel", or_null(io.channel)},
        {"edge", or_null(io.edge)},
    };
  }
  return {
      {"dest", or_null(args.dest)},
      {"filter", or_null(args.filter)},
      {"format", args.format},
      {"include_events", !args.no_events},
      {"io_window", window},
      {"max_data", args.max_data},
      {"since_ts", or_null(args.since_ts)},
  };
}

config::HwFilter hw_filter_from_args(const HwArgs& args) {
  config::HwFilter filter;
  if (args.clear) {
    // The disabled filter, whatever else was typed.
    filter.enabled = false;
    return filter;
  }
  // The mode is matched case-insensitively, and the error shows the lowered text: "KEEP" works,
  // "Keep2" fails as `keep2`.
  const std::string mode = base::ascii_lower(args.mode);
  if (mode == "keep") {
    filter.keep_matching = true;
  } else if (mode == "drop") {
    filter.keep_matching = false;
  } else {
    throw CoreError(ErrorKind::Config, fmt::format("unknown filter mode `{}` (use drop or keep)", mode));
  }
  // One condition is added only when at least one of addr, ep or len_nz is given. Each `_en` flag
  // marks which fields count, so an absent addr goes as 0 with addr_en false.
  if (args.addr || args.ep || args.len_nz) {
    config::HwCondition condition;
    condition.addr = args.addr.value_or(0);
    condition.ep = args.ep.value_or(0);
    condition.len_nz = args.len_nz;
    condition.addr_en = args.addr.has_value();
    condition.ep_en = args.ep.has_value();
    condition.len_en = args.len_nz;
    condition.enabled = true;
    filter.conditions.push_back(condition);
  }
  // These mask values are used only when the matching option is not given.
  filter.type_mask = args.type_mask.value_or(0xFF);
  filter.resp_mask = args.resp_mask.value_or(0x7F);
  filter.stat_mask = args.stat_mask.value_or(3);
  // --enable needs nothing of its own: a filter is enabled unless --disable is given.
  filter.enabled = !args.disable;
  // Runs the same check the service applies, so an invalid combination fails here with the check's
  // message.
  config::validate_hw_filter(filter);
  return filter;
}

// The config is taken by value and returned changed. Each option overrides only when given, and a
// bad quota or segment size throws before the drop policy is looked at.
config::CacheConfig apply_cache_args(config::CacheConfig config, const CacheConfig& args) {
  if (args.quota) config.quota_bytes = args::parse_size(*args.quota);
  if (args.segment) config.segment_bytes = args::parse_size(*args.segment);
  if (args.drop) {
    const std::string drop = base::ascii_lower(*args.drop);
    if (drop == "oldest") {
      config.drop_policy = config::DropPolicy::Oldest;
    } else if (drop == "newest") {
      config.drop_policy = config::DropPolicy::Newest;
    } else {
      throw CoreError(ErrorKind::Config, fmt::format("unknown drop policy `{}` (use oldest or newest)", drop));
    }
  }
  // --enable wins when both are given.
  if (args.disable) config.enabled = false;
  if (args.enable) config.enabled = true;
  return config;
}

void records_command(ServiceApi& api, const cmd::Records& args, bool as_json, std::ostream& out) {
  const RecordsArgs& a = args.args;
  const json reply = get_json(api, records_path(a), service::kReadLimit);
  if (as_json) {
    print_json(out, reply);
    return;
  }
  // The events column is requested when --events or any IO window option is given, because either
  // brings event rows into the reply.
  print_records(out, reply, a.events || a.io_window.given());
}

void export_command(ServiceApi& api, const cmd::Export& args, bool as_json, std::ostream& out) {
  // Works on a copy so the parsed arguments stay as typed. The destination is made whole before
  // the body is built.
  ExportArgs sent = args.args;
  if (sent.dest) sent.dest = dest_from_here(*sent.dest);
  // Export waits under its own export limit, separate from the read and change limits.
  const json reply = post_json(api, "/api/export", export_body(sent), service::kExportLimit);
  if (as_json) {
    print_json(out, reply);
  } else {
    print_export(reply, out);
  }
}

void filter_command(ServiceApi& api, const cmd::Filter& args, bool as_json, std::ostream& out, std::ostream& err) {
  // Dispatches on the filter subcommand: show, software, or the remaining hardware alternative.
  std::visit(
      [&](const auto& sub) {
        using Sub = std::decay_t<decltype(sub)>;
        if constexpr (std::is_same_v<Sub, FilterShow>) {
          // The whole configuration, indented, with or without --json.
          print_json(out, get_json(api, "/api/config", service::kReadLimit));
        } else if constexpr (std::is_same_v<Sub, FilterSoftware>) {
          filter_software(api, sub, as_json, out, err);
        } else {
          filter_hardware(api, sub, as_json, out, err);
        }
      },
      args.command);
}

void cache_command(ServiceApi& api, const cmd::Cache& args, bool as_json, std::ostream& out, std::ostream& err) {
  std::visit(
      [&](const auto& sub) {
        using Sub = std::decay_t<decltype(sub)>;
        if constexpr (std::is_same_v<Sub, CacheShow>) {
          const json reply = get_json(api, "/api/cache", service::kReadLimit);
          if (as_json) {
            print_json(out, reply);
          } else {
            print_cache_status(out, reply);
          }
        } else if constexpr (std::is_same_v<Sub, CacheConfig>) {
          cache_config(api, sub, as_json, out, err);
        } else {
          // Clear posts an empty object. In JSON mode the return leaves only this lambda, so
          // nothing further is printed.
          const json reply = post_json(api, "/api/cache/clear", json::object(), service::kChangeLimit);
          if (as_json) {
            print_json(out, reply);
            return;
          }
          out << "cache cleared\n";
          print_cache_status(out, reply);
        }
      },
      args.command);
}

}  // namespace zub::cli
