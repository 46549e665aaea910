// A folder copy staged whole in or beside its target and moved into place once whole, so that a copy
// failing part-way leaves the target as it was, or nothing where there was nothing.
#pragma once

#include "bind/common.h"

#include "core/files/file_tree.h"

#include <string>

namespace rq::bind {

// Copies the folder `source` into `target` as core copy_tree copies it (made with its parents, or
// merged into), through a private folder of this user's inside the target where it is a folder that
// exists (on its file system, a mount point too), beside it otherwise: the copy is made there,
// then moved into place step by step (core plan_tree_move, TreeMover), each step undone when a
// later one fails. Its errors name the target's paths, never the staging folder, which goes
// whatever fails; the parents it made go again too.
core::files::TreeCopy staged_copy(const std::string& source, const std::string& target);

// A folder copy's failure names both of its ends: where the system's plain error names one file, a
// file name of the source's gets the target's counterpart beside it, and one of the target's the
// source's before it. A permission error (a right one end refuses) and a refusal of the library's
// own stay as they are.
void name_source_and_target(py::error_already_set& failure, const std::string& source, const std::string& target);

}  // namespace rq::bind
