// Files written whole: a reader sees the old content or the new, never half of it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zub::platform {

class HeldFolder;

// Files the system writes hold captured traffic or secrets: the user's alone.
inline constexpr unsigned kPrivateFileMode = 0600;
inline constexpr unsigned kPrivateDirMode = 0700;

// Writes `content` to a temporary file beside `path` (mode 0600, "{name}.tmp-" and eight hex
// digits), syncs it, renames it into place and syncs the folder: once it returns, the new
// content is on disk. On failure the temporary file is removed and the old file stays (a
// failed sync of the folder aside, which comes after the rename). Temporary files of the same
// name that an earlier write left (a process that ended before its rename) are removed first.
// Requires: no other write of the same file at once (each file the system writes has one
// writer: the service that holds the data directory).
// Throws CoreError (Io) "cannot write {path}: {reason}", carrying the system's error code.
void write_file_atomically(const std::filesystem::path& path, std::string_view content);
// The same for the file `name` in `folder`, made and renamed through its descriptor.
void write_file_atomically(const HeldFolder& folder, const std::string& name, std::string_view content);

// Creates `path` and every missing parent with mode 0700; an existing folder is fine.
// Throws CoreError (Io) with the error of the first folder that could not be made.
void create_private_directories(const std::filesystem::path& path);

}  // namespace zub::platform
