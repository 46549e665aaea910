// The removal of a private tree that holds two descriptors at most: for a removal that ran out of
// them, as an archive that failed for want of descriptors does on its way out.
#pragma once

#include "core/files/held_folder.h"

#include <string>

namespace rq::core::files {

// Empties the held `folder`, a private folder of this user's (nothing below it changes but by
// this user), never following a link. Each round walks down from `folder` to a folder that holds
// no folder, removing the files on its way, and removes that folder; only the folder being emptied
// and its parent are open at a time beside `folder`, whatever the tree's depth. A folder closed to
// its owner is opened up first, as its owner may. Failures throw std::filesystem::filesystem_error
// naming the path.
void empty_private_tree_lean(const HeldFolder& folder);

}  // namespace rq::core::files
