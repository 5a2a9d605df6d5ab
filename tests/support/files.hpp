// Small file helpers for tests: write a text whole, read it back as lines.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zub::test {

void write_file(const std::filesystem::path& path, const std::string& text);
std::vector<std::string> read_lines(const std::filesystem::path& path);

}  // namespace zub::test
