#include "core/tools/file_tree.h"
#include "core/tools/tree_parts.h"
#include "core/tools/write_right.h"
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

using namespace tree;

namespace {

constexpr mode_t kPrivateFolderBits = S_IRWXU;

}  // namespace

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

HeldFolder make_private_folder(const HeldFolder& parent, const std::string& name) {
    try {
        remove_tree_at(parent, name);
    } catch (const RefusedEntry&) {
        throw;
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

// A user other than this one and root: what a removal takes from their folders, they could take.
bool another_user(uid_t uid) { return uid != ::geteuid() && uid != 0; }

// Another user's entry in a folder that others may write is theirs to remove: it may stand at a
// name of the library's own (a staging folder, a leftover) to have the library remove what lies
// below it. Refused before anything is changed.
void refuse_planted(const HeldFolder& folder, const std::string& name, const struct stat& entry) {
    if (entry.st_uid == ::geteuid()) return;
    struct stat st{};
    if (::fstat(folder.get(), &st) != 0) fail("stat", folder.shown);
    if (!others_may_write(st)) return;
    const std::string path = folder.child(name), owner = user_label(entry.st_uid);
    throw RefusedEntry(EPERM,
                       "'" + path + "' belongs to " + owner + ", in '" + folder.shown +
                           "', a folder that others may write: the library removes no other user's entry there, "
                           "and leaves what lies below it as it is; ask " +
                           owner + " to remove it",
                       path);
}

// One removal of a tree. Below a folder of another user's, that user steers: an entry is removed
// only where each steering user could remove it (write the folder holding it, and in a sticky
// folder own it or the folder), so that no folder of theirs lends this user's rights.
class Removal {
public:
    void remove(const HeldFolder& folder, const std::string& name) {
        struct stat st{};
        if (!status_at(folder, name, st)) return;
        check_removable(folder, name, st);
        if (!S_ISDIR(st.st_mode)) {
            if (::unlinkat(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT) fail("unlink", folder.child(name));
            return;
        }
        // An empty folder goes without being opened: a descriptor may be wanting.
        if (::unlinkat(folder.get(), name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return;
        if (steering_.empty() && private_folder(st)) return remove_private(folder, name, st);
        const HeldFolder inner = enter_checked(folder, name, st);
        // A read-only folder of this user's own is opened up, as its owner may; another user's
        // stays as it is, and its removal fails with the system's error.
        if ((st.st_mode & S_IRWXU) != S_IRWXU && st.st_uid == ::geteuid()) {
            set_mode(inner.get(), (st.st_mode & kModeBits) | S_IRWXU, inner.shown);
        }
        const bool steers = another_user(st.st_uid) && std::ranges::find(steering_, st.st_uid) == steering_.end();
        if (steers) steering_.push_back(st.st_uid);
        for (const Entry& child : entries_of(inner, true)) remove(inner, child.name);
        if (steers) steering_.pop_back();
        if (::unlinkat(folder.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            fail("rmdir", folder.child(name));
        }
    }

private:
    void check_removable(const HeldFolder& folder, const std::string& name, const struct stat& entry) {
        if (steering_.empty()) return;
        struct stat st{};
        if (::fstat(folder.get(), &st) != 0) fail("stat", folder.shown);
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

void remove_tree_at(const HeldFolder& folder, const std::string& name) {
    struct stat st{};
    if (!status_at(folder, name, st)) return;
    refuse_planted(folder, name, st);
    Removal().remove(folder, name);
}

}  // namespace rq::core::tools
