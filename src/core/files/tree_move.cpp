#include "core/files/file_tree.h"
#include "core/files/tree_parts.h"
#include "core/files/hidden_name.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>

namespace rq::core::files {

namespace fs = std::filesystem;

using namespace tree;

namespace {

// The names of the folders from `top` down to `path`, both as a walk shows them (links followed).
std::vector<std::string> parts_below(const std::string& top, const std::string& path) {
    check_landing_within(path, top);
    const std::string root = trimmed(top);
    std::string_view rest = path;
    if (root != "/") rest.remove_prefix(root.size());
    std::vector<std::string> parts;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('/'), rest.size());
        if (end > 0) parts.emplace_back(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return parts;
}

// `place` with the identity of the folder `folder` holds.
Place identified(Place place, const HeldFolder& folder) {
    std::tie(place.device, place.inode) = identity_of(folder.get(), folder.shown);
    return place;
}

// The place of `name` in the held `folder`, which lies below the held `root`.
Place place_of(const HeldFolder& root, const HeldFolder& folder, const std::string& name) {
    return identified({root, parts_below(root.shown, folder.shown), name}, folder);
}

// How often a destination is landed on while a link is put at its name each time just after the
// landing looked.
constexpr int kLandings = 3;

// A place's folder that is no longer the one planned: another user exchanged it meanwhile.

// Plans the moves of one staged tree: every destination is checked before any step is taken. It
// holds the folders of the entry it plans, and their origins', from the top down: descriptors by
// the tree's depth.
class MovePlanner {
public:
    MovePlanner(const StagedTree& tree, const std::string& root) : tree_(tree), root_(root) {
        struct stat st{};
        if (::fstat(tree.staging.get(), &st) != 0) fail("stat", tree.staging.shown);
        device_ = st.st_dev;
        if (!tree.origin.empty()) {
            // Read only, for its files' identity and its folders' status: walked as a read.
            try {
                origin_ = open_folder_to_read(tree.origin);
            } catch (const RefusedEntry&) {
                throw;                               // a link's refusal names the link
            } catch (const fs::filesystem_error&) {  // no origin: no file of the target is its own
            }
        }
    }

    std::vector<TreeMove> plan() {
        struct stat st{};
        if (status_at(tree_.staging, tree_.name, st)) {
            entry({tree_.staging, tree_.name}, st, tree_.target, tree_.name, tree_.name);
        }
        moves_.insert(moves_.end(), statuses_.begin(), statuses_.end());
        return std::move(moves_);
    }

private:
    // One staged entry going to the name `name` of the target's folder `into`, `rel` below the
    // staging folder's top; `origin` is the origin's folder of the entry itself when `top`, else of
    // its folder.
    void entry(const Landing& staged, const struct stat& st, const HeldFolder& into, const std::string& name,
               const std::string& rel) {
        const Kind kind = kind_of(st.st_mode);
        if (kind == Kind::Link) return link(staged, into, name);
        if (kind == Kind::Folder && merged(staged, into, name, rel)) return;
        struct stat there{};
        bool exists = false;
        const Landing to = landing(into, name, there, exists);
        check_landing_within(to.shown(), root_);
        if (exists) check_replaced(kind, there, to.shown(), rel);
        check_folder(to.folder);
        moves_.push_back(
            {TreeMove::Op::Rename, staged_place(staged), place_of(tree_.target, to.folder, to.name), {}, exists});
        if (kind == Kind::Folder && tree_.folder_status) added_folder(staged, to, rel);
    }

    // Where `name` of `into` lands, its links followed by the rule, and whether something is there
    // (`there`). A landing ends on no link: a link seen there was put there after the landing
    // looked, and is landed on again, so that the rule judges it as any link at the target.
    static Landing landing(const HeldFolder& into, const std::string& name, struct stat& there, bool& exists) {
        for (int look = 1;; ++look) {
            Landing to = land_at(into, name, true);
            exists = status_at(to.folder, to.name, there);
            if (!exists || !S_ISLNK(there.st_mode) || look == kLandings) return to;
        }
    }

    // A folder merges into the target's folder of its name, entered and held in one step; false
    // when the target has none there.
    bool merged(const Landing& staged, const HeldFolder& into, const std::string& name, const std::string& rel) {
        std::optional<HeldFolder> there = open_child(into, name);
        if (!there) return false;
        check_landing_within(there->shown, root_);
        folder(enter(staged.folder, staged.name), *there, rel);
        return true;
    }

