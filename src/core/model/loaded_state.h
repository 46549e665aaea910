// What a load saw of the files and folders a later copy copies: each one's device, inode, change
// time and size, as text. A copy compares it with the folder as it is, so that a folder written
// again since the load (a file replaced, rewritten in place, added or removed) is refused rather
// than copied as a mixture of two runs.
#pragma once

#include "core/tools/held_folder.h"

#include <sys/stat.h>

#include <string>
#include <vector>

namespace rq::core::model {

// The state of a file or folder missing at the load.
inline constexpr const char* kMissingState = "-";

// The state of one file or folder of status `st`.
std::string entry_state(const struct stat& st);

// The state of a folder of status `folder` listed as `entries`: its own and every entry's.
std::string listed_state(const struct stat& folder, std::vector<tools::Entry> entries);

// The state of the folder `rel` of the held `top` (`listed_state`), and with `below`, of every
// folder under it too; kMissingState when it is missing. Each folder is opened from its parent's
// descriptor in turn, so the walk holds descriptors by the tree's depth.
std::string folder_state(const tools::HeldFolder& top, const std::string& rel, bool below);

// The state of the file `rel` of the held `top`, a link's own; kMissingState when missing.
std::string file_state(const tools::HeldFolder& top, const std::string& rel);

}  // namespace rq::core::model
