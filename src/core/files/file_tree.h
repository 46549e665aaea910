// Where the library's writers may write, and the one folder copy, which writes nowhere else.
#pragma once

#include "core/files/held_folder.h"

#include <sys/types.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rq::core::files {

// A path that resolves outside the folder a write was meant for.
struct OutsideFolder : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// True when the held `folder` is `root` or one of its folders: its parents climbed with ".." from
// its own descriptor, whatever names lead to it now.
bool holds_within(const HeldFolder& folder, const HeldFolder& root);

// Refuses with OutsideFolder a landing (the folder a write of `path` holds and writes through)
// that does not lie within the held `root`, named `root_named`: the check is made on the very
// folder the write then uses.
void check_landed_within(const Landing& landing, const HeldFolder& root, const std::string& path,
                         const std::string& root_named);

// True when `path` is `root` or lies inside it, judged on the folders each reaches (`reach`:
// links followed by the walk's rule) by their identity, never on names (neither need exist).
// File-system failures throw std::filesystem::filesystem_error; where `path` leads to a folder this
// user may not search, another user's link on its way that a write's walk refuses is refused first
// (RefusedEntry, naming the link and its owner).
bool lies_within(const std::string& path, const std::string& root);

// Refuses with OutsideFolder a `path` that does not lie within `root`; the message names both as
// given, a descriptor's /proc name by where it leads.
void check_within(const std::string& path, const std::string& root);

// Refuses with NotRegularFile a `path` that exists, reached by the walk, and is no regular
// file: the same rule by which a folder copy leaves pipes, devices and sockets out. The test
// is a status read in the held folder, so a pipe is never opened (it could block) and a device
// never read (it could be endless). A missing or unreachable path passes: its reader fails with
// the system's error.
void check_regular_file(const std::string& path);

// Why a new file could not be written into `folder`: 0 when it is a folder (reached by the walk,
// RefusedEntry for a link its rule refuses) that the system lets this process write into, ENOTDIR when it is something
// else, otherwise the system's error number (ENOENT when it is missing, EACCES, EROFS).
int folder_write_error(const std::string& folder);

// A file copy whose target is the source's own file (a hard link to it): writing the target
// would empty the source before it is read.
struct SameFile : std::filesystem::filesystem_error {
    static constexpr const char* kText = "the target is the source's own file";
    SameFile(const std::filesystem::path& from, const std::filesystem::path& to);
};

// The entries a folder copy left out: neither regular files, folders nor links (pipes,
// devices, sockets).
struct TreeCopy {
    std::vector<std::string> skipped;
};

// Copies the folder `source` into `target`, which is created with its parents or merged
// into: folders are made, regular files copied whole (WholeFile) with their permission bits
// (narrowed where the copy takes another group than its source: tree::copied_bits) and times
// (a file already there replaced by a new one), links re-created with the same text and never
// followed (so a link to a folder or a device copies no content), other entries skipped. Only
// `source` itself is followed when it is a link. Another user's link that could lead outside
// the copy (absolute, or with a ".." part) keeps its owner where this process may set it, and
// is refused before the first write where it may not (RefusedEntry): a copy never makes
// another user's link its copier's own. Every folder and file the copy writes is checked to
// lie within `target` before the first write (OutsideFolder); a pipe or device in a file's
// place in the target is refused unopened (NotRegularFile), a target that
// is the source's own file before it is written (SameFile). File-system failures throw
// std::filesystem::filesystem_error with the system's own error; a failed file copy names
// its source and its target (a full disk is ENOSPC on the target), and leaves the file the
// target held before as it was.
TreeCopy copy_tree(const std::string& source, const std::string& target);

// Copies the regular file `source` onto `target`, or into it under its own name when it is a
// folder, as a folder copy copies a file (whole, with the same refusals and errors) but with
// new times: the permission bits alone are the source's, as the host's copy of one file keeps.
void copy_file(const std::string& source, const std::string& target);

// A copy staged whole in a folder of its own and moved into place once whole, so that a copy
// failing part-way leaves the target as it was: the tree `name` of the held `staging` folder goes
// to `name` in the held `target`, merged into it when it is a folder that exists there ("." merges
// `staging` itself into `target` itself, a folder already reached).
struct StagedTree {
    HeldFolder staging;
    std::string name;
    HeldFolder target;
    std::string origin;  // what was copied: a target file that is the origin's own is refused
    bool folder_status;  // new folders take the origin's folders' bits and times, as a copy's
};

// A place below a held folder, by the names of its folders: it holds no descriptor of its own, so
// that a move of any number of files holds descriptors by the tree's depth alone. Each use walks
// again from `root` one part at a time, as `open_child` enters a folder (a link exchanged for one
// meets the link rule), and refuses a folder that is no longer the one planned (by device and
// inode).
struct Place {
    HeldFolder root;
    std::vector<std::string> parts;  // the folders from `root` down to the place's folder
    std::string name;                // the entry in that folder; none: the folder itself
    dev_t device = 0;                // the place's folder as planned; 0: not checked
    ino_t inode = 0;
    std::string shown() const;
};

// Reaches places: it holds the folders of the last place reached, from its root down, so that the
// next place of the same folder is no new walk, and lets go of what the next place does not share.
class PlaceWalker {
public:
    // The folder of `place` (with `name` none, the place itself), refused (RefusedEntry) when it is
    // not the folder planned.
    HeldFolder folder_of(const Place& place);

private:
    HeldFolder root_;
    std::vector<std::pair<std::string, HeldFolder>> chain_;
    std::pair<dev_t, ino_t> identity_{};  // of the folder reached last
};

