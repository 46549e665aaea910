// The removal of a private tree that holds two descriptors at most: for a removal that ran out of
// them, as an archive that failed for want of descriptors does on its way out.
#pragma once

#include "core/tools/held_folder.h"

#include <string>

namespace rq::core::tools {

// Removes the entry `name` of the held `folder`, a private folder of this user's (nothing below it
// changes but by this user), with everything below it, never following a link. Each round walks
// down from `folder` to a folder that holds no folder, removing the files on its way, and removes
// that folder; only the folder being emptied and its parent are open at a time, whatever the
// tree's depth. A folder closed to its owner is opened up first, as its owner may. A missing entry
// is no error; any other failure throws std::filesystem::filesystem_error naming its path.
void remove_private_tree_lean(const HeldFolder& folder, const std::string& name);

}  // namespace rq::core::tools
