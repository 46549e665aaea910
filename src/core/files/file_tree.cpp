#include "core/files/file_tree.h"
#include "core/files/tree_parts.h"
#include "core/files/hidden_name.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

namespace rq::core::files {

namespace fs = std::filesystem;

using namespace tree;

namespace {

[[noreturn]] void fail_copy(const std::string& from, const std::string& to, int code = errno) {
    throw fs::filesystem_error("copy", from, to, std::error_code(code, std::generic_category()));
}

constexpr std::size_t kCopyChunk = std::size_t{1} << 16;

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
    struct stat made{};  // the bits the umask (or a default ACL) let it be made with
    if (::fstat(whole.fd(), &made) != 0) fail_copy(from, target);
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
    if (::fchmod(whole.fd(), copied_bits(source, made)) != 0) fail_copy(from, target);
    const timespec times[2] = {source.st_atim, source.st_mtim};
    if (keep_times && ::futimens(whole.fd(), times) != 0) fail_copy(from, target);
    try {
        whole.commit(WholeFile::Bits::AsWritten);
    } catch (const fs::filesystem_error& e) {
        fail_copy(from, target, e.code().value());
    }
}

// True when the link text `text` could lead outside the folder its link is copied with, wherever
// the copy is moved: it is absolute, or has a ".." part.
bool could_lead_outside(const std::string& text) {
    if (text.starts_with('/')) return true;
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t end = std::min(text.find('/', at), text.size());
        if (std::string_view(text).substr(at, end - at) == "..") return true;
        at = end + 1;
    }
    return false;
}

// True when this process may give an entry another owner (CAP_CHOWN), as root's copy keeps one.
bool may_set_owners() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> caps{};
    if (::syscall(SYS_capget, &header, caps.data()) != 0) return false;
    return (caps[0].effective & (1U << CAP_CHOWN)) != 0;
}

[[noreturn]] void refuse_link(const std::string& path, uid_t owner, const std::string& text) {
    throw RefusedEntry(EACCES,
                       "'" + path + "' is a link owned by " + user_label(owner) +
                           " that could lead outside the copied folder ('" + text +
                           "' is absolute or has a '..' part), and this user may not give its copy that owner: a "
                           "copy never makes another user's link its copier's own, so nothing was copied; remove "
                           "it, or ask " +
                           user_label(owner) + " to",
                       path);
}

// True when the copy of the link `path` (status `st`, text `text`, from one look) keeps its owner:
// another user's link that could lead outside the copied folder, which as the copier's own would
// lend the copier's rights to whoever moves it. Refused where this process may not set its owner;
// one's own links, root's, and those leading within are the copier's, as ever.
bool keeps_owner(const std::string& path, const struct stat& st, const std::string& text) {
    if (st.st_uid == ::geteuid() || st.st_uid == 0 || !could_lead_outside(text)) return false;
    if (!may_set_owners()) refuse_link(path, st.st_uid, text);
    return true;
}

// A link replaces a file or link of its name; a real folder of its name is kept and is an
// error, as the host's copy makes it. Another user's link keeps its owner (keeps_owner).
void copy_link(const HeldFolder& from, const std::string& name, const HeldFolder& to) {
    struct stat source{}, there{};
    const std::string text = link_text(from, name, &source);
    const bool keep_owner = keeps_owner(from.child(name), source, text);
    if (status_at(to, name, there)) {
        if (S_ISDIR(there.st_mode))
            refuse(std::errc::file_exists, "a folder is in the place of a link", to.child(name));
        if (::unlinkat(to.get(), name.c_str(), 0) != 0) fail("unlink", to.child(name));
    }
    if (::symlinkat(text.c_str(), to.get(), name.c_str()) != 0) fail("symlink", to.child(name));
    if (keep_owner && ::fchownat(to.get(), name.c_str(), source.st_uid, source.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        ::unlinkat(to.get(), name.c_str(), 0);  // no link of the copier's with that text stays
        if (error == EPERM || error == EINVAL) refuse_link(from.child(name), source.st_uid, text);
        fail("chown", to.child(name), error);
    }
    const timespec times[2] = {source.st_atim, source.st_mtim};
    if (::utimensat(to.get(), name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) fail("utimensat", to.child(name));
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
            if (kind == Kind::Link) {
                // another user's link that could lead outside, refused before the first write
                struct stat st{};
                const std::string text = link_text(from, entry.name, &st);
                keeps_owner(from.child(entry.name), st, text);
            }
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

namespace {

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

namespace {

// Refuses (RefusedEntry) another user's link on the way of `path` that a write's walk refuses,
// making nothing; any other failure of that walk is left to its caller's own error.
void refuse_links_on_the_way(const std::string& path) {
    try {
        open_folder(path, Missing::Resolve);
    } catch (const RefusedEntry&) {
        throw;
    } catch (const fs::filesystem_error&) {
        // no link refused: the caller's own error speaks
    }
}

}  // namespace

bool lies_within(const std::string& path, const std::string& root) {
    try {
        return within(reached_of(path), reached_of(root));
    } catch (const RefusedEntry&) {
        throw;
    } catch (const fs::filesystem_error& e) {
        // A folder this user may not search stops the look (its parent is looked for through it).
        // The look only resolves, and judges no link where it leads: a write's walk judges the
        // links on the way first, so that another user's link that may not lead there is refused
        // naming the link and its owner, not the folder it leads to, which the user never named.
        if (e.code().value() == EACCES) refuse_links_on_the_way(path);
        throw;
    }
}

void check_within(const std::string& path, const std::string& root) {
    const Reached p = reached_of(path), r = reached_of(root);
    if (!within(p, r)) refuse_outside(named(path, found_at(p)), named(root, found_at(r)));
}

void check_regular_file(const std::string& path) {
    struct stat st{};
    try {
        const Landing at = land(path, true, Use::Read);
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

void copy_permission_bits(const std::string& source, const std::string& file) {
    struct stat st{};
    try {
        const Landing from = land(source, true, Use::Read);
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
    // narrowed as a copy's are: where the file took a team folder's group, the team gets no right the
    // umask withheld
    set_mode(fd.get(), copied_bits(st, there) & kPermissionBits, file);
}
}  // namespace rq::core::files
