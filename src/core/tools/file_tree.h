// Where the library's writers may write, and the one folder copy, which writes nowhere else.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace rq::core::tools {

// A path that resolves outside the folder a write was meant for.
struct OutsideFolder : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// True when `path` is `root` or lies inside it once links and relative parts are resolved
// (neither need exist). File-system failures throw std::filesystem::filesystem_error.
bool lies_within(const std::string& path, const std::string& root);

// Refuses with OutsideFolder a `path` that does not lie within `root`.
void check_within(const std::string& path, const std::string& root);

// Why a new file could not be written into `folder`: 0 when it is a folder (links followed)
// that this process may write into, ENOTDIR when it is something else, otherwise the
// system's error number (ENOENT when it is missing, EACCES, EROFS).
int folder_write_error(const std::string& folder);

// The entries a folder copy left out: neither regular files, folders nor links (pipes,
// devices, sockets).
struct TreeCopy {
    std::vector<std::string> skipped;
};

// Copies the folder `source` into `target`, which is created with its parents or merged
// into: folders are made, regular files copied with their permission bits and times (a file
// already there replaced), links re-created with the same text and never followed (so a link
// to a folder or a device copies no content), other entries skipped. Only `source` itself is
// followed when it is a link. Every folder and file the copy writes is checked to lie within
// `target` before the first write (OutsideFolder). File-system failures throw
// std::filesystem::filesystem_error.
TreeCopy copy_tree(const std::string& source, const std::string& target);

}  // namespace rq::core::tools
