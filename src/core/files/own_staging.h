// The staging folders of the library's copies (an archive's, a folder copy's) in folders that others
// may write: how one is made so that no entry put at its name is taken for it, and how a killed
// copy's is told from a live copy's and from any other entry at such a name.
#pragma once

#include "core/files/held_folder.h"

#include <sys/stat.h>

#include <string>
#include <vector>

namespace rq::core::files {

// A new folder `name` of the held `parent`, made empty and private (0700), marked as the library's
// own (an empty file of its own name inside it, made through the folder's descriptor) and locked
// (flock on that descriptor, which the kernel drops when the process dies) while it is held: a
// later copy tells a dead copy's staging folder from a live one's by the lock, and from any other
// folder of this user's by the mark. An entry at `name` is first cleared as `clear_leftover`
// clears it. An entry put at the name while it is made (another user's, a folder that is not
// empty, no folder) is refused naming it (RefusedEntry, EEXIST), and nothing is done through it.
// In a folder with the set-group-ID bit it keeps the bit (02700) and that folder's group, so that
// what is staged in it takes the group a team's folder gives.
HeldFolder make_private_folder(const HeldFolder& parent, const std::string& name);

// Clears the entry `name` of the held `parent`, a leftover at a name of the library's own: removed
// where it is this user's and the library can tell it made it (marked, in a folder no other user
// may write into, and no live copy holds its lock), or where no other user may write `parent`
// (this user's folder there, marked or not, whose lock is free); an empty folder goes anyway; another user's entry is
// refused (RefusedEntry, EPERM) before any change where others may write `parent`, and below another user's folder only
// what that user could remove is removed. Any other entry of this user's is refused naming it (RefusedEntry, EEXIST)
// and left as it is.
void clear_leftover(const HeldFolder& parent, const std::string& name);

// Removes the staging folders a killed copy to `target_name` left in the held `parent` (names
// `files::hidden_name` makes for it): those of this user's that the library can tell it made
// and no live copy holds. Another user's are never touched; this user's that cannot be told are
// left, and their paths returned.
std::vector<std::string> clear_dead_stagings(const HeldFolder& parent, const std::string& target_name);

// Removes the staging folder `folder`, the entry `name` of the held `parent`, made by
// `make_private_folder`: emptied through its own descriptor (its mark last, so that a kill
// midway leaves it known), then its name removed while it is still that folder. Where another
// entry now stands at the name (it was moved meanwhile), that entry is left as it is, and the
// removal refused (RefusedEntry, ESTALE).
void remove_staging(const HeldFolder& parent, const std::string& name, const HeldFolder& folder);

// Takes the mark off the staging folder `folder` made as `name`: a folder kept with the earlier
// files of a copy that could not be undone, which no later copy may take for a leftover.
void unmark_staging(const HeldFolder& folder, const std::string& name);

}  // namespace rq::core::files
