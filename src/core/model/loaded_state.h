// What a load saw of the files and folders a later copy copies: each one's device, inode, change
// time and size, as text. A copy compares it with the folder as it is, so that a folder written
// again since the load (a file replaced, rewritten in place, added or removed) is refused rather
// than copied as a mixture of two runs.
#pragma once

#include "core/files/held_folder.h"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

namespace rq::core::model {

// The state of a file or folder missing at the load.
inline constexpr const char* kMissingState = "-";

// What a kept state is of: a file, a folder and its entries, or a folder with every folder below.
enum class StateKind { File, Folder, Tree };

// The state of one file or folder of status `st`.
std::string entry_state(const struct stat& st);

// The state of a folder of status `folder` listed as `entries`: its own and every entry's.
std::string listed_state(const struct stat& folder, std::vector<files::Entry> entries);

// A folder as one listing saw it: its state (`listed_state`; kMissingState when missing or no
// folder; its own state alone when it may not be listed) and, when it was listed, the folder held
// and its entries in listing order, which a load reads the names it indexes from.
struct ListedFolder {
    std::string state;
    bool listed = false;
    files::HeldFolder folder;
    std::vector<files::Entry> entries;
};

// Reads the states of the files and folders below the held model folder `top` (every one missing
// when there is none). Each folder on the way is entered from its parent's descriptor, a link
// followed by the read's rule as the loaders and the copy follow it, and the folders on the way to
// the last part read stay held for the next: a run of parts below one folder enters it once, and
// the reader holds descriptors by the tree's depth.
class StateReader {
public:
    explicit StateReader(std::optional<files::HeldFolder> top) : top_(std::move(top)) {}
    // The reader of the folder at `path` (open_folder), none there when it is missing or no folder.
    static StateReader of(const std::string& path);
    const files::HeldFolder* top() const { return top_ ? &*top_ : nullptr; }
    // The folder `rel` (relative to `top`) as listed now.
    ListedFolder folder(const std::string& rel);
    // The state of `rel` as `kind` reads it: a file's own (a link's), a folder's with its entries,
    // or with every folder under it too; kMissingState when missing.
    std::string state(const std::string& rel, StateKind kind);

private:
    // The held parent of `rel`, its last part in `name`; none when a folder on the way is missing
    // or no folder.
    const files::HeldFolder* parent_of(const std::string& rel, std::string& name);
    std::optional<files::HeldFolder> top_;
    std::vector<std::string> parts_;       // the folders held on the way, by name
    std::vector<files::HeldFolder> held_;  // and held, outermost first
};

}  // namespace rq::core::model
