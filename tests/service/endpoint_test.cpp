// Reading the service endpoint from the port and token state files, and query encoding.
#include "service/endpoint.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/data_dir.hpp"
#include "service/percent_encode.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace zub::service {
namespace {

const std::string kToken64(64, 'a');

TEST(ServiceEndpoint, ReadFromStateFiles) {
  struct Case {
    const char* name;
    std::optional<std::string> port;   // nullopt: no port file
    std::optional<std::string> token;  // nullopt: no token file
    std::optional<uint16_t> expected_port;
    std::string expected_token;
  };
  const Case cases[] = {
      {"port and 64 hex digits with line feeds", "9231\n", kToken64 + "\n", 9231, kToken64},
      {"leading plus", "+9231", kToken64, 9231, kToken64},
      {"white space around both", " \t9231\r\n", "  " + kToken64 + " \n", 9231, kToken64},
      {"port zero", "0", kToken64, 0, kToken64},
      {"highest port", "65535", kToken64, 65535, kToken64},
      {"exactly 16 bytes of token", "1", "0123456789abcdef\n", 1, "0123456789abcdef"},
      {"minus one", "-1", kToken64, std::nullopt, ""},
      {"above 65535", "65536", kToken64, std::nullopt, ""},
      {"empty port", "", kToken64, std::nullopt, ""},
      {"plus alone", "+", kToken64, std::nullopt, ""},
      {"letters", "abc", kToken64, std::nullopt, ""},
      {"digits then letters", "92a", kToken64, std::nullopt, ""},
      {"two numbers", "92 31", kToken64, std::nullopt, ""},
      {"15-byte token", "9231", "0123456789abcde\n", std::nullopt, ""},
      {"token only white space", "9231", "   \n", std::nullopt, ""},
      {"port file missing", std::nullopt, kToken64, std::nullopt, ""},
      {"token file missing", "9231", std::nullopt, std::nullopt, ""},
      {"port file not UTF-8", "92\xff", kToken64, std::nullopt, ""},
      {"token file not UTF-8", "9231", kToken64 + "\xc3", std::nullopt, ""},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    std::filesystem::create_directories(dir.path() / "state");
    if (row.port) test::write_file(platform::port_path(dir.path()), *row.port);
    if (row.token) test::write_file(platform::token_path(dir.path()), *row.token);
    const auto endpoint = read_endpoint(dir.path());
    ASSERT_EQ(endpoint.has_value(), row.expected_port.has_value());
    if (!endpoint) continue;
    EXPECT_EQ(endpoint->addr.to_string(), fmt::format("127.0.0.1:{}", *row.expected_port));
    EXPECT_EQ(endpoint->token, row.expected_token);
  }
}

TEST(ServiceEndpoint, MissingDataDirectoryOrFolderInPlaceOfFile) {
  test::TempDir dir;
  EXPECT_FALSE(read_endpoint(dir.path() / "nowhere").has_value());
  std::filesystem::create_directories(platform::port_path(dir.path()));
  test::write_file(platform::token_path(dir.path()), kToken64);
  EXPECT_FALSE(read_endpoint(dir.path()).has_value());
}

TEST(PercentEncode, ReservedAndNonAsciiBytes) {
  EXPECT_EQ(percent_encode("A b/\xc3\xa9~"), "A%20b%2F%C3%A9~");
  EXPECT_EQ(percent_encode("azAZ09-._~"), "azAZ09-._~");
  EXPECT_EQ(percent_encode(std::string_view("&=?#%+\0", 7)), "%26%3D%3F%23%25%2B%00");
  EXPECT_EQ(percent_encode(""), "");
  EXPECT_EQ(encode_query_component("ZUB 0001/x"), percent_encode("ZUB 0001/x"));
}

}  // namespace
}  // namespace zub::service
