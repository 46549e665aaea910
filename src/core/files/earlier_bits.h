// The permission bits of files removed to be written again.
#pragma once

#include "core/files/file_tree.h"

#include <sys/types.h>

#include <map>
#include <string>

namespace rq::core::files {

// Names removed to be written again (a report removes the boosters and figures it writes again
// before its meta files, so that a run stopped part-way is seen unfinished), each with the
// permission bits of the regular file it led to, where that file was this user's own: a file
// written whole under such a name gets them, as a file replaced in place keeps its earlier bits.
// A name is its folder's identity (reached by the walk) and its last part, so that every
// spelling of its path finds it.
class EarlierBits {
public:
    // Keeps the bits of the regular file `path` leads to (links followed by the link rule), before
    // the caller removes the name; nothing for a missing path, one that is no regular file or
    // another user's, or one the walk refuses.
    void keep(const std::string& path);
    // Gives the file `whole` is writing the bits kept for its name, if any, before its commit
    // (which keeps an earlier file's bits instead when one is there again). File-system
    // failures throw std::filesystem::filesystem_error.
    void give(const WholeFile& whole) const;

private:
    struct Name {
        dev_t device;
        ino_t folder;
        std::string name;
        auto operator<=>(const Name&) const = default;
    };
    std::map<Name, mode_t> bits_;
};

}  // namespace rq::core::files