    // What a rename would replace at `shown` (status `there`): only a regular file, never the
    // origin's own, and never by a folder.
    void check_replaced(Kind kind, const struct stat& there, const std::string& shown, const std::string& rel) const {
        if (kind == Kind::Folder) refuse(std::errc::file_exists, "a file is in the place of a folder", shown);
        if (S_ISDIR(there.st_mode)) refuse(std::errc::is_a_directory, "a folder is in the place of a file", shown);
        if (!S_ISREG(there.st_mode)) {
            throw NotRegularFile("'" + shown + "' is " + described_type(there.st_mode) + ", not a regular file");
        }
        check_origin(rel, there, shown);
    }

    // A staged folder the move adds at `to`: its folders' status follows it.
    void added_folder(const Landing& staged, const Landing& to, const std::string& rel) {
        const HeldFolder made = enter(staged.folder, staged.name);
        Place place = place_of(tree_.target, to.folder, {});
        place.parts.push_back(to.name);
        new_folder_status(made, identified(std::move(place), made), rel);
    }

    // A folder the target already has keeps its own bits, owner and times; only its contents
    // are merged.
    void folder(const HeldFolder& staged, const HeldFolder& to, const std::string& rel) {
        check_folder(to);
        for (const Entry& child : entries_of(staged)) {
            entry({staged, child.name}, child.st, to, child.name, rel + "/" + child.name);
        }
    }

    // A folder the move adds takes its origin's bits and times once its contents are in, its
    // inner folders first, as a copy gives them; the staged folders were opened up to be moved.
    // Its place is its staged folder's: the rename moves that very folder.
    void new_folder_status(const HeldFolder& staged, const Place& made, const std::string& rel) {
        for (const Entry& child : entries_of(staged)) {
            if (!S_ISDIR(child.st.st_mode)) continue;
            const HeldFolder inner = enter(staged, child.name);
            Place place = made;
            place.parts.push_back(child.name);
            new_folder_status(inner, identified(std::move(place), inner), rel + "/" + child.name);
        }
        statuses_.push_back({TreeMove::Op::FolderStatus, {}, made, origin_place(rel), false});
    }

    // The origin's folder of `rel`, walked from the origin held once.
    Place origin_place(const std::string& rel) const {
        if (!origin_.fd) fail("open", tree_.origin + rel.substr(std::min(rel.size(), tree_.name.size())), ENOENT);
        const std::string below = rel.substr(std::min(rel.size(), tree_.name.size()));
        return {origin_, parts_below("/", below), {}};
    }

    Place staged_place(const Landing& staged) const { return place_of(tree_.staging, staged.folder, staged.name); }

    // A link replaces a file or link of its name, as a copy re-creates it.
    void link(const Landing& staged, const HeldFolder& into, const std::string& name) {
        check_landing_within(into.shown, root_);
        struct stat there{};
        const bool exists = status_at(into, name, there);
        if (exists && S_ISDIR(there.st_mode)) {
            refuse(std::errc::file_exists, "a folder is in the place of a link", into.child(name));
        }
        check_folder(into);
        moves_.push_back({TreeMove::Op::Rename, staged_place(staged), place_of(tree_.target, into, name), {}, exists});
    }

