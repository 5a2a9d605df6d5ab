// Embedded dashboard files and the token replacement.
#include "api/dashboard_assets.hpp"

namespace zub::api {

namespace {

#include "api/dashboard_files.inc"

// Views the build-time byte array as text without copying; the view stays valid because the array
// is static.
std::string_view text_of(const unsigned char* bytes, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(bytes), size);
}

}  // namespace

const WebAssets& embedded_web_assets() {
  // Built once on first use; sizeof gives each array's full byte count.
  static const WebAssets assets{text_of(kIndexHtmlBytes, sizeof kIndexHtmlBytes),
                                text_of(kAppJsBytes, sizeof kAppJsBytes), "Zubra"};
  return assets;
}

std::string with_token(std::string_view file, std::string_view token) {
  std::string out;
  // The reserve fits one replacement; more placeholders or a longer token only let the string
  // grow.
  out.reserve(file.size() + token.size());
  size_t at = 0;
  while (at < file.size()) {
    // The length check keeps compare inside the file, so a partial placeholder at the end is
    // copied as plain bytes. Example: "a__ZUB_TOKEN__b" with token "t" gives "atb".
    if (file.size() - at >= kTokenPlaceholder.size() && file.compare(at, kTokenPlaceholder.size(), kTokenPlaceholder) == 0) {
      out += token;
      at += kTokenPlaceholder.size();
    } else {
      out += file[at];
      ++at;
    }
  }
  return out;
}

}  // namespace zub::api
