// Reading a state file back: a small regular file of the data directory, never through a
// symlink, never blocking on whatever was put in its place.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace zub::platform {

class HeldFolder;
class UniqueFd;

// A state file holds one short value; anything larger is not one of ours.
inline constexpr size_t kMaxStateFileBytes = 4096;

// The whole content of `path` when it is a regular file of at most kMaxStateFileBytes, opened
// without following a symlink and without blocking (a FIFO or a device in its place is not
// read). nullopt otherwise, or when it cannot be read. Never throws.
std::optional<std::string> read_state_file(const std::filesystem::path& path) noexcept;
// The same for the file `name` in `folder`.
std::optional<std::string> read_state_file(const HeldFolder& folder, const std::string& name) noexcept;
// The same for a file opened already, read from its offset on.
std::optional<std::string> read_state_file(const UniqueFd& file) noexcept;

}  // namespace zub::platform
