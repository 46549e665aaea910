#include "core/files/file_tree.h"
#include "core/files/tree_parts.h"
#include "core/files/write_right.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace rq::core::files {

using namespace tree;

namespace {

// What a removal judged: the entry's status read from the one descriptor it was opened by.
struct stat status_of(int fd, const std::string& path) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) fail("stat", path);
    return st;
}

bool same_entry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A user other than this one and root: what a removal takes from their folders, they could take.
bool another_user(uid_t uid) { return uid != ::geteuid() && uid != 0; }

// Another user's entry in a folder that others may write is theirs to remove: it may stand at a
// name of the library's own (a staging folder, a leftover) to have the library remove what lies
// below it. Refused before anything is changed.
void refuse_planted(const HeldFolder& folder, const std::string& name, const struct stat& entry) {
    if (entry.st_uid == ::geteuid()) return;
    if (!others_may_write(status_of(folder.get(), folder.shown))) return;
    const std::string path = folder.child(name), owner = user_label(entry.st_uid);
    throw RefusedEntry(EPERM,
                       "'" + path + "' belongs to " + owner + ", in '" + folder.shown +
                           "', a folder that others may write: the library removes no other user's entry there, "
                           "and leaves what lies below it as it is; ask " +
                           owner + " to remove it",
                       path);
}

// One removal of a tree. Each entry is opened once, never through a link, judged by the status
// of that descriptor and, a folder, emptied through it; its name is then removed only while it
// is still that entry (same device and inode). So an entry another user exchanges for it between
// two steps is never emptied: what the last check and the removal of the name could meet instead
// is only an entry that user put there, which they may remove themselves (a rename into or out of
// a folder needs the right to remove from it; a folder goes only empty). Below a folder of another
// user's, that user steers: an entry is removed only where each steering user could remove it
// (write the folder holding it, and in a sticky folder own it or the folder), so that no folder
// of theirs lends this user's rights. One descriptor is held per level.
class Removal {
public:
    // The entry `name` of the held `folder`, none when missing; `top`: the entry the caller named.
    void remove(const HeldFolder& folder, const std::string& name, bool top = false) {
        Fd fd(::openat(folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) {
            if (errno == ENOENT) return;
            fail("open", folder.child(name));
        }
        const struct stat st = status_of(fd.get(), folder.child(name));
        remove_opened(folder, name, std::move(fd), st, top);
    }

    // The entry `name` of `folder`, opened as `fd` and of status `st`: judged by that look alone.
    void remove_opened(const HeldFolder& folder, const std::string& name, Fd fd, const struct stat& st, bool top) {
        if (top) refuse_planted(folder, name, st);
        check_removable(folder, name, st);
        remove_judged(folder, name, std::move(fd), st);
    }

    // The entry `name` of `folder`, held by `fd` and of status `st`, already judged.
    void remove_judged(const HeldFolder& folder, const std::string& name, Fd fd, const struct stat& st) {
        const bool is_folder = S_ISDIR(st.st_mode);
        if (is_folder) {
            empty({std::make_shared<Fd>(std::move(fd)), folder.child(name)}, st);
        } else {
            fd = Fd();  // a file needs no descriptor beyond its look
        }
        if (!remove_name_if_same(folder, name, st, is_folder ? AT_REMOVEDIR : 0)) refuse_replaced(folder.child(name));
    }

    // Empties the held folder `inner`, of status `st`, through its descriptor.
    void empty(const HeldFolder& inner, const struct stat& st) {
        // A read-only folder of this user's own is opened up, as its owner may; another user's
        // stays as it is, and its removal fails with the system's error.
        if ((st.st_mode & S_IRWXU) != S_IRWXU && st.st_uid == ::geteuid()) {
            set_mode(inner.get(), (st.st_mode & kModeBits) | S_IRWXU, inner.shown);
        }
        const bool steers = another_user(st.st_uid) && std::ranges::find(steering_, st.st_uid) == steering_.end();
        if (steers) steering_.push_back(st.st_uid);
        for (const Entry& child : entries_of(inner, true)) remove(inner, child.name);
        if (steers) steering_.pop_back();
    }

private:
    void check_removable(const HeldFolder& folder, const std::string& name, const struct stat& entry) {
        if (steering_.empty()) return;
        const struct stat st = status_of(folder.get(), folder.shown);
        for (const uid_t user : steering_) {
            const bool sticky_keeps = (st.st_mode & S_ISVTX) != 0 && user != entry.st_uid && user != st.st_uid;
            if (!sticky_keeps && may_write(writer_of_user(user), folder.get()) == Right::May) continue;
            const std::string path = folder.child(name), label = user_label(user);
            throw RefusedEntry(EPERM,
                               "'" + path + "' lies below a folder of " + label + "'s, and " + label +
                                   " may not remove it: a removal takes from another user's folder only what its "
                                   "owner could; ask " +
                                   label + " to remove it",
                               path);
        }
    }

    std::vector<uid_t> steering_;
};

}  // namespace

bool remove_name_if_same(const HeldFolder& folder, const std::string& name, const struct stat& held, int flags) {
    struct stat now{};
    if (::fstatat(folder.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return true;
        fail("lstat", folder.child(name));
    }
    if (!same_entry(now, held)) return false;
    if (::unlinkat(folder.get(), name.c_str(), flags) != 0 && errno != ENOENT) {
        fail(flags == AT_REMOVEDIR ? "rmdir" : "unlink", folder.child(name));
    }
    return true;
}

void refuse_if_held(const HeldFolder& folder, const std::string& name, int error) {
    const std::string path = folder.child(name);
    struct stat st{};
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid == ::geteuid()) return;
    const struct stat parent = status_of(folder.get(), folder.shown);
    // the sticky bit is named only where it is what kept the entry
    const bool sticky = (parent.st_mode & S_ISVTX) != 0 && parent.st_uid != ::geteuid();
    const std::string owner = user_label(st.st_uid);
    const std::string why = sticky ? "', a sticky folder, which lets only an entry's owner remove it"
                                   : "' (" + std::generic_category().message(error) + ")";
    throw RefusedEntry(EPERM,
                       "'" + path + "' belongs to " + owner + ", and could not be removed from '" + folder.shown + why +
                           "; ask " + owner + " to remove it",
                       path);
}

void remove_tree_at(const HeldFolder& folder, const std::string& name, Fd entry, const struct stat& st) {
    Removal().remove_opened(folder, name, std::move(entry), st, true);
}

bool remove_tree_if_same(const HeldFolder& folder, const std::string& name, const struct stat& expected) {
    Fd fd(::openat(folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return true;
        fail("open", folder.child(name));
    }
    const struct stat st = status_of(fd.get(), folder.child(name));
    if (!same_entry(st, expected)) return false;
    Removal().remove_judged(folder, name, std::move(fd), st);
    return true;
}

void empty_held_tree(const HeldFolder& folder, const std::string& last) {
    Removal removal;
    for (const Entry& child : entries_of(folder, true)) {
        if (child.name != last) removal.remove(folder, child.name);
    }
    if (!last.empty()) removal.remove(folder, last);
}

}  // namespace rq::core::files
