#include "core/files/held_folder.h"
#include "core/files/hidden_name.h"
#include "core/files/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace rq::core::files {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const std::string& path, int code = errno) {
    throw fs::filesystem_error(what, path, std::error_code(code, std::generic_category()));
}

// Random characters in a hidden name, and new names tried when one is taken.
constexpr std::size_t kRandomChars = files::kUniqueChars;
constexpr int kHiddenTries = 100;
constexpr mode_t kPermissionBits = S_IRWXU | S_IRWXG | S_IRWXO;
// Room for one user's entry of the password database; a longer one is named by its uid.
constexpr std::size_t kPasswordBuffer = 4096;

std::string random_part() {
    static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::array<unsigned char, kRandomChars> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("getrandom", "");
        got += static_cast<std::size_t>(n);
    }
    std::string out;
    for (const unsigned char b : bytes) out.push_back(kAlphabet[b % kAlphabet.size()]);
    return out;
}

std::size_t name_max(int folder) {
    const long limit = ::fpathconf(folder, _PC_NAME_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : files::kDefaultNameMax;
}

// The call that sets the mode of the file a path-only descriptor holds (Linux 6.6), its number
// the same on every architecture.
constexpr long kFchmodat2 = 452;

// A descriptor of the folder `fd` holds (a path-only one) that the status calls take: the folder
// opened again through itself, which needs the right to read it; none for a file, or where that
// right is wanting.
Fd reopened(int fd, const std::string& path) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) fail("stat", path);
    if (!S_ISDIR(st.st_mode)) return Fd();
    return Fd(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// /proc/self/fd held, where it is the kernel's and its entry for `fd` leads to the very file `fd`
// holds; none otherwise (a chroot, a tmpfs over /proc).
Fd verified_proc(int fd) {
    Fd proc(::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat own{}, there{};
    if (proc && on_proc(proc.get()) && ::fstat(fd, &own) == 0 &&
        ::fstatat(proc.get(), std::to_string(fd).c_str(), &there, 0) == 0 && own.st_dev == there.st_dev &&
        own.st_ino == there.st_ino) {
        return proc;
    }
    return {};
}

// This process's descriptor folder of /proc, where /proc is the kernel's own and its name of `fd`
// leads to that very file; refused otherwise, saying that /proc is missing.
Fd proc_descriptors(int fd, const std::string& path) {
    if (Fd proc = verified_proc(fd)) return proc;
    throw RefusedEntry(EOPNOTSUPP,
                       "the bits or times of '" + path +
                           "' cannot be set: this system has no call that sets them on an entry held open, and "
                           "/proc, through which it can, is missing (or is not the kernel's)",
                       path);
}

}  // namespace

std::string unforeseen_part() { return random_part(); }

const char* described_type(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a pipe";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

RefusedEntry::RefusedEntry(int code, std::string text, const fs::path& path)
    : fs::filesystem_error(text, path, std::error_code(code, std::generic_category())), text_(std::move(text)) {}

std::string user_label(uid_t uid) {
    struct passwd entry{};
    struct passwd* found = nullptr;
    std::array<char, kPasswordBuffer> buffer{};
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        std::string label = "'";
        label.append(found->pw_name).push_back('\'');
        return label;
    }
    return "uid " + std::to_string(uid);
}

std::optional<std::string> descriptor_name(int fd) {
    if (!verified_proc(fd)) return std::nullopt;
    return "/proc/self/fd/" + std::to_string(fd);
}

void set_mode(int fd, mode_t mode, const std::string& path) {
    if (::fchmod(fd, mode) == 0) return;
    if (errno != EBADF) fail("chmod", path);
    // A path-only descriptor: the kernel's own call for one, where it has it.
    if (::syscall(kFchmodat2, fd, "", mode, AT_EMPTY_PATH) == 0) return;
    if (errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) fail("chmod", path);
    const Fd usable = reopened(fd, path);
    if (usable && ::fchmod(usable.get(), mode) == 0) return;
    if (usable) fail("chmod", path);
    const Fd proc = proc_descriptors(fd, path);
    if (::fchmodat(proc.get(), std::to_string(fd).c_str(), mode, 0) != 0) fail("chmod", path);
}

void set_times(int fd, const struct stat& st, const std::string& path) {
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(fd, "", times, AT_EMPTY_PATH) == 0) return;
    if (errno != EINVAL && errno != ENOENT) fail("utimensat", path);
    const Fd usable = reopened(fd, path);
    if (usable && ::futimens(usable.get(), times) == 0) return;
    if (usable) fail("utimensat", path);
    const Fd proc = proc_descriptors(fd, path);
    if (::utimensat(proc.get(), std::to_string(fd).c_str(), times, 0) != 0) fail("utimensat", path);
}

