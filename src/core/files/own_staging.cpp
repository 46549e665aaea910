#include "core/files/own_staging.h"
#include "core/files/hidden_name.h"
#include "core/files/file_tree.h"
#include "core/files/tree_parts.h"
#include "core/files/write_right.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rq::core::files {

using namespace tree;

namespace {

constexpr mode_t kPrivateFolderBits = S_IRWXU;
constexpr mode_t kMarkBits = S_IRUSR | S_IWUSR;

// The mark of a staging folder: an empty file inside it named as the folder was named when made.
// Only this user can make a file in a folder of its own that no other may enter, and a folder
// renamed to the name carries no mark of that name.
const std::string& mark_of(const std::string& name) { return name; }

struct stat status_of(int fd, const std::string& path) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) fail("stat", path);
    return st;
}

// The folder `name` of `parent`, where this copy was to stage its files, is taken by `what`.
[[noreturn]] void refuse_taken(const std::string& path, const std::string& what) {
    throw RefusedEntry(EEXIST,
                       "'" + path + "', where this copy stages its files, is " + what +
                           ", put there while the staging folder was made: nothing was done through it; try again",
                       path);
}

// An entry of this user's at its staging name in a folder others may write, which the library
// cannot tell it made (`why`): another user may have renamed it there.
[[noreturn]] void refuse_unknown(const std::string& path, const std::string& why) {
    throw RefusedEntry(EEXIST,
                       "'" + path +
                           "' stands at the name of this user's staging folder, in a folder that others may write, "
                           "and the library cannot tell that it made it (" +
                           why + "): it was left as it is; move it away if it is yours",
                       path);
}

// What an entry at a staging folder's name is to a later copy.
enum class Found {
    Dead,     // a staging folder the library made, whose copy ended: held, to be removed
    Live,     // one whose copy still runs
    Unknown,  // this user's entry the library cannot tell it made
};

