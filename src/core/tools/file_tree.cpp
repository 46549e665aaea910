#include "core/tools/file_tree.h"
#include "core/common/hidden_name.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>

namespace rq::core::tools {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int code = errno) {
    throw fs::filesystem_error(what, path, std::error_code(code, std::generic_category()));
}

// What an entry is to a copy, by its status alone. Only files, folders and links are copied;
// anything else (a pipe, a device, a socket) could block a reader or never end.
enum class Kind { Folder, File, Link, Special };

Kind kind_of(mode_t mode) {
    if (S_ISREG(mode)) return Kind::File;
    if (S_ISDIR(mode)) return Kind::Folder;
    if (S_ISLNK(mode)) return Kind::Link;
    return Kind::Special;
}

[[noreturn]] void fail_copy(const std::string& from, const std::string& to, int code = errno) {
    throw fs::filesystem_error("copy", from, to, std::error_code(code, std::generic_category()));
}

[[noreturn]] void refuse(std::errc code, const char* what, const std::string& path) {
    throw fs::filesystem_error(what, path, std::make_error_code(code));
}

constexpr std::size_t kCopyChunk = std::size_t{1} << 16;
constexpr mode_t kPermissionBits = S_IRWXU | S_IRWXG | S_IRWXO;
// The permission bits with set-user, set-group and sticky, as a copy keeps them.
constexpr mode_t kModeBits = kPermissionBits | S_ISUID | S_ISGID | S_ISVTX;
constexpr mode_t kPrivateFolderBits = S_IRWXU;

// The status of the entry `name` of `folder` (a link's own); false when it is missing.
bool status_at(const HeldFolder& folder, const std::string& name, struct stat& st) {
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno == ENOENT) return false;
    fail("lstat", folder.child(name));
}

[[noreturn]] void refuse_outside(const std::string& path, const std::string& root) {
    throw OutsideFolder("'" + path + "' leads outside '" + root + "' (through a symbolic link or '..')");
}

// `root` without its trailing slashes ("/" stays).
std::string trimmed(std::string root) {
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

// Refuses a landing outside `root` (a path with its links followed).
void check_landing_within(const std::string& shown, const std::string& root) {
    const std::string r = trimmed(root);
    if (r == "/" || shown == r || shown.starts_with(r + "/")) return;
    refuse_outside(shown, root);
}

// The regular file `name` of `folder`, opened for reading: a link or a pipe swapped in after
// the listing is refused, never followed or waited on.
Fd open_source(const HeldFolder& folder, const std::string& name, const std::string& to) {
    Fd in(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in) fail_copy(folder.child(name), to);
    struct stat st{};
    if (::fstat(in.get(), &st) != 0) fail_copy(folder.child(name), to);
    if (!S_ISREG(st.st_mode)) {
        throw NotRegularFile("'" + folder.child(name) + "' is " + described_type(st.st_mode) + ", not a regular file");
    }
    return in;
}

// The bytes of the open regular file `in` written whole at `to` (WholeFile), with its
// permission bits and, when `keep_times`, its access and modification times; the times are
// set before the rename, which leaves them. Every failure carries the system's own error and
// both paths, as the host's file copy reports it: a full disk is ENOSPC from writing the
// target, never a generic I/O error on the source.
void copy_bytes(const Fd& in, const std::string& from, const Landing& to, bool keep_times) {
    const std::string target = to.shown();
    struct stat source{};
    if (::fstat(in.get(), &source) != 0) fail_copy(from, target);
    // A pipe or device in the target's place is refused unopened, and the source's own file (a
    // hard link to it) before anything is written.
    struct stat there{};
    if (status_at(to.folder, to.name, there)) {
        if (!S_ISREG(there.st_mode) && !S_ISLNK(there.st_mode)) {
            throw NotRegularFile("'" + target + "' is " + described_type(there.st_mode) + ", not a regular file");
        }
        if (there.st_dev == source.st_dev && there.st_ino == source.st_ino) throw SameFile(from, target);
    }
    WholeFile whole(to, source.st_mode & kPermissionBits);
    std::array<char, kCopyChunk> buffer;
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail_copy(from, target);
        if (n == 0) break;
        try {
            whole.write(buffer.data(), static_cast<std::size_t>(n));
        } catch (const fs::filesystem_error& e) {
            fail_copy(from, target, e.code().value());
        }
    }
    // The source's status read again, so that the copy carries its times as the read left them.
    if (::fstat(in.get(), &source) != 0) fail_copy(from, target);
    if (::fchmod(whole.fd(), source.st_mode & kModeBits) != 0) fail_copy(from, target);
    const timespec times[2] = {source.st_atim, source.st_mtim};
    if (keep_times && ::futimens(whole.fd(), times) != 0) fail_copy(from, target);
    try {
        whole.commit(WholeFile::Bits::AsWritten);
    } catch (const fs::filesystem_error& e) {
        fail_copy(from, target, e.code().value());
    }
}

