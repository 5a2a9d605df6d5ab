// The folders the system keeps its files in are used only when they are the user's own.
#pragma once

#include <sys/stat.h>  // struct stat

#include <filesystem>

namespace zub::platform {

// Throws CoreError (Config) "folder {path} is owned by uid {owner} with mode {mode:04o}; only a
// folder owned by uid {euid} and not writable by group or others is used: change its owner or
// mode, or choose another folder" when what `path` leads to (symlinks followed) is owned by
// another user than the effective one, root included, or is writable by group or others. A path
// that cannot be looked at, a missing one among them, passes: whoever makes or opens it next
// reports that. Changes nothing.
void require_own_folder(const std::filesystem::path& path);

// The same judgement of a folder already looked at (`info`, its fstat), named `path` in the
// refusal.
void require_own_folder(const std::filesystem::path& path, const struct stat& info);

}  // namespace zub::platform
