// The dashboard files carried in the executable, and their serving with the token in place.
#pragma once

#include <string>
#include <string_view>

namespace zub::api {

// The placeholder in the script that the service replaces with its token.
inline constexpr std::string_view kTokenPlaceholder = "__ZUB_TOKEN__";

// Constant texts, shared read-only by every connection thread.
struct WebAssets {
  std::string_view index_html;
  std::string_view app_js;
  std::string_view display_name;  // "Zubra"; not used by the router
};

// The page and script embedded at build time from assets/.
const WebAssets& embedded_web_assets();

// `file` with every occurrence of kTokenPlaceholder replaced by `token`, scanned once from the
// first byte (an inserted token is not scanned again).
std::string with_token(std::string_view file, std::string_view token);

}  // namespace zub::api