    // A file of the target that is the origin's own (a hard link to it, or reached through a
    // link to the origin's folder) is refused as a copy onto it is; `rel` names it below the staged
    // tree's top. The origin's folders are walked from the origin held, one at a time, and none is
    // held after: the planner holds descriptors by the tree's depth for its own two sides alone.
    void check_origin(const std::string& rel, const struct stat& there, const std::string& named) const {
        if (!origin_.fd) return;
        const std::string below = rel.substr(std::min(rel.size(), tree_.name.size()));
        std::vector<std::string> parts = parts_below("/", below);
        struct stat source{};
        bool found = false;
        if (parts.empty()) {
            found = ::fstat(origin_.get(), &source) == 0;
        } else {
            const std::string name = parts.back();
            parts.pop_back();
            Fd at;
            for (const std::string& part : parts) {
                Fd next(::openat(at ? at.get() : origin_.get(), part.c_str(),
                                 O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!next) return;  // no such folder in the origin: no file of it is there
                at = std::move(next);
            }
            found = ::fstatat(at ? at.get() : origin_.get(), name.c_str(), &source, 0) == 0;
        }
        if (found && source.st_dev == there.st_dev && source.st_ino == there.st_ino) {
            throw SameFile(origin_.shown + below, named);
        }
    }

    // A destination folder takes a rename only when it can be written into and lies on the
    // staged tree's file system.
    void check_folder(const HeldFolder& folder) {
        struct stat st{};
        if (::fstat(folder.get(), &st) != 0) fail("stat", folder.shown);
        if (!checked_.insert({st.st_dev, st.st_ino}).second) return;  // once per folder, not per file
        // A new file needs the rights to write into the folder and to pass through it.
        if (::faccessat(folder.get(), ".", W_OK | X_OK, 0) != 0) fail("move", folder.shown);
        if (st.st_dev != device_) refuse_other_file_system(folder.shown);
    }

    // A folder of the target on another file system (a mount point, or a folder below one)
    // takes no rename from the staging folder: said in words, not as the system's bare error.
    [[noreturn]] void refuse_other_file_system(const std::string& folder) const {
        throw RefusedEntry(EXDEV,
                           "'" + folder +
                               "' is on another file system than the folder the new copy is staged in (a mount "
                               "point), and the system moves a file only within one file system; nothing was "
                               "moved: write into a folder that holds no mount point",
                           folder);
    }

    const StagedTree& tree_;
    std::string root_;
    dev_t device_ = 0;
    HeldFolder origin_;
    std::vector<TreeMove> moves_, statuses_;
    std::set<std::pair<dev_t, ino_t>> checked_;
};

}  // namespace

std::string Place::shown() const {
    std::string path = root.shown;
    for (const std::string& part : parts) path = (path.empty() || path.back() == '/' ? path : path + "/") + part;
    if (name.empty()) return path;
    return (path.empty() || path.back() == '/' ? path : path + "/") + name;
}

std::vector<TreeMove> plan_tree_move(const StagedTree& tree, const std::string& root) {
    return MovePlanner(tree, root).plan();
}

HeldFolder PlaceWalker::folder_of(const Place& place) {
    bool moved = false;
    if (!root_.fd || root_.fd != place.root.fd) {
        chain_.clear();
        root_ = place.root;
        moved = true;
    }
    std::size_t shared = 0;
    while (shared < chain_.size() && shared < place.parts.size() && chain_[shared].first == place.parts[shared]) {
        ++shared;
    }
    moved = moved || shared != chain_.size() || shared != place.parts.size();
    chain_.erase(chain_.begin() + static_cast<std::ptrdiff_t>(shared), chain_.end());
    for (std::size_t k = shared; k < place.parts.size(); ++k) {
        const HeldFolder& at = chain_.empty() ? root_ : chain_.back().second;
        // Entered as any walk enters a folder: a link exchanged for it meets the link rule, and
        // whatever it leads to meets the identity check below.
        std::optional<HeldFolder> next = open_child(at, place.parts[k]);
        if (!next) refuse_changed(at.child(place.parts[k]));
        chain_.emplace_back(place.parts[k], std::move(*next));
    }
    const HeldFolder& folder = chain_.empty() ? root_ : chain_.back().second;
    // A folder held since the last place is the same file whatever happened to its name.
    if (moved) identity_ = identity_of(folder.get(), folder.shown);
    if (place.inode != 0 && identity_ != std::pair(place.device, place.inode)) refuse_changed(folder.shown);
    return folder;
}

std::string TreeMover::move_aside(const Place& entry, const HeldFolder& folder) {
    const std::string aside = std::to_string(taken_.size());
    // The error names the target's file: the aside folder is the mover's own business.
    if (::renameat(folder.get(), entry.name.c_str(), aside_.get(), aside.c_str()) != 0) fail("rename", entry.shown());
    refuse_folder_set_aside(entry, folder, aside, nullptr);
    return aside;
}

void TreeMover::refuse_folder_set_aside(const Place& entry, const HeldFolder& folder, const std::string& aside,
                                        const struct stat* placed) {
    // Only a file or link was planned to be replaced: a folder another user exchanged for it since
    // goes back at once, untouched, and the move is refused, so that no folder's files are removed
    // with the aside folder. Where its name was taken meanwhile, it is a step to undo like any
    // other: one the undo cannot put back keeps the staging folder, and the folder in it.
    struct stat st{};
    if (::fstatat(aside_.get(), aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return;
    bool back = false;
    if (!placed) {
        back = ::renameat2(aside_.get(), aside.c_str(), folder.get(), entry.name.c_str(), RENAME_NOREPLACE) == 0;
    } else if (::renameat2(aside_.get(), aside.c_str(), folder.get(), entry.name.c_str(), RENAME_EXCHANGE) == 0) {
        // exchanged with what stands at the name: back only where that was the entry the step placed
        back = ::fstatat(aside_.get(), aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == placed->st_dev &&
               st.st_ino == placed->st_ino;
    }
    if (!back) taken_.push_back({entry, aside, {}});
    refuse_changed(entry.shown());
}

void TreeMover::apply(const TreeMove& move) {
    if (move.op == TreeMove::Op::FolderStatus) {
        return copy_folder_status(origin_.folder_of(move.origin), to_.folder_of(move.to));
    }
    const HeldFolder to = to_.folder_of(move.to);
    const HeldFolder from = from_.folder_of(move.from);
    struct stat moved{};  // what the step adds, so that an undo removes only that
    if (::fstatat(from.get(), move.from.name.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0)
        fail("lstat", move.from.shown());
    if (move.replaces && exchanged(move, from, to, moved)) return;
    if (move.replaces) taken_.push_back({move.to, move_aside(move.to, to), moved});
    if (::renameat(from.get(), move.from.name.c_str(), to.get(), move.to.name.c_str()) != 0) {
        throw fs::filesystem_error("rename", move.from.shown(), move.to.shown(),
                                   std::error_code(errno, std::generic_category()));
    }
    if (!move.replaces) taken_.push_back({move.to, {}, moved});
}

bool TreeMover::exchanged(const TreeMove& move, const HeldFolder& from, const HeldFolder& to,
                          const struct stat& moved) {
    if (::renameat2(from.get(), move.from.name.c_str(), to.get(), move.to.name.c_str(), RENAME_EXCHANGE) != 0) {
        if (errno == EINVAL) return false;  // a file system that cannot exchange two entries
        throw fs::filesystem_error("rename", move.from.shown(), move.to.shown(),
                                   std::error_code(errno, std::generic_category()));
    }
    const std::string aside = std::to_string(taken_.size());
    if (::renameat(from.get(), move.from.name.c_str(), aside_.get(), aside.c_str()) != 0) {
        const int error = errno;
        // The earlier entry goes back at once; where it cannot, it stays in the staged tree, and
        // the staging folder that holds it stays too.
        if (::renameat2(from.get(), move.from.name.c_str(), to.get(), move.to.name.c_str(), RENAME_EXCHANGE) != 0) {
            taken_.push_back({move.to, {}, moved, true});
        }
        fail("rename", move.to.shown(), error);
    }
    refuse_folder_set_aside(move.to, to, aside, &moved);
    taken_.push_back({move.to, aside, moved});
    return true;
}

void TreeMover::retire(const Landing& entry) {
    const Place place = identified({entry.folder, {}, entry.name}, entry.folder);
    taken_.push_back({place, move_aside(place, entry.folder), {}});
}

bool TreeMover::undo() noexcept {
    bool whole = true;
    for (auto it = taken_.rbegin(); it != taken_.rend(); ++it) {
        try {
            const Place& to = it->to;
            const HeldFolder folder = to_.folder_of(to);
            if (it->stranded) {
                whole = false;
            } else if (!it->aside.empty()) {
                // Onto the new entry, if any, in one step.
                if (::renameat(aside_.get(), it->aside.c_str(), folder.get(), to.name.c_str()) != 0) whole = false;
            } else {
                // only the entry the step added: one put in its place since is left as it is
                remove_tree_if_same(folder, to.name, it->added);
            }
        } catch (...) {
            whole = false;
        }
    }
    taken_.clear();
    return whole;
}

void open_up_tree(const HeldFolder& folder) {
    struct stat st{};
    if (::fstat(folder.get(), &st) != 0) fail("stat", folder.shown);
    if ((st.st_mode & S_IRWXU) != S_IRWXU) set_mode(folder.get(), (st.st_mode & kModeBits) | S_IRWXU, folder.shown);
    for (const Entry& child : entries_of(folder)) {
        if (S_ISDIR(child.st.st_mode)) open_up_tree(enter(folder, child.name));
    }
}
}  // namespace rq::core::files
