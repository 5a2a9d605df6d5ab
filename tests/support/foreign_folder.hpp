// Folders as another user, or a careless one, leaves them beforehand, a listing that shows
// whether anything in one changed, and a way to meet them as a user their modes bind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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

// Runs `body` as a user whom folder modes bind: in this process when it is not root, else in a
// child process as user and group `uid`, since root ignores modes. Returns what `body`
// returned, or why the child did not run it or did not finish.
std::string run_bound_by_modes(const std::function<std::string()>& body, uint32_t uid = 65534);

}  // namespace zub::test
