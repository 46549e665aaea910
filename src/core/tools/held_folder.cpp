#include "core/tools/held_folder.h"
#include "core/common/hidden_name.h"
#include "core/tools/file_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <deque>
#include <system_error>
#include <utility>
#include <vector>

namespace rq::core::tools {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const std::string& path, int code = errno) {
    throw fs::filesystem_error(what, path, std::error_code(code, std::generic_category()));
}

// The system's own limit on the links followed in one path.
constexpr int kMaxLinkHops = 40;
// The file system of /proc, whose descriptor links lead to open files themselves.
constexpr long kProcMagic = 0x9fa0;
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Random characters in a hidden name, and new names tried when one is taken.
constexpr std::size_t kRandomChars = 12;
constexpr int kHiddenTries = 100;
constexpr int kSwapTries = 100;
constexpr mode_t kPermissionBits = S_IRWXU | S_IRWXG | S_IRWXO;
// Room for one user's entry of the password database; a longer one is named by its uid.
constexpr std::size_t kPasswordBuffer = 4096;

// A folder where others may plant links: sticky, and writable by others than its owner.
bool others_plant_links(const struct stat& folder) {
    return (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

std::string joined(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

std::string parent_of(const std::string& shown) {
    const std::size_t slash = shown.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return shown.substr(0, slash);
}

HeldFolder opened(int fd, std::string shown, const std::string& named) {
    if (fd < 0) fail("open", named);
    return {std::make_shared<Fd>(fd), std::move(shown)};
}

HeldFolder start_of(const std::string& path) {
    if (!path.empty() && path.front() == '/') return opened(::open("/", kFolderFlags), "/", "/");
    return opened(::open(".", kFolderFlags), fs::current_path().string(), ".");
}

// The folders standing in for their paths in this thread (WalksFrom), the latest last.
thread_local std::vector<HeldFolder> walks_from;

// The protected-links rule at the link `name` of `folder`, whose owner is `owner`: in a folder
// where others may plant links, a link is followed only by its owner, or where its owner owns the
// folder; another user's link there is a trap.
void check_followable(const HeldFolder& folder, const std::string& name, uid_t owner) {
    if (owner == ::geteuid()) return;
    struct stat st{};
    if (::fstat(folder.get(), &st) != 0) fail("stat", folder.shown);
    if (!others_plant_links(st) || owner == st.st_uid) return;
    const std::string label = user_label(owner), link = folder.child(name);
    throw RefusedEntry(EACCES,
                       "'" + link + "' is a link owned by " + label + " in '" + folder.shown +
                           "', a sticky folder that others may write: no write follows another user's link "
                           "there; remove it, or ask " +
                           label + " to",
                       link);
}

bool on_proc(int fd) {
    struct statfs st{};
    return ::fstatfs(fd, &st) == 0 && st.f_type == kProcMagic;
}

std::deque<std::string> parts_of(const std::string& path) {
    std::deque<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// One walk: a held folder and the parts still to go.
class Walk {
public:
    Walk(const std::string& path, Missing missing, std::vector<Landing>* made = nullptr)
        : path_(path), missing_(missing), made_(made), rest_(parts_of(path)) {
        for (auto held = walks_from.rbegin(); held != walks_from.rend(); ++held) {
            const std::deque<std::string> top = parts_of(held->shown);
            if (path.starts_with("/") && rest_.size() >= top.size() &&
                std::equal(top.begin(), top.end(), rest_.begin())) {
                rest_.erase(rest_.begin(), rest_.begin() + static_cast<std::ptrdiff_t>(top.size()));
                at_ = *held;
                return;
            }
        }
        at_ = start_of(path);
    }
    // A walk from a held folder, of `name` alone.
    Walk(const HeldFolder& at, const std::string& name, Missing missing)
        : path_(at.child(name)), missing_(missing), made_(nullptr), at_(at) {
        rest_ = {name};
    }

    // Goes through every part but the last `keep` ones.
    void go(std::size_t keep = 0) {
        if (rest_.size() > keep) at_once(keep);
        while (rest_.size() > keep) {
            std::string part = std::move(rest_.front());
            rest_.pop_front();
            step(part);
            if (stopped_) return;
        }
    }

    bool stopped() const { return stopped_; }
    HeldFolder& at() { return at_; }
    std::deque<std::string>& rest() { return rest_; }

    // Follows the link `name` of the held folder by the rule; true when it was one.
    bool follow(const std::string& name, uid_t owner) {
        check_followable(at_, name, owner);
        if (++hops_ > kMaxLinkHops) fail("resolve", path_, ELOOP);
        if (on_proc(at_.get())) return jump(name);
        const std::string text = link_text(at_, name);
        const std::deque<std::string> parts = parts_of(text);
        rest_.insert(rest_.begin(), parts.begin(), parts.end());
        if (!text.empty() && text.front() == '/') at_ = start_of(text);
        return true;
    }

private:
    // Where the kernel has it, the parts in one openat2 that crosses no link at all: the rule has
    // nothing to decide on such a way. Any failure (a link on the way, a missing part, an old
    // kernel) leaves the walk to go part by part.
    void at_once(std::size_t keep) {
        std::string way;
        std::string shown = at_.shown;
        for (std::size_t k = 0; k + keep < rest_.size(); ++k) {
            const std::string& part = rest_[k];
            way += (way.empty() ? "" : "/") + part;
            if (part == "..") {
                shown = parent_of(shown);
            } else if (part != ".") {
                shown = joined(shown, part);
            }
        }
        struct open_how how{};
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_NO_SYMLINKS;
        const long fd = ::syscall(SYS_openat2, at_.get(), way.c_str(), &how, sizeof how);
        if (fd < 0) return;
        at_ = {std::make_shared<Fd>(static_cast<int>(fd)), std::move(shown)};
        rest_.erase(rest_.begin(), rest_.end() - static_cast<std::ptrdiff_t>(keep));
    }

    void step(const std::string& part) {
        if (part == ".") return;
        if (part == "..") {
            at_ = opened(::openat(at_.get(), "..", kFolderFlags), parent_of(at_.shown), at_.shown);
            return;
        }
        int error = 0;
        struct stat st{};
        // A folder another user swaps with a link meanwhile is looked at again, until it holds still
        // as one or the other.
        for (int tries = 0; tries < kSwapTries; ++tries) {
            const int fd = ::openat(at_.get(), part.c_str(), kFolderFlags);
            if (fd >= 0) {
                at_ = {std::make_shared<Fd>(fd), at_.child(part)};
                return;
            }
            error = errno;
            if (::fstatat(at_.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
            if (S_ISLNK(st.st_mode)) {
                follow(part, st.st_uid);
                return;
            }
            if (!S_ISDIR(st.st_mode) || (error != ENOTDIR && error != ELOOP)) break;
        }
        if (error == ENOENT && missing_ == Missing::Make) {
            if (::mkdirat(at_.get(), part.c_str(), kFolderBits) == 0) {
                if (made_ != nullptr) made_->push_back({at_, part});
            } else if (errno != EEXIST) {
                fail("mkdir", path_);
            }
            rest_.push_front(part);  // entered as any folder is: a link planted meanwhile meets the rule
            return;
        }
        // A file where a folder was named ends a resolution as a missing part does.
        if ((error == ENOENT || error == ENOTDIR) && missing_ == Missing::Resolve) return stop(part);
        fail("open", path_, error);
    }

    // The rest of the path taken as written once a part is missing.
    void stop(const std::string& part) {
        std::string shown = at_.child(part);
        for (const std::string& next : rest_) {
            if (next == ".") continue;
            shown = next == ".." ? parent_of(shown) : joined(shown, next);
        }
        rest_.clear();
        at_.shown = std::move(shown);
        stopped_ = true;
    }

    // A descriptor link of /proc, which the kernel follows to the open file itself.
    bool jump(const std::string& name) {
        const std::string text = link_text(at_, name);
        const int fd = ::openat(at_.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        at_ = opened(fd, text.starts_with("/") ? text : at_.child(name), at_.child(name));
        return true;
    }

    std::string path_;
    Missing missing_;
    std::vector<Landing>* made_;
    HeldFolder at_;
    std::deque<std::string> rest_;
    int hops_ = 0;
    bool stopped_ = false;
};

// The last part of a landing: "", "." and ".." name a folder, not a file in it.
void check_file_name(const std::string& name, const std::string& path) {
    if (name.empty() || name == "." || name == "..") fail("open", path, EISDIR);
}

// Follows the links at `name` of the walk's folder until it names something else or nothing.
Landing landed(Walk& walk, std::string name, const std::string& path, bool follow_last) {
    for (;;) {
        check_file_name(name, path);
        struct stat st{};
        if (!follow_last || ::fstatat(walk.at().get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISLNK(st.st_mode)) {
            return {walk.at(), std::move(name)};
        }
        walk.follow(name, st.st_uid);
        if (walk.rest().empty()) fail("open", path, EISDIR);  // a link to "/"
        name = std::move(walk.rest().back());
        walk.rest().pop_back();
        walk.go();
    }
}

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
    return limit > 0 ? static_cast<std::size_t>(limit) : common::kDefaultNameMax;
}

}  // namespace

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

std::string link_text(const HeldFolder& folder, const std::string& name) {
    std::vector<char> buffer(PATH_MAX);
    const ssize_t n = ::readlinkat(folder.get(), name.c_str(), buffer.data(), buffer.size());
    if (n < 0) fail("readlink", folder.child(name));
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

std::string HeldFolder::child(const std::string& name) const { return joined(shown, name); }

WalksFrom::WalksFrom(HeldFolder folder) { walks_from.push_back(std::move(folder)); }

WalksFrom::~WalksFrom() { walks_from.pop_back(); }

HeldFolder open_folder(const std::string& path, Missing missing, std::vector<Landing>* made) {
    Walk walk(path, missing, made);
    walk.go();
    return std::move(walk.at());
}

Landing land(const std::string& path, bool follow_last) {
    Walk walk(path, Missing::Fail);
    walk.go(1);
    std::string name;
    if (!walk.rest().empty()) {
        name = std::move(walk.rest().back());
        walk.rest().pop_back();
    }
    return landed(walk, std::move(name), path, follow_last);
}

Landing land_at(const HeldFolder& folder, const std::string& name, bool follow_last) {
    Walk walk(folder, name, Missing::Fail);
    walk.rest().clear();
    return landed(walk, name, folder.child(name), follow_last);
}

std::optional<HeldFolder> open_child(const HeldFolder& folder, const std::string& name) {
    Walk walk(folder, name, Missing::Resolve);
    walk.go();
    if (walk.stopped()) return std::nullopt;
    return std::move(walk.at());
}

fs::path resolved_path(const std::string& path) {
    Walk walk(path, Missing::Resolve);
    walk.go(1);
    if (walk.stopped() || walk.rest().empty()) return walk.at().shown;
    std::string name = std::move(walk.rest().back());
    walk.rest().pop_back();
    if (name == "." || name == "..") {
        walk.rest().push_back(name);
        walk.go();
        return walk.at().shown;
    }
    for (;;) {
        struct stat st{};
        if (::fstatat(walk.at().get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
            return walk.at().child(name);
        }
        walk.follow(name, st.st_uid);
        if (walk.rest().empty()) return walk.at().shown;
        name = std::move(walk.rest().back());
        walk.rest().pop_back();
        walk.go();
        if (walk.stopped()) return fs::path(walk.at().shown) / name;
    }
}

Fd open_for_reading(const std::string& path) {
    const Landing at = land(path, true);
    Fd file(::openat(at.folder.get(), at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
        // A folder, or a link that lies there now: neither is a file to read.
        struct stat st{};
        if (::fstatat(at.folder.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
            throw NotRegularFile("'" + path + "' is " + described_type(st.st_mode) + ", not a regular file");
        }
        fail("open", path);
    }
    struct stat st{};
    if (::fstat(file.get(), &st) != 0) fail("stat", path);
    if (!S_ISREG(st.st_mode)) {
        throw NotRegularFile("'" + path + "' is " + described_type(st.st_mode) + ", not a regular file");
    }
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) fail("fcntl", path);
    return file;
}

void set_mode(int fd, mode_t mode) {
    if (::fchmod(fd, mode) == 0) return;
    if (errno != EBADF) fail("chmod", "");
    // A path-only descriptor: its /proc link leads to the file itself.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::chmod(self.c_str(), mode) != 0) fail("chmod", self);
}

void set_times(int fd, const struct stat& st) {
    const timespec times[2] = {st.st_atim, st.st_mtim};
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::utimensat(AT_FDCWD, self.c_str(), times, 0) != 0) fail("utimensat", self);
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
        if (name == "." || name == ".." || (!with_hidden && common::is_hidden_partial(name))) continue;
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

HeldFolder enter(const HeldFolder& folder, const std::string& name) {
    return opened(::openat(folder.get(), name.c_str(), kFolderFlags), folder.child(name), folder.child(name));
}

WholeFile::WholeFile(const std::string& path, mode_t bits) : WholeFile(land(path, true), bits) {}

WholeFile::WholeFile(Landing landing, mode_t bits) : landing_(std::move(landing)), target_(landing_.shown()) {
    create(bits);
}

void WholeFile::create(mode_t bits) {
    const int folder = landing_.folder.get();
    const std::size_t limit = name_max(folder);
    for (int tries = 0; tries < kHiddenTries; ++tries) {
        hidden_ = common::hidden_name(landing_.name, random_part(), limit);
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

void WholeFile::commit(Bits bits) {
    const int folder = landing_.folder.get();
    struct stat earlier{};
    if (bits == Bits::Earlier && ::fstatat(folder, landing_.name.c_str(), &earlier, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(earlier.st_mode) && ::fchmod(file_.get(), earlier.st_mode & kPermissionBits) != 0) {
        fail("chmod", target_);
    }
    // A delayed write error (a full disk on a network file system) shows at the close.
    if (::close(file_.release()) != 0) fail("close", target_);
    if (::renameat(folder, hidden_.c_str(), folder, landing_.name.c_str()) != 0) fail("rename", target_);
    committed_ = true;
}

}  // namespace rq::core::tools
