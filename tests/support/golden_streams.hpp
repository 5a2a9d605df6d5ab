// Golden record streams: small streams written by hand as annotated hex text, each with the
// JSON lines its records must give, in tests/proto/data/<case>/.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zub::test {

struct GoldenStream {
  std::string name;            // the case folder's name
  std::vector<uint8_t> bytes;  // stream.hex read as bytes
  std::string records;         // records.jsonl as it stands, one line per record
};

// Every case of the golden folder, in name order. Throws std::runtime_error when the folder
// holds none, or a case lacks a file or its hex does not read.
std::vector<GoldenStream> golden_streams();

// Annotated hex: bytes as two hex digits each, separated by blanks; "#" starts a comment that
// runs to the end of its line. Throws std::runtime_error naming the line of anything else.
std::vector<uint8_t> bytes_from_hex_text(std::string_view text);

}  // namespace zub::test
