#include "core/files/lean_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace rq::core::files {

namespace {

constexpr mode_t kModeBits = 07777;

[[noreturn]] void fail(const char* what, const std::string& path) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// A folder open to be listed; its descriptor goes with it.
class Listed {
public:
    Listed() = default;
    Listed(Listed&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}
    Listed& operator=(Listed&& other) noexcept {
        std::swap(dir_, other.dir_);
        return *this;
    }
    Listed(const Listed&) = delete;
    Listed& operator=(const Listed&) = delete;
    ~Listed() {
        if (dir_ != nullptr) ::closedir(dir_);
    }
    // The folder `name` of the folder `at`, never through a link, opened up first when closed to
    // its owner; none when it is missing or no folder.
    static std::optional<Listed> open(int at, const std::string& name, const std::string& path) {
        struct stat st{};
        if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return std::nullopt;
            fail("stat", path);
        }
        if (!S_ISDIR(st.st_mode)) return std::nullopt;
        // a private tree: the folder looked at is the one opened up and opened
        if ((st.st_mode & S_IRWXU) != S_IRWXU &&
            ::fchmodat(at, name.c_str(), (st.st_mode & kModeBits) | S_IRWXU, 0) != 0) {
            fail("chmod", path);
        }
        const int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) fail("open", path);
        Listed listed;
        listed.dir_ = ::fdopendir(fd);
        if (listed.dir_ == nullptr) {
            const int error = errno;
            ::close(fd);
            errno = error;
            fail("open", path);
        }
        return listed;
    }
    int fd() const { return ::dirfd(dir_); }
    // Removes the folder's files; the name of a folder in it, none when it holds none.
    std::optional<std::string> clear_files(const std::string& path) {
        std::vector<std::string> names;
        errno = 0;
        while (const dirent* entry = ::readdir(dir_)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        if (errno != 0) fail("readdir", path);
        std::optional<std::string> folder;
        for (const auto& name : names) {
            struct stat st{};
            if (::fstatat(fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;
                fail("stat", path + "/" + name);
            }
            if (S_ISDIR(st.st_mode)) {
                if (!folder) folder = name;
            } else if (::unlinkat(fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
                fail("unlink", path + "/" + name);
            }
        }
        return folder;
    }

private:
    DIR* dir_ = nullptr;
};

// One round: down from the held `folder` to a folder below it that holds no folder, which is
// removed. True when `folder` itself holds none (its files removed): it is empty.
bool remove_one_folder(const HeldFolder& folder) {
    std::string path = folder.shown, at = ".";
    std::optional<Listed> parent;
    std::optional<Listed> current = Listed::open(folder.get(), at, path);
    if (!current) fail("open", path);
    bool top = true;
    while (const auto inner = current->clear_files(path)) {
        parent = std::move(current);
        current.reset();  // the earlier parent: two descriptors at most are open
        at = *inner;
        path += "/" + at;
        current = Listed::open(parent->fd(), at, path);
        top = false;
        if (!current) return false;  // gone meanwhile
    }
    current.reset();
    if (top) return true;
    if (::unlinkat(parent->fd(), at.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) fail("rmdir", path);
    return false;
}

}  // namespace

void empty_private_tree_lean(const HeldFolder& folder) {
    while (!remove_one_folder(folder)) {
    }
}

}  // namespace rq::core::files
