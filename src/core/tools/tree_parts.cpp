#include "core/tools/tree_parts.h"
#include "core/tools/file_tree.h"

#include <fcntl.h>
#include <unistd.h>

namespace rq::core::tools::tree {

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

void refuse_outside(const std::string& path, const std::string& root) {
    throw OutsideFolder("'" + path + "' leads outside '" + root + "' (through a symbolic link or '..')");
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

void copy_folder_status(const HeldFolder& from, const HeldFolder& to) {
    struct stat st{};
    if (::fstat(from.get(), &st) != 0) fail("stat", from.shown);
    set_mode(to.get(), st.st_mode & kModeBits, to.shown);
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

}  // namespace rq::core::tools::tree
