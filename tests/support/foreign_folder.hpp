// Folders as another user, or a careless one, leaves them beforehand, and a listing that shows
// whether anything in one changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zub::test {

// Makes the folder `path` (its parent exists) with exactly `mode`, whatever the umask, and
// gives it to user and group `owner` when given (root only may). Throws std::system_error.
void make_folder(const std::filesystem::path& path, unsigned mode, std::optional<uint32_t> owner = std::nullopt);

// The refusal of a folder with that owner and mode, word for word, for this process's user.
std::string folder_refusal(const std::filesystem::path& path, uint32_t owner, unsigned mode);

// One line per entry under `root`, `root` included, in name order: its relative path, type,
// owner, mode and, for a regular file, its content; symlinks are not followed. Two equal
// listings mean nothing was added, removed, rewritten or given another mode or owner.
std::string tree_listing(const std::filesystem::path& root);

}  // namespace zub::test