// A link replaces a file or link of its name; a real folder of its name is kept and is an
// error, as the host's copy makes it.
void copy_link(const HeldFolder& from, const std::string& name, const HeldFolder& to) {
    const std::string text = link_text(from, name);
    struct stat source{}, there{};
    if (::fstatat(from.get(), name.c_str(), &source, AT_SYMLINK_NOFOLLOW) != 0) fail("lstat", from.child(name));
    if (status_at(to, name, there)) {
        if (S_ISDIR(there.st_mode))
            refuse(std::errc::file_exists, "a folder is in the place of a link", to.child(name));
        if (::unlinkat(to.get(), name.c_str(), 0) != 0) fail("unlink", to.child(name));
    }
    if (::symlinkat(text.c_str(), to.get(), name.c_str()) != 0) fail("symlink", to.child(name));
    const timespec times[2] = {source.st_atim, source.st_mtim};
    if (::utimensat(to.get(), name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) fail("utimensat", to.child(name));
}

// A folder copy's bits and times, as the host's copy of a tree keeps them.
void copy_folder_status(const HeldFolder& from, const HeldFolder& to) {
    struct stat st{};
    if (::fstat(from.get(), &st) != 0) fail("stat", from.shown);
    set_mode(to.get(), st.st_mode & kModeBits, to.shown);
    set_times(to.get(), st, to.shown);
}

// The folder `name` of the held `folder`, made when missing, entered through links as a write
// follows them, and checked to lie within `root`.
HeldFolder folder_within(const HeldFolder& folder, const std::string& name, const std::string& root) {
    if (::mkdirat(folder.get(), name.c_str(), kFolderBits) != 0 && errno != EEXIST) fail("mkdir", folder.child(name));
    const Landing at = land_at(folder, name, true);
    check_landing_within(at.shown(), root);
    return enter(at.folder, at.name);
}

class TreeCopier {
public:
    TreeCopier(const std::string& source, const std::string& target) : source_(source), target_(target) {}

    TreeCopy run() {
        const HeldFolder from = open_folder_to_read(source_);
        // Every destination is checked before the first write: a link in the target leading out
        // of it refuses the copy as a whole.
        check_destinations(from, target_);
        const HeldFolder to = open_folder(target_, Missing::Make);
        root_ = to.shown;
        copy(from, to);
        return std::move(out_);
    }

private:
    void check_destinations(const HeldFolder& from, const std::string& to) {
        for (const Entry& entry : entries_of(from)) {
            const Kind kind = kind_of(entry.st.st_mode);
            if (kind == Kind::Special || kind == Kind::Link) continue;
            const std::string dst = to + "/" + entry.name;
            check_within(dst, target_);
            if (kind == Kind::Folder) check_destinations(enter(from, entry.name), dst);
        }
    }

    void copy(const HeldFolder& from, const HeldFolder& to) {
        for (const Entry& entry : entries_of(from)) {
            switch (kind_of(entry.st.st_mode)) {
                case Kind::Special: out_.skipped.push_back(from.child(entry.name)); break;
                case Kind::Link: copy_link(from, entry.name, to); break;
                case Kind::File: {
                    const Landing dst = land_at(to, entry.name, true);
                    check_landing_within(dst.shown(), root_);
                    copy_bytes(open_source(from, entry.name, dst.shown()), from.child(entry.name), dst, true);
                    break;
                }
                case Kind::Folder: copy(enter(from, entry.name), folder_within(to, entry.name, root_)); break;
            }
        }
        // A folder's status once its contents are in, its inner folders' first, so that writing
        // them leaves its times: only the folders on the way down are held.
        copy_folder_status(from, to);
    }

    std::string source_, target_, root_;
    TreeCopy out_;
};

}  // namespace

