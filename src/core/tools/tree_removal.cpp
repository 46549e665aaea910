#include "core/tools/file_tree.h"
#include "core/tools/tree_parts.h"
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
