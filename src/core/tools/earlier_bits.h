// The permission bits of files removed to be written again.
#pragma once

#include "core/tools/file_tree.h"

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace rq::core::tools {

// Names removed to be written again (a report removes the boosters and figures it writes again
// before its meta files, so that a run stopped part-way is seen unfinished), each with the
// permission bits of the regular file it led to: a file written whole under such a name gets
// them, as a file replaced in place keeps its earlier bits. A name is its folder's identity
// (links followed) and its last part, so that every spelling of its path finds it.
class EarlierBits {
public:
    // Keeps the bits of the regular file `path` leads to (links followed), before the caller
    // removes the name; nothing for a missing path or one that is no regular file.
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
    static std::optional<Name> name_of(const std::string& path);
    std::map<Name, std::filesystem::perms> bits_;
};

}  // namespace rq::core::tools