SameFile::SameFile(const fs::path& from, const fs::path& to)
    : fs::filesystem_error(kText, from, to, std::make_error_code(std::errc::file_exists)) {}

void refuse_if_held(const HeldFolder& folder, const std::string& name) {
    const std::string path = folder.child(name);
    struct stat st{};
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid == ::geteuid()) return;
    const std::string owner = user_label(st.st_uid);
    throw RefusedEntry(EPERM,
                       "'" + path + "' belongs to " + owner +
                           ", and this user may not remove it from its folder (a sticky folder lets only an "
                           "entry's owner remove it); ask " +
                           owner + " to remove it",
                       path);
}

namespace {

using Identity = std::pair<dev_t, ino_t>;

Identity identity_of(int fd, const std::string& shown) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) fail("stat", shown);
    return {st.st_dev, st.st_ino};
}

// Where a path leads, judged on held folders: the deepest folder of it that exists, and the names
// after it as written, "." and ".." taken (a ".." past that folder climbs from its descriptor).
struct Reached {
    HeldFolder folder;
    std::vector<std::string> names;
};

Reached reached_of(const std::string& path) {
    Reach at = reach(path);
    Reached place{std::move(at.folder), {}};
    for (const std::string& part : at.rest) {
        if (part == ".") continue;
        if (part != "..") {
            place.names.push_back(part);
        } else if (!place.names.empty()) {
            place.names.pop_back();
        } else {
            const std::size_t slash = place.folder.shown.find_last_of('/');
            std::string up = slash == 0 || slash == std::string::npos ? "/" : place.folder.shown.substr(0, slash);
            const int fd = ::openat(place.folder.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) fail("open", path);
            place.folder = {std::make_shared<Fd>(fd), std::move(up)};
        }
    }
    return place;
}

bool within(const Reached& path, const Reached& root) {
    if (root.names.empty()) return holds_within(path.folder, root.folder);
    // A root not made yet: a path lies within it only by way of its missing parts.
    return identity_of(path.folder.get(), path.folder.shown) == identity_of(root.folder.get(), root.folder.shown) &&
           path.names.size() >= root.names.size() &&
           std::equal(root.names.begin(), root.names.end(), path.names.begin());
}

// A path as a message names it: as its caller gave it, but never by a descriptor's /proc name,
// which means nothing to a reader; that one by where the walk found it.
std::string named(const std::string& path, const std::string& found) {
    return path.starts_with("/proc/") ? found : path;
}

std::string found_at(const Reached& place) {
    std::string shown = place.folder.shown;
    for (const std::string& name : place.names) shown = shown == "/" ? "/" + name : shown + "/" + name;
    return shown;
}

}  // namespace

bool holds_within(const HeldFolder& folder, const HeldFolder& root) {
    const Identity top = identity_of(root.get(), root.shown);
    Identity at = identity_of(folder.get(), folder.shown);
    Fd parent;
    int fd = folder.get();
    // Climbed one ".." at a time, one descriptor held: the system's own parent of each folder,
    // whatever names lead to it now.
    while (at != top) {
        Fd up(::openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!up && errno == ENOENT) return false;  // a removed folder has no parent
        if (!up) fail("open", folder.shown);
        const Identity above = identity_of(up.get(), folder.shown);
        if (above == at) return false;  // the top of the tree
        parent = std::move(up);
        fd = parent.get();
        at = above;
    }
    return true;
}

void check_landed_within(const Landing& landing, const HeldFolder& root, const std::string& path,
                         const std::string& root_named) {
    if (!holds_within(landing.folder, root))
        refuse_outside(named(path, landing.shown()), named(root_named, root.shown));
}

bool lies_within(const std::string& path, const std::string& root) {
    return within(reached_of(path), reached_of(root));
}