// An entry of this user's at the staging name `name` of `parent` (status `st`), judged through
// `held`, an O_RDONLY descriptor of it: dead where no live copy holds its lock (the lock taken here
// is then held while it is removed) and the library can tell it made it (its mark, in a folder no
// other user may write into; `unmarked_too`: any such folder of this user's where no other user
// may write `parent`).
Found judged(const HeldFolder& parent, const std::string& name, const struct stat& st, Fd& held, bool unmarked_too) {
    if (!S_ISDIR(st.st_mode)) return Found::Unknown;
    if (::flock(held.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return Found::Live;
        // a file system without locks tells no dead copy from a live one; the archive's own name
        // is kept from a live archive by the target's lock
        if (!unmarked_too) return Found::Unknown;
    }
    // An unmarked folder of this user's at its own name (an earlier build's) is told for a
    // leftover only where no other user may put one there.
    if (unmarked_too && !others_may_write(status_of(parent.get(), parent.shown))) return Found::Dead;
    // A mark proves the library made it only in a folder no other user may write into.
    if (others_may_write(st)) return Found::Unknown;
    struct stat mark{};
    const bool marked = ::fstatat(held.get(), mark_of(name).c_str(), &mark, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISREG(mark.st_mode) && mark.st_uid == ::geteuid();
    return marked ? Found::Dead : Found::Unknown;
}

// The entry `name` of `parent` as a staging folder's leftover: opened once without following a
// link, and, a folder, again through that descriptor to read it. None when missing.
struct Look {
    struct stat st;
    Fd fd;  // O_RDONLY where a folder of this user's, else O_PATH
};

std::optional<Look> look_at(const HeldFolder& parent, const std::string& name) {
    Fd fd(::openat(parent.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::nullopt;
        fail("open", parent.child(name));
    }
    Look look{status_of(fd.get(), parent.child(name)), std::move(fd)};
    if (S_ISDIR(look.st.st_mode) && look.st.st_uid == ::geteuid()) {
        Fd readable(::openat(look.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!readable) fail("open", parent.child(name));
        look.fd = std::move(readable);
    }
    return look;
}

// Removes a leftover found dead, through the descriptor it was judged by.
void remove_dead(const HeldFolder& parent, const std::string& name, Look& look) {
    remove_staging(parent, name, {std::make_shared<Fd>(std::move(look.fd)), parent.child(name)});
}

// Removes the folder `name` of `parent` looked at as `look` where it is empty, and only while the
// name still holds that folder: it holds nothing to lose, and no other entry is taken for it.
// False where it stays.
bool removed_while_empty(const HeldFolder& parent, const std::string& name, const Look& look) {
    try {
        return remove_name_if_same(parent, name, look.st, AT_REMOVEDIR);
    } catch (const std::filesystem::filesystem_error&) {  // not empty
        return false;
    }
}

// The names in the held `parent` that `files::hidden_name` makes for `target_name`: read by name
// alone, so that a large folder costs no status read per entry.
std::vector<std::string> staging_names(const HeldFolder& parent, const std::string& target_name) {
    const int fd = ::openat(parent.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail("open", parent.shown);
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const int error = errno;
        ::close(fd);
        fail("open", parent.shown, error);
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (files::is_hidden_name_of(entry->d_name, target_name)) names.emplace_back(entry->d_name);
        errno = 0;
    }
    const int error = errno;
    ::closedir(dir);
    if (error != 0) fail("readdir", parent.shown, error);
    return names;
}

}  // namespace

void clear_leftover(const HeldFolder& parent, const std::string& name) {
    std::optional<Look> look = look_at(parent, name);
    if (!look) return;
    // refused where others may write; elsewhere removed as it was looked at, never looked up again
    if (look->st.st_uid != ::geteuid()) return remove_tree_at(parent, name, std::move(look->fd), look->st);
    const std::string path = parent.child(name);
    if (!S_ISDIR(look->st.st_mode)) {
        // a file of this user's may have been renamed there by another user who may write `parent`
        if (others_may_write(status_of(parent.get(), parent.shown))) refuse_unknown(path, "no folder");
        if (!remove_name_if_same(parent, name, look->st, 0)) refuse_replaced(path);
        return;
    }
    switch (judged(parent, name, look->st, look->fd, true)) {
        case Found::Dead: return remove_dead(parent, name, *look);
        case Found::Live:
            throw RefusedEntry(
                EBUSY, "'" + path + "' is the staging folder of a copy that is still running; try again once it ends",
                path);
        case Found::Unknown:
            // empty, it holds nothing to lose: whoever put it there could remove it too
            if (removed_while_empty(parent, name, *look)) return;
            refuse_unknown(path, "not marked as its own, or not private");
    }
}

std::vector<std::string> clear_dead_stagings(const HeldFolder& parent, const std::string& target_name) {
    std::vector<std::string> left, names;
    try {
        names = staging_names(parent, target_name);
    } catch (const std::filesystem::filesystem_error&) {  // a folder this user may not list (1733)
        return left;
    }
    for (const std::string& name : names) {
        try {
            std::optional<Look> look = look_at(parent, name);
            // another user's is never touched
            if (!look || look->st.st_uid != ::geteuid() || !S_ISDIR(look->st.st_mode)) continue;
            const Found found = judged(parent, name, look->st, look->fd, false);
            if (found == Found::Dead) {
                remove_dead(parent, name, *look);
            } else if (found == Found::Unknown && !removed_while_empty(parent, name, *look)) {
                left.push_back(parent.child(name));
            }
        } catch (const std::filesystem::filesystem_error&) {  // a leftover that would not go stays
            left.push_back(parent.child(name));
        }
    }
    return left;
}

HeldFolder make_private_folder(const HeldFolder& parent, const std::string& name) {
    clear_leftover(parent, name);
    const std::string path = parent.child(name);
    if (::mkdirat(parent.get(), name.c_str(), kPrivateFolderBits) != 0) {
        if (errno == EEXIST) refuse_taken(path, "taken by another entry");
        fail("mkdir", path);
    }
    // Entered by its name once: what was made may have been exchanged meanwhile by another user who
    // may write `parent`. Only an empty folder of this user's is taken: it holds nothing to lose.
    Fd fd(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        const int error = errno;
        if (error == ENOTDIR || error == ELOOP || error == ENOENT) refuse_taken(path, "no folder");
        ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);  // made but not entered: it goes while empty
        fail("open", path, error);
    }
    const struct stat st = status_of(fd.get(), path);
    HeldFolder made{std::make_shared<Fd>(std::move(fd)), path};
    if (st.st_uid != ::geteuid()) refuse_taken(path, "a folder of " + user_label(st.st_uid) + "'s");
    bool taken = false;
    try {
        if (!entries_of(made, true).empty()) {
            taken = true;
            refuse_taken(path, "a folder that is not empty");
        }
        // private, but with the set-group-ID bit the system gave it in a team's folder: what is
        // staged in it then takes the team's group, and its folders the bit, as if made in place
        const mode_t private_bits = kPrivateFolderBits | (st.st_mode & S_ISGID);
        if ((st.st_mode & 07777) != private_bits && ::fchmod(made.get(), private_bits) != 0) fail("chmod", path);
        // where the file system has no locks, a later copy cannot tell this folder dead, and leaves it
        ::flock(made.get(), LOCK_EX | LOCK_NB);
        const int mark = ::openat(made.get(), mark_of(name).c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kMarkBits);
        if (mark < 0) fail("open", path);
        ::close(mark);
    } catch (...) {
        // the empty folder it made goes again (where it is still the one made)
        if (!taken) {
            ::unlinkat(made.get(), mark_of(name).c_str(), 0);
            try {
                remove_name_if_same(parent, name, st, AT_REMOVEDIR);
            } catch (...) {  // the first failure is the one said
            }
        }
        throw;
    }
    return made;
}

void remove_staging(const HeldFolder& parent, const std::string& name, const HeldFolder& folder) {
    empty_held_tree(folder, mark_of(name));
    if (!remove_name_if_same(parent, name, status_of(folder.get(), folder.shown), AT_REMOVEDIR)) {
        refuse_replaced(parent.child(name));
    }
}

void unmark_staging(const HeldFolder& folder, const std::string& name) {
    ::unlinkat(folder.get(), mark_of(name).c_str(), 0);
}

}  // namespace rq::core::files
