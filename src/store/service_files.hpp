// The service's own files beside the cache, which an export must never write over: losing the
// token makes the next command start a second service, and losing the cache folder's lock note
// makes another data directory's command wait for the wrong cause.
#pragma once

#include <sys/stat.h>  // struct stat

#include <filesystem>
#include <vector>

namespace zub::platform {
class HeldFolder;
}

namespace zub::store {

// Every file of the data directory's state folder as it is now, config.json and the service log.
std::vector<std::filesystem::path> service_files(const std::filesystem::path& data_dir);

// Throws CoreError (Config) "export destination `{}` is a service file" when `path` names the
// same file (device and inode) as one of `files` or as the lock file of the held cache folder,
// so links and relative paths are caught. A path that does not exist passes, and so does a
// listed file that is gone.
void refuse_service_destination(const std::vector<std::filesystem::path>& files,
                                const platform::HeldFolder& cache_folder, const std::filesystem::path& path);

// The same for the file `path` opened as, `opened` its fstat: a name swapped after the look at
// the path cannot lead the export onto a service file.
void refuse_service_file(const std::vector<std::filesystem::path>& files, const platform::HeldFolder& cache_folder,
                         const std::filesystem::path& path, const struct stat& opened);

}  // namespace zub::store