void check_within(const std::string& path, const std::string& root) {
    const Reached p = reached_of(path), r = reached_of(root);
    if (!within(p, r)) refuse_outside(named(path, found_at(p)), named(root, found_at(r)));
}

void check_regular_file(const std::string& path) {
    struct stat st{};
    try {
        const Landing at = land(path, true);
        if (::fstatat(at.folder.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(st.st_mode)) return;
    } catch (const fs::filesystem_error& e) {
        // A missing or unreachable path is its reader's to report; a name of a folder ("", ".") is
        // a folder.
        if (e.code().value() != EISDIR) return;
        st.st_mode = S_IFDIR;
    }
    throw NotRegularFile("'" + path + "' is " + described_type(st.st_mode) + ", not a regular file");
}

int folder_write_error(const std::string& folder) {
    HeldFolder held;
    try {
        held = open_folder(folder);
    } catch (const RefusedEntry&) {
        throw;
    } catch (const fs::filesystem_error& e) {
        return e.code().value();
    }
    // A new file needs the rights to write into the folder and to pass through it.
    if (::faccessat(held.get(), ".", W_OK | X_OK, 0) != 0) return errno;
    return 0;
}

TreeCopy copy_tree(const std::string& source, const std::string& target) { return TreeCopier(source, target).run(); }

void copy_file(const std::string& source, const std::string& target) {
    const Fd in = open_for_reading(source);
    Landing to = land(target, true);
    struct stat st{};
    if (status_at(to.folder, to.name, st) && S_ISDIR(st.st_mode)) {
        to = {enter(to.folder, to.name), fs::path(source).filename().string()};
        to = land_at(to.folder, to.name, true);
    }
    copy_bytes(in, source, to, false);
}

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

// A place's folder that is no longer the one planned: another user exchanged it meanwhile.
[[noreturn]] void refuse_changed(const std::string& path) {
    throw RefusedEntry(ESTALE,
                       "'" + path +
                           "' changed while it was in use: another entry was put in its place after it was "
                           "checked, and nothing was done through it",
                       path);
}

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
            try {
                origin_ = open_folder(tree.origin);
            } catch (const fs::filesystem_error&) {  // no origin: no file of the target is its own
            }
        }
    }

    std::vector<TreeMove> plan() {
        struct stat st{};
        if (status_at(tree_.staging, tree_.name, st)) {
            const std::optional<HeldFolder> origin = origin_.fd ? std::optional(origin_) : std::nullopt;
            entry({tree_.staging, tree_.name}, st, tree_.target, tree_.name, tree_.name, origin, true);
        }
        moves_.insert(moves_.end(), statuses_.begin(), statuses_.end());
        return std::move(moves_);
    }

