#include "core/files/tree_parts.h"
#include "core/files/file_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace rq::core::files::tree {

namespace fs = std::filesystem;

[[noreturn]] void fail(const char* what, const fs::path& path, int code) {
    throw fs::filesystem_error(what, path, std::error_code(code, std::generic_category()));
}

Kind kind_of(mode_t mode) {
    if (S_ISREG(mode)) return Kind::File;
    if (S_ISDIR(mode)) return Kind::Folder;
    if (S_ISLNK(mode)) return Kind::Link;
    return Kind::Special;
}

void refuse(std::errc code, const char* what, const std::string& path) {
    throw fs::filesystem_error(what, path, std::make_error_code(code));
}

bool status_at(const HeldFolder& folder, const std::string& name, struct stat& st) {
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno == ENOENT) return false;
    fail("lstat", folder.child(name));
}

namespace {

// `path` with the links of its existing part followed, the rest as written: for a message only.
std::string named_place(const fs::path& path) {
    std::error_code ignored;
    const fs::path place = fs::weakly_canonical(path, ignored);
    return place.empty() ? path.lexically_normal().string() : place.string();
}

bool named_within(const std::string& path, const std::string& root) {
    return root == "/" || path == root || path.starts_with(root + "/");
}

// How `path` leads out of `root`, for a message: through the link on it that lies within `root`
// and leads out of it, named with its owner (both looked at by their paths: it only names), or a
// link or ".." where no such link is on it as written.
std::string way_of(const std::string& path, const std::string& root) {
    const std::string inside = trimmed(named_place(root));
    std::size_t start = 0;
    while (start < path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string prefix = path.substr(0, end);
        struct stat st{};
        if (!prefix.empty() && ::lstat(prefix.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
            named_within(trimmed(named_place(fs::path(prefix).parent_path())), inside) &&
            !named_within(trimmed(named_place(prefix)), inside)) {
            return "through the link '" + prefix + "', owned by " + user_label(st.st_uid);
        }
        start = end + 1;
    }
    return "through a symbolic link or '..'";
}

}  // namespace

void refuse_outside(const std::string& path, const std::string& root) {
    // A path never leads outside itself: one that led to two places was changed while checked.
    if (trimmed(path) == trimmed(root)) {
        throw OutsideFolder("'" + path + "' changed while it was checked, and led to two places (" +
                            way_of(path, root) + "); try again once it holds still");
    }
    throw OutsideFolder("'" + path + "' leads outside '" + root + "' (" + way_of(path, root) + ")");
}

std::string trimmed(std::string root) {
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

void check_landing_within(const std::string& shown, const std::string& root) {
    const std::string r = trimmed(root);
    if (r == "/" || shown == r || shown.starts_with(r + "/")) return;
    refuse_outside(shown, root);
}

mode_t copied_bits(const struct stat& source, const struct stat& made) {
    constexpr mode_t kShared = S_IRWXG | S_IRWXO;
    const mode_t bits = source.st_mode & kModeBits;
    if (made.st_gid == source.st_gid) return bits;
    // nor its set-group-ID bit, which would run it as a member of a group it never ran as
    return (bits & ~(kShared | S_ISGID)) | (bits & made.st_mode & kShared);
}

void copy_folder_status(const HeldFolder& from, const HeldFolder& to) {
    struct stat st{}, made{};
    if (::fstat(from.get(), &st) != 0) fail("stat", from.shown);
    if (::fstat(to.get(), &made) != 0) fail("stat", to.shown);
    // the set-group-ID bit a team's folder gave it stays, so that what is made in it later takes the
    // team's group too
    set_mode(to.get(), copied_bits(st, made) | (made.st_mode & S_ISGID), to.shown);
    set_times(to.get(), st, to.shown);
}

Identity identity_of(int fd, const std::string& shown) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) fail("stat", shown);
    return {st.st_dev, st.st_ino};
}

void refuse_changed(const std::string& path) {
    throw RefusedEntry(ESTALE,
                       "'" + path +
                           "' changed while it was in use: another entry was put in its place after it was "
                           "checked, and nothing was done through it",
                       path);
}

void refuse_replaced(const std::string& path) {
    throw RefusedEntry(ESTALE,
                       "'" + path +
                           "' was put in another place while it was being removed, and another entry now stands at "
                           "its name: that entry was left as it is",
                       path);
}

}  // namespace rq::core::files::tree
