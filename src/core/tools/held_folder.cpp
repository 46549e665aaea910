#include "core/tools/held_folder.h"
#include "core/common/hidden_name.h"
#include "core/tools/write_right.h"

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
#include <optional>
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

// A folder where others may plant links and the kernel protects its users from them: sticky, and
// writable by others than its owner.
bool sticky_and_shared(const struct stat& folder) {
    return (folder.st_mode & S_ISVTX) != 0 && others_may_write(folder);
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

[[noreturn]] void refuse_link(const std::string& link, uid_t owner, const std::string& folder, const std::string& kind,
                              const std::string& rule) {
    const std::string label = user_label(owner);
    throw RefusedEntry(EACCES,
                       "'" + link + "' is a link owned by " + label + " in '" + folder + "', " + kind + ": " + rule +
                           "; remove it, or ask " + label + " to",
                       link);
}

// The link rule at the link `name` of `folder`, whose owner is `owner`. In a sticky folder that
// others may write, the protected-links rule: a link is followed only by its owner, or where its
// owner owns the folder; another user's link there is a trap. In any other folder that others
// may write (a team's), a write or a removal follows another user's link only where its owner
// could write what it leads to: true when that is still to be judged, once the walk is there.
bool check_followable(const HeldFolder& folder, const std::string& name, uid_t owner, Use use) {
    if (owner == ::geteuid()) return false;
    struct stat st{};
    if (::fstat(folder.get(), &st) != 0) fail("stat", folder.shown);
    if (!sticky_and_shared(st)) return use == Use::Write && others_may_write(st);
    if (owner == st.st_uid) return false;
    refuse_link(folder.child(name), owner, folder.shown, "a sticky folder that others may write",
                "no write follows another user's link there");
}

// Another user's link in a folder others may write, followed on the condition that its owner
// may write where it leads: the parts of the walk still to go once its text is walked.
struct BorrowedLink {
    uid_t owner;
    std::size_t rest;
    std::string link, folder;
};

// Refuses the link unless its owner may write the folder `at`, where it leads.
void check_borrowed(const BorrowedLink& borrowed, const HeldFolder& at) {
    const Right right = may_write(writer_of_user(borrowed.owner), at.get());
    if (right == Right::May) return;
    const std::string label = user_label(borrowed.owner);
    refuse_link(borrowed.link, borrowed.owner, borrowed.folder,
                "a folder that others may write, and leads into '" + at.shown + "', which " + label +
                    (right == Right::MayNot ? " may not write" : " is not known to be allowed to write"),
                "a write follows another user's link there only where its owner may write");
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

// The text of the link `name` of `folder`; none when it is no link (any more).
std::optional<std::string> text_of_link(const HeldFolder& folder, const std::string& name) {
    std::vector<char> buffer(PATH_MAX);
    const ssize_t n = ::readlinkat(folder.get(), name.c_str(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINVAL) return std::nullopt;
    if (n < 0) fail("readlink", folder.child(name));
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

// A part of a walk that another user keeps exchanging between a folder and a link.
[[noreturn]] void refuse_changing(const std::string& part, const std::string& path) {
    throw RefusedEntry(ESTALE,
                       "'" + path + "' changed while being opened: '" + part +
                           "' was exchanged with another entry each time it was looked at; try again once it "
                           "holds still",
                       path);
}

// A path into /proc where /proc is no procfs (a chroot, a file system mounted over it): its names
// lead to no open file, and nothing is made there.
[[noreturn]] void refuse_without_proc(const std::string& path) {
    throw RefusedEntry(ENOENT,
                       "/proc is missing here (or is not the kernel's): a name in it leads to no open file, and "
                       "nothing is written there",
                       path);
}

// The descriptor number `name` names, or -1.
int descriptor_named(const std::string& name) {
    int fd = 0;
    for (const char c : name) {
        if (c < '0' || c > '9' || fd > INT_MAX / 10) return -1;
        fd = fd * 10 + (c - '0');
    }
    return name.empty() ? -1 : fd;
}

// True unless `name` of the procfs folder `shown` is one of this process's descriptors whose file
// is not `opened`.
bool leads_to_descriptor(const std::string& shown, const std::string& name, int opened) {
    const int fd = descriptor_named(name);
    if (fd < 0 || (shown != "/proc/self/fd" && shown != "/proc/thread-self/fd")) return true;
    struct stat own{}, there{};
    return ::fstat(fd, &own) == 0 && ::fstat(opened, &there) == 0 && own.st_dev == there.st_dev &&
           own.st_ino == there.st_ino;
}

// One walk: a held folder and the parts still to go.
class Walk {
public:
    Walk(const std::string& path, Missing missing, std::vector<Landing>* made = nullptr, Use use = Use::Write)
        : path_(path), missing_(missing), use_(use), made_(made), rest_(parts_of(path)) {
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
    Walk(const HeldFolder& at, const std::string& name, Missing missing, Use use = Use::Write)
        : path_(at.child(name)), missing_(missing), use_(use), made_(nullptr), at_(at) {
        rest_ = {name};
    }

    // Goes through every part but the last `keep` ones.
    void go(std::size_t keep = 0) {
        // never past the end of a borrowed link's text in one go: what it leads to is judged there
        const std::size_t held_back = std::max(keep, borrowed_.empty() ? 0 : borrowed_.back().rest);
        if (rest_.size() > held_back) at_once(held_back);
        while (rest_.size() > keep) {
            std::string part = std::move(rest_.front());
            rest_.pop_front();
            step(part);
            if (stopped_) return;
            settle();
        }
        settle();
    }

    bool stopped() const { return stopped_; }
    HeldFolder& at() { return at_; }
    std::deque<std::string>& rest() { return rest_; }

    // Follows the link `name` of the held folder by the rule; false when it is no link any more
    // (exchanged meanwhile), for the caller to look again.
    bool follow(const std::string& name, uid_t owner) {
        const bool borrowed = check_followable(at_, name, owner, use_);
        const bool proc = on_proc(at_.get());
        const std::optional<std::string> read = proc ? std::string() : text_of_link(at_, name);
        if (!read) return false;
        if (borrowed) borrowed_.push_back({owner, rest_.size(), at_.child(name), at_.shown});
        if (++hops_ > kMaxLinkHops) fail("resolve", path_, ELOOP);
        if (proc) return jump(name);
        const std::string& text = *read;
        const std::deque<std::string> parts = parts_of(text);
        rest_.insert(rest_.begin(), parts.begin(), parts.end());
        if (!text.empty() && text.front() == '/') at_ = start_of(text);
        return true;
    }

private:
    // Judges each borrowed link whose text the walk has gone through: the folder held is where it
    // leads.
    void settle() {
        while (!borrowed_.empty() && rest_.size() <= borrowed_.back().rest) {
            check_borrowed(borrowed_.back(), at_);
            borrowed_.pop_back();
        }
    }

    // Where the kernel has it, the parts in one openat2 that crosses no link at all: the rule has
    // nothing to decide on such a way. Any failure (a link on the way, a missing part, an old
    // kernel) leaves the walk to go part by part.
    void at_once(std::size_t keep) {
        if (into_proc(rest_.front())) return;  // looked at part by part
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
        int tries = 0;
        for (; tries < kSwapTries; ++tries) {
            const int fd = ::openat(at_.get(), part.c_str(), kFolderFlags);
            if (fd >= 0) {
                if (into_proc(part) && !rest_.empty() && !on_proc(fd)) {
                    ::close(fd);
                    refuse_without_proc(path_);
                }
                at_ = {std::make_shared<Fd>(fd), at_.child(part)};
                return;
            }
            error = errno;
            if (::fstatat(at_.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
            if (S_ISLNK(st.st_mode)) {
                if (follow(part, st.st_uid)) return;
                continue;
            }
            if (!S_ISDIR(st.st_mode) || (error != ENOTDIR && error != ELOOP)) break;
        }
        if (tries == kSwapTries) refuse_changing(at_.child(part), path_);
        if (error == ENOENT && missing_ == Missing::Make) {
            // a folder made where a borrowed link leads is made in a folder its owner may write
            for (const BorrowedLink& borrowed : borrowed_) check_borrowed(borrowed, at_);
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

    // The step from "/" into /proc, whose names lead to open files only where it is the kernel's.
    bool into_proc(const std::string& part) const { return part == "proc" && at_.shown == "/"; }

    // The walk ends at the folder it holds once a part is missing: that part and the rest are
    // left as written.
    void stop(const std::string& part) {
        rest_.push_front(part);
        stopped_ = true;
    }

    // A link of the kernel's /proc, which the kernel follows to the open file itself; one of this
    // process's descriptors only where it leads to that very descriptor's folder.
    bool jump(const std::string& name) {
        // A folder deeper than the kernel can name (ENAMETOOLONG) keeps its /proc name.
        std::vector<char> text(PATH_MAX);
        const ssize_t n = ::readlinkat(at_.get(), name.c_str(), text.data(), text.size());
        std::string shown =
            n > 0 && text.front() == '/' ? std::string(text.data(), static_cast<std::size_t>(n)) : at_.child(name);
        const int fd = ::openat(at_.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        HeldFolder next = opened(fd, std::move(shown), at_.child(name));
        if (!leads_to_descriptor(at_.shown, name, next.get())) fail("open", path_, ENOENT);
        at_ = std::move(next);
        return true;
    }

    std::string path_;
    Missing missing_;
    Use use_;
    std::vector<Landing>* made_;
    HeldFolder at_;
    std::deque<std::string> rest_;
    std::vector<BorrowedLink> borrowed_;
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
        if (!walk.follow(name, st.st_uid)) continue;          // no link any more: looked at again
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

std::string link_text(const HeldFolder& folder, const std::string& name) {
    std::optional<std::string> text = text_of_link(folder, name);
    if (!text) fail("readlink", folder.child(name), EINVAL);
    return std::move(*text);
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

HeldFolder open_folder_to_read(const std::string& path) {
    Walk walk(path, Missing::Fail, nullptr, Use::Read);
    walk.go();
    return std::move(walk.at());
}

Landing land(const std::string& path, bool follow_last, Use use) {
    Walk walk(path, Missing::Fail, nullptr, use);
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

std::optional<HeldFolder> open_child(const HeldFolder& folder, const std::string& name, Use use) {
    Walk walk(folder, name, Missing::Resolve, use);
    walk.go();
    if (walk.stopped()) return std::nullopt;
    return std::move(walk.at());
}

Reach reach(const std::string& path) {
    // It writes nothing, and a source is resolved as well as a target: the write's own walk
    // judges where another user's link may lead it.
    Walk walk(path, Missing::Resolve, nullptr, Use::Read);
    walk.go(1);
    auto left = [&walk] { return std::vector<std::string>(walk.rest().begin(), walk.rest().end()); };
    if (walk.stopped() || walk.rest().empty()) return {walk.at(), left()};
    std::string name = std::move(walk.rest().back());
    walk.rest().pop_back();
    for (;;) {
        struct stat st{};
        if (name == "." || name == ".." ||
            (::fstatat(walk.at().get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))) {
            walk.rest().push_back(name);
            walk.go();
            return {walk.at(), left()};
        }
        if (!S_ISLNK(st.st_mode)) return {walk.at(), {name}};
        if (!walk.follow(name, st.st_uid)) continue;
        if (walk.rest().empty()) return {walk.at(), {}};
        name = std::move(walk.rest().back());
        walk.rest().pop_back();
        walk.go();
        if (walk.stopped()) {
            walk.rest().push_back(name);
            return {walk.at(), left()};
        }
    }
}

Fd open_for_reading(const std::string& path) {
    const Landing at = land(path, true, Use::Read);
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
    // Only this user's own file lends its bits: another user's 0666 file left at the name would
    // open the new file to everyone.
    if (bits == Bits::Earlier && ::fstatat(folder, landing_.name.c_str(), &earlier, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(earlier.st_mode) && earlier.st_uid == ::geteuid() &&
        ::fchmod(file_.get(), earlier.st_mode & kPermissionBits) != 0) {
        fail("chmod", target_);
    }
    // A delayed write error (a full disk on a network file system) shows at the close.
    if (::close(file_.release()) != 0) fail("close", target_);
    if (::renameat(folder, hidden_.c_str(), folder, landing_.name.c_str()) != 0) fail("rename", target_);
    committed_ = true;
}

}  // namespace rq::core::tools