private:
    // One staged entry going to the name `name` of the target's folder `into`, `rel` below the
    // staging folder's top; `origin` is the origin's folder of the entry itself when `top`, else of
    // its folder.
    void entry(const Landing& staged, const struct stat& st, const HeldFolder& into, const std::string& name,
               const std::string& rel, const std::optional<HeldFolder>& origin, bool top = false) {
        const Kind kind = kind_of(st.st_mode);
        if (kind == Kind::Link) return link(staged, into, name);
        // A folder merges into the target's folder of its name, entered and held in one step.
        if (kind == Kind::Folder) {
            if (std::optional<HeldFolder> there = open_child(into, name)) {
                check_landing_within(there->shown, root_);
                const std::optional<HeldFolder> inner = top ? origin : origin_child(origin, staged.name);
                return folder(enter(staged.folder, staged.name), *there, rel, inner);
            }
        }
        const Landing to = land_at(into, name, true);
        check_landing_within(to.shown(), root_);
        struct stat there{};
        const bool exists = status_at(to.folder, to.name, there);
        if (kind == Kind::Folder && exists)
            refuse(std::errc::file_exists, "a file is in the place of a folder", to.shown());
        if (exists && S_ISDIR(there.st_mode))
            refuse(std::errc::is_a_directory, "a folder is in the place of a file", to.shown());
        if (exists) {
            if (!S_ISREG(there.st_mode)) {
                throw NotRegularFile("'" + to.shown() + "' is " + described_type(there.st_mode) +
                                     ", not a regular file");
            }
            check_origin(origin, top ? "" : staged.name, there, to.shown());
        }
        check_folder(to.folder);
        moves_.push_back(
            {TreeMove::Op::Rename, staged_place(staged), place_of(tree_.target, to.folder, to.name), {}, exists});
        if (kind == Kind::Folder && tree_.folder_status) {
            const HeldFolder made = enter(staged.folder, staged.name);
            Place place = place_of(tree_.target, to.folder, {});
            place.parts.push_back(to.name);
            new_folder_status(made, identified(std::move(place), made), rel);
        }
    }

    // A folder the target already has keeps its own bits, owner and times; only its contents
    // are merged.
    void folder(const HeldFolder& staged, const HeldFolder& to, const std::string& rel,
                const std::optional<HeldFolder>& origin) {
        check_folder(to);
        for (const Entry& child : entries_of(staged)) {
            entry({staged, child.name}, child.st, to, child.name, rel + "/" + child.name, origin);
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

    // The origin's folder `name` of `origin`, none when it has none.
    static std::optional<HeldFolder> origin_child(const std::optional<HeldFolder>& origin, const std::string& name) {
        if (!origin) return std::nullopt;
        try {
            return enter(*origin, name);
        } catch (const fs::filesystem_error&) {
            return std::nullopt;
        }
    }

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
    // link to the origin's folder) is refused as a copy onto it is; `name` in the origin's held
    // `origin` folder ("" for the origin itself).
    void check_origin(const std::optional<HeldFolder>& origin, const std::string& name, const struct stat& there,
                      const std::string& named) const {
        if (!origin) return;
        struct stat source{};
        const int flags = name.empty() ? AT_EMPTY_PATH : 0;
        if (::fstatat(origin->get(), name.c_str(), &source, flags) == 0 && source.st_dev == there.st_dev &&
            source.st_ino == there.st_ino) {
            throw SameFile(name.empty() ? origin->shown : origin->child(name), named);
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
        if (st.st_dev != device_) refuse(std::errc::cross_device_link, "move", folder.shown);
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
    return aside;
}

void TreeMover::apply(const TreeMove& move) {
    if (move.op == TreeMove::Op::FolderStatus) {
        return copy_folder_status(origin_.folder_of(move.origin), to_.folder_of(move.to));
    }
    const HeldFolder to = to_.folder_of(move.to);
    const HeldFolder from = from_.folder_of(move.from);
    if (move.replaces) taken_.push_back({move.to, move_aside(move.to, to)});
    if (::renameat(from.get(), move.from.name.c_str(), to.get(), move.to.name.c_str()) != 0) {
        throw fs::filesystem_error("rename", move.from.shown(), move.to.shown(),
                                   std::error_code(errno, std::generic_category()));
    }
    if (!move.replaces) taken_.push_back({move.to, {}});
}

void TreeMover::retire(const Landing& entry) {
    const Place place = identified({entry.folder, {}, entry.name}, entry.folder);
    taken_.push_back({place, move_aside(place, entry.folder)});
}

bool TreeMover::undo() noexcept {
    bool whole = true;
    for (auto it = taken_.rbegin(); it != taken_.rend(); ++it) {
        try {
            const Place& to = it->to;
            const HeldFolder folder = to_.folder_of(to);
            if (!it->aside.empty()) {
                // Onto the new entry, if any, in one step.
                if (::renameat(aside_.get(), it->aside.c_str(), folder.get(), to.name.c_str()) != 0) whole = false;
            } else {
                remove_tree_at(folder, to.name);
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

namespace {

void add_files_below(const HeldFolder& folder, const std::string& rel, std::vector<std::string>& files) {
    for (const Entry& child : entries_of(folder)) {
        const std::string name = rel.empty() ? child.name : rel + "/" + child.name;
        if (S_ISDIR(child.st.st_mode)) {
            add_files_below(enter(folder, child.name), name, files);
        } else {
            files.push_back(name);
        }
    }
}

}  // namespace

std::vector<std::string> files_below(const HeldFolder& folder) {
    std::vector<std::string> files;
    add_files_below(folder, "", files);
    return files;
}

HeldFolder make_private_folder(const HeldFolder& parent, const std::string& name) {
    try {
        remove_tree_at(parent, name);
    } catch (const fs::filesystem_error&) {
        refuse_if_held(parent, name);
        throw;
    }
    if (::mkdirat(parent.get(), name.c_str(), kPrivateFolderBits) != 0) fail("mkdir", parent.child(name));
    HeldFolder made = enter(parent, name);
    // Another user who may write the parent could have put a folder of their own in its place.
    struct stat st{};
    if (::fstat(made.get(), &st) != 0) fail("stat", made.shown);
    if (st.st_uid != ::geteuid()) fail("mkdir", made.shown, EEXIST);
    return made;
}

void copy_permission_bits(const std::string& source, const std::string& file) {
    struct stat st{};
    try {
        const Landing from = land(source, true);
        if (::fstatat(from.folder.get(), from.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return;
            fail("stat", source);
        }
    } catch (const RefusedEntry&) {
        throw;
    } catch (const fs::filesystem_error& e) {
        if (e.code().value() == ENOENT) return;
        throw;
    }
    const Landing at = land(file, false);
    const Fd fd(::openat(at.folder.get(), at.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat there{};
    if (!fd || ::fstat(fd.get(), &there) != 0) fail("chmod", file);
    if (!S_ISREG(there.st_mode)) return;  // replaced meanwhile: no bits go through a link
    set_mode(fd.get(), st.st_mode & kPermissionBits, file);
}

namespace {

// A folder of this user's that no other may enter: nothing below it can change but by this user.
bool private_folder(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// The folder `name` of the held `folder`, entered without following a link, and refused when it is
// not the entry of status `st` that was looked at (another user exchanged it meanwhile).
HeldFolder enter_checked(const HeldFolder& folder, const std::string& name, const struct stat& st) {
    HeldFolder inner = enter(folder, name);
    if (identity_of(inner.get(), inner.shown) != Identity(st.st_dev, st.st_ino)) refuse_changed(inner.shown);
    return inner;
}

// Removes the tree `name` of the held `folder`, a private folder of this user's or a folder inside
// one, whose status was `st`: each folder entered by its one name from the folder that holds it,
// never through a link, and every entry removed by its one name from its own held folder. So a
// link exchanged for the folder meanwhile is never followed, and the descriptors held are one per
// level.
void remove_private(const HeldFolder& folder, const std::string& name, const struct stat& st) {
    const HeldFolder inner = enter_checked(folder, name, st);
    for (const Entry& child : entries_of(inner, true)) {
        if (!S_ISDIR(child.st.st_mode)) {
            if (::unlinkat(inner.get(), child.name.c_str(), 0) != 0 && errno != ENOENT) {
                fail("unlink", inner.child(child.name));
            }
            continue;
        }
        if ((child.st.st_mode & S_IRWXU) != S_IRWXU) {
            const Fd held(::openat(inner.get(), child.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (held) set_mode(held.get(), (child.st.st_mode & kModeBits) | S_IRWXU, inner.child(child.name));
        }
        remove_private(inner, child.name, child.st);
    }
    if (::unlinkat(folder.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) fail("rmdir", inner.shown);
}

}  // namespace

void remove_tree_at(const HeldFolder& folder, const std::string& name) {
    struct stat st{};
    if (!status_at(folder, name, st)) return;
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT) fail("unlink", folder.child(name));
        return;
    }
    // An empty folder goes without being opened: a descriptor may be wanting.
    if (::unlinkat(folder.get(), name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return;
    if (private_folder(st)) return remove_private(folder, name, st);
    const HeldFolder inner = enter_checked(folder, name, st);
    // A read-only folder of this user's own is opened up, as its owner may; another user's
    // stays as it is, and its removal fails with the system's error.
    if ((st.st_mode & S_IRWXU) != S_IRWXU && st.st_uid == ::geteuid()) {
        set_mode(inner.get(), (st.st_mode & kModeBits) | S_IRWXU, inner.shown);
    }
    for (const Entry& child : entries_of(inner, true)) remove_tree_at(inner, child.name);
    if (::unlinkat(folder.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) fail("rmdir", folder.child(name));
}

}  // namespace rq::core::tools