std::vector<Entry> entries_of(const HeldFolder& folder, bool with_hidden, const std::string& rel) {
    const int fd = ::openat(folder.get(), rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fail("open", folder.child(rel));
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        fail("open", folder.shown);
    }
    std::vector<Entry> entries;
    errno = 0;
    while (const dirent* d = ::readdir(dir)) {
        const std::string_view name = d->d_name;
        if (name == "." || name == ".." || (!with_hidden && files::is_hidden_partial(name))) continue;
        Entry entry{std::string(name), {}};
        if (::fstatat(fd, d->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) == 0) {
            entries.push_back(std::move(entry));
        } else if (errno != ENOENT) {  // an entry removed meanwhile is none
            const int error = errno;
            ::closedir(dir);
            fail("lstat", folder.child(entry.name), error);
        }
        errno = 0;
    }
    const int error = errno;
    ::closedir(dir);
    if (error != 0) fail("readdir", folder.shown, error);
    return entries;
}

WholeFile::WholeFile(const std::string& path, mode_t bits) : WholeFile(land(path, true), bits) {}

WholeFile::WholeFile(Landing landing, mode_t bits) : landing_(std::move(landing)), target_(landing_.shown()) {
    create(bits);
}

void WholeFile::create(mode_t bits) {
    const int folder = landing_.folder.get();
    const std::size_t limit = name_max(folder);
    for (int tries = 0; tries < kHiddenTries; ++tries) {
        hidden_ = files::hidden_name(landing_.name, random_part(), limit);
        const int fd = ::openat(folder, hidden_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, bits);
        if (fd >= 0) {
            file_ = Fd(fd);
            return;
        }
        if (errno != EEXIST) fail("open", target_);
    }
    fail("open", target_, EEXIST);
}

WholeFile::~WholeFile() {
    if (!committed_ && !hidden_.empty()) ::unlinkat(landing_.folder.get(), hidden_.c_str(), 0);
}

void WholeFile::write(const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(file_.get(), data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("write", target_);
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void WholeFile::close_with(Bits bits) {
    const int folder = landing_.folder.get();
    struct stat earlier{};
    // Only this user's own file lends its bits: another user's 0666 file left at the name would
    // open the new file to everyone.
    if (bits == Bits::Earlier && ::fstatat(folder, landing_.name.c_str(), &earlier, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(earlier.st_mode) && earlier.st_uid == ::geteuid() &&
        ::fchmod(file_.get(), earlier.st_mode & kPermissionBits) != 0) {
        fail("chmod", target_);
    }
    // A delayed write error (a full disk on a network file system) shows at the close.
    if (::close(file_.release()) != 0) fail("close", target_);
}

void WholeFile::commit(Bits bits) {
    close_with(bits);
    const int folder = landing_.folder.get();
    if (::renameat(folder, hidden_.c_str(), folder, landing_.name.c_str()) != 0) fail("rename", target_);
    committed_ = true;
}

bool WholeFile::commit_keeping(Bits bits, const Landing& aside) {
    close_with(bits);
    const int folder = landing_.folder.get();
    const char* name = landing_.name.c_str();
    if (::renameat2(folder, hidden_.c_str(), folder, name, RENAME_EXCHANGE) == 0) {
        committed_ = true;  // the hidden name holds the earlier entry now: it is never removed
        if (::renameat2(folder, hidden_.c_str(), aside.folder.get(), aside.name.c_str(), RENAME_NOREPLACE) == 0) {
            return true;
        }
        const int error = errno;
        ::renameat2(folder, hidden_.c_str(), folder, name, RENAME_EXCHANGE);  // the earlier entry back
        fail("rename", target_, error);
    }
    if (errno == ENOENT) {  // nothing stands there
        if (::renameat(folder, hidden_.c_str(), folder, name) != 0) fail("rename", target_);
        committed_ = true;
        return false;
    }
    if (errno != EINVAL) fail("rename", target_);
    const bool kept = ::renameat2(folder, name, aside.folder.get(), aside.name.c_str(), RENAME_NOREPLACE) == 0;
    if (!kept && errno != ENOENT) fail("rename", target_);
    if (::renameat(folder, hidden_.c_str(), folder, name) != 0) {
        const int error = errno;
        if (kept) ::renameat2(aside.folder.get(), aside.name.c_str(), folder, name, RENAME_NOREPLACE);
        fail("rename", target_, error);
    }
    committed_ = true;
    return kept;
}

}  // namespace rq::core::files
