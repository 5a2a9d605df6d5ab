// Reading the service endpoint from the port and token state files, and query encoding.
#include "service/endpoint.hpp"

#include <sys/stat.h>  // mkfifo

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/data_dir.hpp"
#include "platform/state_file.hpp"
#include "service/percent_encode.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace zub::service {
namespace {

// 64 lower-case hex digits, the only token form the table accepts. Rows with 63 or 65 digits,
// upper case, or a non-hex digit are rejected.
const std::string kToken64(64, 'a');

TEST(ServiceEndpoint, ReadFromStateFiles) {
  struct Case {
    const char* name;
    std::optional<std::string> port;   // nullopt: no port file
    std::optional<std::string> token;  // nullopt: no token file
    std::optional<uint16_t> expected_port;
    std::string expected_token;
  };
  // Port text may have a leading plus and surrounding white space, and must be one number from 0
  // to 65535. The trimmed token must be exactly 64 lower-case hex digits on one line, so a CRLF
  // inside it, which could add header lines, is rejected. A missing file or non-UTF-8 bytes in
  // either file give no endpoint at all.
  const Case cases[] = {
      {"port and 64 hex digits with line feeds", "9231\n", kToken64 + "\n", 9231, kToken64},
      {"leading plus", "+9231", kToken64, 9231, kToken64},
      {"white space around both", " \t9231\r\n", "  " + kToken64 + " \n", 9231, kToken64},
      {"port zero", "0", kToken64, 0, kToken64},
      {"highest port", "65535", kToken64, 65535, kToken64},
      {"every hex digit", "1", std::string(48, '0') + "0123456789abcdef\n", 1, std::string(48, '0') + "0123456789abcdef"},
      {"minus one", "-1", kToken64, std::nullopt, ""},
      {"above 65535", "65536", kToken64, std::nullopt, ""},
      {"empty port", "", kToken64, std::nullopt, ""},
      {"plus alone", "+", kToken64, std::nullopt, ""},
      {"letters", "abc", kToken64, std::nullopt, ""},
      {"digits then letters", "92a", kToken64, std::nullopt, ""},
      {"two numbers", "92 31", kToken64, std::nullopt, ""},
      {"63 hex digits", "9231", std::string(63, 'a'), std::nullopt, ""},
      {"65 hex digits", "9231", std::string(65, 'a'), std::nullopt, ""},
      {"upper-case hex digits", "9231", std::string(64, 'A'), std::nullopt, ""},
      {"not hex", "9231", std::string(63, 'a') + "g", std::nullopt, ""},
      {"a line break inside", "9231", std::string(32, 'a') + "\r\nX-Injected: 1\r\n" + std::string(32, 'a'),
       std::nullopt, ""},
      {"two lines of hex digits", "9231", kToken64 + "\n" + kToken64 + "\n", std::nullopt, ""},
      {"token only white space", "9231", "   \n", std::nullopt, ""},
      {"port file missing", std::nullopt, kToken64, std::nullopt, ""},
      {"token file missing", "9231", std::nullopt, std::nullopt, ""},
      {"port file not UTF-8", "92\xff", kToken64, std::nullopt, ""},
      {"token file not UTF-8", "9231", kToken64 + "\xc3", std::nullopt, ""},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // Each row gets a fresh directory, so files from one row never reach the next.
    test::TempDir dir;
    std::filesystem::create_directories(dir.path() / "state");
    if (row.port) test::write_file(platform::port_path(dir.path()), *row.port);
    if (row.token) test::write_file(platform::token_path(dir.path()), *row.token);
    const auto endpoint = read_endpoint(dir.path());
    // Rows that expect no endpoint stop at the continue once this check passes.
    ASSERT_EQ(endpoint.has_value(), row.expected_port.has_value());
    if (!endpoint) continue;
    // The host is always loopback; only the port comes from the file.
    EXPECT_EQ(endpoint->addr.to_string(), fmt::format("127.0.0.1:{}", *row.expected_port));
    EXPECT_EQ(endpoint->token, row.expected_token);
  }
}

TEST(ServiceEndpoint, MissingDataDirectoryOrFolderInPlaceOfFile) {
  test::TempDir dir;
  // A data directory that does not exist gives no endpoint rather than an error.
  EXPECT_FALSE(read_endpoint(dir.path() / "nowhere").has_value());
  // This makes the port path itself a folder, with its parents. The token file can then be written
  // beside it, so only the port file is wrong.
  std::filesystem::create_directories(platform::port_path(dir.path()));
  test::write_file(platform::token_path(dir.path()), kToken64);
  EXPECT_FALSE(read_endpoint(dir.path()).has_value());
}

// Only small regular files are state files: a symlink is not followed (the token file could
// lead to any file root may read), a FIFO is not waited on, a large file is not read.
TEST(ServiceEndpoint, StateFilesThatAreNotSmallRegularFiles) {
  namespace fs = std::filesystem;
  const auto symlink_to_file_holding = [](std::string text) {
    return [text](const fs::path& file) {
      // The real text sits at the same name plus .elsewhere, and the state file becomes a symlink
      // to it. The text would be valid if the link were followed.
      test::write_file(file.string() + ".elsewhere", text);
      fs::create_symlink(file.string() + ".elsewhere", file);
    };
  };
  struct Case {
    const char* name;
    // Picks which of the two state paths a row replaces, given the data directory.
    fs::path (*file)(const fs::path&);
    std::function<void(const fs::path& file)> put;
  };
  // The long token is the valid one followed by kMaxStateFileBytes spaces. Trimming would leave a
  // good token, so only the size limit can reject it. A reader that opened the FIFO would block
  // waiting for a writer.
  const Case cases[] = {
      {"token a symlink to a file holding a token", platform::token_path, symlink_to_file_holding(kToken64)},
      {"port a symlink to a file holding a port", platform::port_path, symlink_to_file_holding("9231")},
      {"token a FIFO", platform::token_path, [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"token a symlink to a device", platform::token_path,
       [](const fs::path& file) { fs::create_symlink("/dev/zero", file); }},
      {"token longer than a state file", platform::token_path,
       [](const fs::path& file) { test::write_file(file, kToken64 + std::string(platform::kMaxStateFileBytes, ' ')); }},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    fs::create_directories(dir.path() / "state");
    test::write_file(platform::port_path(dir.path()), "9231");
    test::write_file(platform::token_path(dir.path()), kToken64);
    // Both files are valid first, so the later failure comes only from the replaced file.
    ASSERT_TRUE(read_endpoint(dir.path()).has_value());
    fs::remove(row.file(dir.path()));
    row.put(row.file(dir.path()));
    EXPECT_FALSE(read_endpoint(dir.path()).has_value());
  }
}

TEST(PercentEncode, ReservedAndNonAsciiBytes) {
  // Every byte outside letters, digits and -._~ becomes %XX in upper-case hex, one escape per
  // byte. é is the two UTF-8 bytes C3 and A9.
  EXPECT_EQ(percent_encode("A b/\xc3\xa9~"), "A%20b%2F%C3%A9~");
  EXPECT_EQ(percent_encode("azAZ09-._~"), "azAZ09-._~");
  // The explicit length 7 keeps the final NUL, which the literal's own terminator would otherwise
  // cut off, and it encodes as %00.
  EXPECT_EQ(percent_encode(std::string_view("&=?#%+\0", 7)), "%26%3D%3F%23%25%2B%00");
  EXPECT_EQ(percent_encode(""), "");
  // Query components use the same encoding, with a space as %20, not a plus.
  EXPECT_EQ(encode_query_component("ZUB 0001/x"), percent_encode("ZUB 0001/x"));
}

}  // namespace
}  // namespace zub::service