// One step of moving a staged tree into place, between held folders.
struct TreeMove {
    enum class Op {
        Rename,        // `from` renamed onto `to`: a file, a link, or a folder the target lacks
        FolderStatus,  // `to`, a folder the move made, takes the status of the folder `origin`
    };
    Op op;
    Place from, to, origin;
    bool replaces = false;  // a Rename onto a file or link of the target
};

// The steps that move `tree` into place, the new folders' status last (innermost first), every
// refusal made before a step is taken: as `copy_tree` writes, a file lands where links in the
// target lead (its own last part too), a link is re-created as a link, a folder merges into an
// existing one, which keeps its own bits, owner and times (a shared folder stays shared).
// Refused: a destination outside `root` (OutsideFolder); a pipe or device in a file's place
// (NotRegularFile); a target file that is the origin's own (SameFile); a folder in a file's or
// link's place, a file in a folder's (EISDIR, EEXIST); a destination folder that cannot be
// written into or lies on another file system than the staged tree (its errno). A staged tree
// is moved out of folders this user may write: see `open_up_tree`.
std::vector<TreeMove> plan_tree_move(const StagedTree& tree, const std::string& root);

// Takes planned steps (and moves files aside) so that every one can be undone: a file a step
// replaces is exchanged with the staged one, then renamed into `aside`, a held folder of the
// staged tree's file system (renamed there first where the file system cannot exchange two
// entries), and a failed move is undone step by step, newest first, which restores the target's
// earlier files byte for byte. A kill in between leaves the replaced files in `aside`, or the
// last one in the staged tree. It holds the folders of the last place it reached, from its root
// down, and no other.
class TreeMover {
public:
    explicit TreeMover(HeldFolder aside) : aside_(std::move(aside)) {}
    // Takes one planned step; a failure carries the system's error and the target's path.
    void apply(const TreeMove& move);
    // Moves the file or link `entry` out of the target, as a step of its own.
    void retire(const Landing& entry);
    // Undoes every step taken, newest first; false when one could not be undone (the rest are).
    bool undo() noexcept;

private:
    struct Taken {
        Place to;               // the target's name the step changed
        std::string aside;      // its earlier entry's name in the aside folder; none for an added entry
        struct stat added;      // the entry the step put there (its device and inode)
        bool stranded = false;  // its earlier entry lies in the staged tree: no undo puts it back
    };
    // Replaces the target's entry by the staged one in one exchange, then sets the earlier entry
    // aside, so that a process killed at any point leaves one or the other at the target's name,
    // never none; false where the file system cannot exchange two entries.
    bool exchanged(const TreeMove& move, const HeldFolder& from, const HeldFolder& to, const struct stat& moved);
    std::string move_aside(const Place& entry, const HeldFolder& folder);
    // Refuses the move where the entry set aside as `aside` is a folder, which it first puts back at
    // the name of `entry`: onto none, or exchanged with the entry the step `placed` there.
    void refuse_folder_set_aside(const Place& entry, const HeldFolder& folder, const std::string& aside,
                                 const struct stat* placed);
    HeldFolder aside_;
    std::vector<Taken> taken_;
    PlaceWalker from_, to_, origin_;
};

// Gives this user the rights to read, write and enter every folder of the held `folder`, a tree of
// its own (a copy of a read-only report), so that its entries can be moved out and its folders
// moved.
void open_up_tree(const HeldFolder& folder);

// The files, links and other entries that are no folder below `folder`, by their paths relative
// to it; a killed write's hidden leftover is none of them, and links are not followed.
std::vector<std::string> files_below(const HeldFolder& folder);

// Refuses (RefusedEntry, EPERM) the entry `name` of `folder` when another user owns it: a removal
// or replacement of it failed with the system's `error`, and its owner alone can clear the way;
// the message says why (a sticky folder, or the system's text). Returns for this user's own entry
// or none, so that the caller raises its own failure.
void refuse_if_held(const HeldFolder& folder, const std::string& name, int error);

// Gives the regular file `file` (its last part not followed) the permission bits of `source`
// (reached by the walk, its status read in its held folder), as a copy of it carries them
// (copied_bits: narrowed where `file` took another group); none when `source` is missing.
void copy_permission_bits(const std::string& source, const std::string& file);

// Removes the entry `name` of the held `folder` with everything below it, never following a
// link: the entry its caller opened once as `entry` (O_PATH|O_NOFOLLOW) and looked at as `st`,
// read from that descriptor, which alone is judged, so that what another user exchanges in at
// the name is never taken for it. Each entry below is opened once, judged and emptied through that
// descriptor, and every name removed only while it is still that entry (else RefusedEntry, ESTALE,
// and what stands there is left). A folder of this user's that it may not write (a copy of a
// read-only report) is opened up first, as its owner may. Another user's entry in a folder others
// may write is refused before any change (RefusedEntry, EPERM, naming it and its owner), and
// below another user's folder an entry is removed only where that user could remove it.
void remove_tree_at(const HeldFolder& folder, const std::string& name, Fd entry, const struct stat& st);

// Removes the entry `name` of the held `folder` only while it is still the entry of status `held`
// (same device and inode), `flags` as unlinkat takes them; true when it is gone, false when
// another entry stands there (left as it is).
bool remove_name_if_same(const HeldFolder& folder, const std::string& name, const struct stat& held, int flags);

// Removes the entry `name` of `folder`, as `remove_tree_at` removes it, only where it is the entry
// of status `expected` (one a move put there); false, and nothing removed, for another entry.
bool remove_tree_if_same(const HeldFolder& folder, const std::string& name, const struct stat& expected);

// Removes every entry of the held `folder`, a folder of this user's, through its descriptor as
// `remove_tree_at` removes each; the entry `last` (if any) last.
void empty_held_tree(const HeldFolder& folder, const std::string& last = "");

}  // namespace rq::core::files
