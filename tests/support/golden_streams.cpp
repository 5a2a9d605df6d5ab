#include "support/golden_streams.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zub::test {
namespace {

namespace fs = std::filesystem;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::vector<uint8_t> bytes_from_hex_text(std::string_view text) {
  std::vector<uint8_t> bytes;
  size_t line = 1;
  size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '\n') {
      ++line;
      ++at;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      ++at;
    } else if (c == '#') {
      while (at < text.size() && text[at] != '\n') ++at;
    } else {
      // A byte is exactly two digits, so "0C0" or "C" cannot slip in as a shifted stream.
      const size_t end = text.find_first_of(" \t\r\n#", at);
      const std::string_view word = text.substr(at, end == std::string_view::npos ? text.size() - at : end - at);
      if (word.size() != 2 || hex_digit(word[0]) < 0 || hex_digit(word[1]) < 0) {
        throw std::runtime_error("line " + std::to_string(line) + ": `" + std::string(word) + "` is not a hex byte");
      }
      bytes.push_back(static_cast<uint8_t>(hex_digit(word[0]) << 4 | hex_digit(word[1])));
      at += word.size();
    }
  }
  return bytes;
}

std::vector<GoldenStream> golden_streams() {
  const fs::path root = ZUB_GOLDEN_STREAMS_DIR;
  std::vector<GoldenStream> cases;
  for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
    if (!entry.is_directory()) continue;
    GoldenStream golden;
    golden.name = entry.path().filename().string();
    const fs::path hex = entry.path() / "stream.hex";
    try {
      golden.bytes = bytes_from_hex_text(read_whole(hex));
    } catch (const std::runtime_error& error) {
      throw std::runtime_error(hex.string() + ": " + error.what());
    }
    golden.records = read_whole(entry.path() / "records.jsonl");
    cases.push_back(std::move(golden));
  }
  if (cases.empty()) throw std::runtime_error("no golden streams in " + root.string());
  std::sort(cases.begin(), cases.end(), [](const GoldenStream& a, const GoldenStream& b) { return a.name < b.name; });
  return cases;
}

}  // namespace zub::test
