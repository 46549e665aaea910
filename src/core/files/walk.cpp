#include "core/files/walk.h"
#include "core/files/held_folder.h"
#include "core/files/link_rule.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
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

// The system's own limit on the links followed in one path.
constexpr int kMaxLinkHops = 40;
// The file system of /proc, whose descriptor links lead to open files themselves.
constexpr long kProcMagic = 0x9fa0;
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kSwapTries = 100;

std::string joined(const std::string& folder, const std::string& name) {
    if (name == "." && !folder.empty()) return folder;  // a tree merged into its folder is named as it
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

// The folder a walk of `path` starts from; a failure to open it names `walked`, the path the
// caller gave.
HeldFolder start_of(const std::string& path, const std::string& walked) {
    if (!path.empty() && path.front() == '/') return opened(::open("/", kFolderFlags), "/", walked);
    return opened(::open(".", kFolderFlags), fs::current_path().string(), walked);
}

// The folders standing in for their paths in this thread (WalksFrom), the latest last.
thread_local std::vector<HeldFolder> walks_from;

}  // namespace

bool on_proc(int fd) {
    struct statfs st{};
    return ::fstatfs(fd, &st) == 0 && st.f_type == kProcMagic;
}

namespace {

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

// One look at the entry `name` of `folder`: its own status and, for a link, its text, both read
// from one open of the link, so that no exchange between two looks pairs one link's owner with
// another's text. None when nothing can be looked at there.
struct Looked {
    struct stat st{};
    std::string text;
    bool is_link() const { return S_ISLNK(st.st_mode); }
};

std::optional<Looked> look_at(const HeldFolder& folder, const std::string& name) {
    Looked looked;
    // Most entries are no link: their status alone says so.
    if (::fstatat(folder.get(), name.c_str(), &looked.st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (!looked.is_link()) return looked;
    const Fd link(::openat(folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!link || ::fstat(link.get(), &looked.st) != 0) return std::nullopt;
    if (!looked.is_link()) return looked;
    std::vector<char> buffer(PATH_MAX);
    const ssize_t n = ::readlinkat(link.get(), "", buffer.data(), buffer.size());
    if (n < 0) fail("readlink", folder.child(name));
    looked.text.assign(buffer.data(), static_cast<std::size_t>(n));
    return looked;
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

// One walk: a held folder and the parts still to go, and the link rule that judges its links.
class Walk {
public:
    Walk(const std::string& path, Missing missing, std::vector<MadeEntry>* made = nullptr, Use use = Use::Write)
        : path_(path), missing_(missing), made_(made), rule_(use), rest_(parts_of(path)) {
        for (auto held = walks_from.rbegin(); held != walks_from.rend(); ++held) {
            const std::deque<std::string> top = parts_of(held->shown);
            if (path.starts_with("/") && rest_.size() >= top.size() &&
                std::equal(top.begin(), top.end(), rest_.begin())) {
                rest_.erase(rest_.begin(), rest_.begin() + static_cast<std::ptrdiff_t>(top.size()));
                at_ = *held;
                return;
            }
        }
        at_ = start_of(path, path);
    }
    // A walk from a held folder, of `name` alone.
    Walk(const HeldFolder& at, const std::string& name, Missing missing, Use use = Use::Write)
        : path_(at.child(name)), missing_(missing), made_(nullptr), rule_(use), at_(at) {
        rest_ = {name};
    }

    // Goes through every part but the last `keep` ones.
    void go(std::size_t keep = 0) {
        keep_ = keep;
        // The way of a judged link's text is held folder by folder, for its judges to search.
        if (!rule_.judging() && rest_.size() > keep) at_once(keep);
        while (rest_.size() > keep) {
            std::string part = std::move(rest_.front());
            rest_.pop_front();
            step(part);
            if (stopped_) return;
            rule_.hold(at_, rest_.size());
        }
        rule_.hold(at_, rest_.size());
    }

    bool stopped() const { return stopped_; }
    HeldFolder& at() { return at_; }
    std::deque<std::string>& rest() { return rest_; }
    LinkRule& rule() { return rule_; }

    // Follows the link `name` of the held folder, as one look saw it, by the rule.
    void follow(const std::string& name, const Looked& link) {
        rule_.meet(at_, name, link.st, rest_.size());
        if (++hops_ > kMaxLinkHops) fail("resolve", path_, ELOOP);
        if (on_proc(at_.get())) return jump(name);
        const std::deque<std::string> parts = parts_of(link.text);
        rest_.insert(rest_.begin(), parts.begin(), parts.end());
        if (!link.text.empty() && link.text.front() == '/') {
            at_ = start_of(link.text, path_);
            rule_.hold(at_, rest_.size());
        }
    }

private:
    // Where the kernel has it, the parts in one openat2 that crosses no link at all: the rule has
    // nothing to decide on such a way. Any failure (a link on the way, a missing part, an old
    // kernel) leaves the walk to go part by part.
    void at_once(std::size_t keep) {
        if (into_proc(rest_.front())) return;  // looked at part by part
        // A ".." after another user's link is judged (climb): part by part.
        if (rule_.steered() && std::find(rest_.begin(), rest_.end() - static_cast<std::ptrdiff_t>(keep), "..") !=
                                   rest_.end() - static_cast<std::ptrdiff_t>(keep)) {
            return;
        }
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

    // One part: a folder entered, a link followed, or what a missing part calls for. A folder
    // another user swaps with a link meanwhile is looked at again, until it holds still as one or
    // the other.
    void step(const std::string& part) {
        if (part == ".") return;
        if (part == "..") return climb();
        for (int tries = 0; tries < kSwapTries; ++tries) {
            const int fd = ::openat(at_.get(), part.c_str(), kFolderFlags);
            if (fd >= 0) return enter_opened(part, fd);
            const int error = errno;
            const std::optional<Looked> looked = look_at(at_, part);
            if (looked && looked->is_link()) return follow(part, *looked);
            if (!looked || !S_ISDIR(looked->st.st_mode) || (error != ENOTDIR && error != ELOOP)) {
                return missing_part(part, error);
            }
        }
        refuse_changing(at_.child(part), path_);
    }

    // A ".." climbs from the folder held; after another user's link, only where they could.
    void climb() {
        rule_.climb(at_, keep_);
        at_ = opened(::openat(at_.get(), "..", kFolderFlags), parent_of(at_.shown), at_.shown);
    }

    // The folder `part`, opened as `fd`, held; a step into a /proc that is not the kernel's is
    // refused.
    void enter_opened(const std::string& part, int fd) {
        if (into_proc(part) && !rest_.empty() && !on_proc(fd)) {
            ::close(fd);
            refuse_without_proc(path_);
        }
        at_ = {std::make_shared<Fd>(fd), at_.child(part)};
    }

    // A part that could not be entered (the system's `error`): made, the end of a resolution, or
    // the failure.
    void missing_part(const std::string& part, int error) {
        if (error == ENOENT && missing_ == Missing::Make) return make(part);
        // A file where a folder was named ends a resolution as a missing part does.
        if ((error == ENOENT || error == ENOTDIR) && missing_ == Missing::Resolve) return stop(part);
        fail("open", path_, error);
    }

    // Makes the folder `part`, then enters it as any folder is entered: a link planted meanwhile
    // meets the rule.
    void make(const std::string& part) {
        rule_.make_in(at_);  // where a judged link leads, its judges make the folder
        if (::mkdirat(at_.get(), part.c_str(), kFolderBits) == 0) {
            rule_.made(at_, part);
            record_made(part);
        } else if (errno != EEXIST) {
            fail("mkdir", path_);
        }
        rest_.push_front(part);
    }

    // Adds the folder `part` just made to `made_`, with its status: an entry put at its name
    // before the look is left out, and so never removed in its place.
    void record_made(const std::string& part) {
        struct stat st{};
        if (made_ == nullptr || ::fstatat(at_.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
        if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) made_->push_back({{at_, part}, st});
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
    void jump(const std::string& name) {
        // A folder deeper than the kernel can name (ENAMETOOLONG) keeps its /proc name.
        std::vector<char> text(PATH_MAX);
        const ssize_t n = ::readlinkat(at_.get(), name.c_str(), text.data(), text.size());
        std::string shown =
            n > 0 && text.front() == '/' ? std::string(text.data(), static_cast<std::size_t>(n)) : at_.child(name);
        const int fd = ::openat(at_.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        HeldFolder next = opened(fd, std::move(shown), at_.child(name));
        if (!leads_to_descriptor(at_.shown, name, next.get())) fail("open", path_, ENOENT);
        at_ = std::move(next);
    }

    std::string path_;
    Missing missing_;
    std::vector<MadeEntry>* made_;
    LinkRule rule_;
    HeldFolder at_;
    std::deque<std::string> rest_;
    int hops_ = 0;
    std::size_t keep_ = 0;  // the parts the walk leaves to its caller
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
        std::optional<Looked> looked;
        if (follow_last) looked = look_at(walk.at(), name);
        if (!looked || !looked->is_link()) return {walk.at(), std::move(name)};
        walk.follow(name, *looked);
        if (walk.rest().empty()) fail("open", path, EISDIR);  // a link to "/"
        name = std::move(walk.rest().back());
        walk.rest().pop_back();
        walk.go();
    }
}

// The landing of the walk's path: its folder reached, the links at its last part followed when
// `follow_last`.
Landing landing_of(Walk& walk, const std::string& path, bool follow_last) {
    walk.go(1);
    std::string name;
    if (!walk.rest().empty()) {
        name = std::move(walk.rest().back());
        walk.rest().pop_back();
    }
    return landed(walk, std::move(name), path, follow_last);
}

}  // namespace

std::string link_text(const HeldFolder& folder, const std::string& name, struct stat* st) {
    std::optional<Looked> looked = look_at(folder, name);
    if (!looked) fail("readlink", folder.child(name));
    if (!looked->is_link()) fail("readlink", folder.child(name), EINVAL);
    if (st != nullptr) *st = looked->st;
    return std::move(looked->text);
}

std::string HeldFolder::child(const std::string& name) const { return joined(shown, name); }

WalksFrom::WalksFrom(HeldFolder folder) { walks_from.push_back(std::move(folder)); }

WalksFrom::~WalksFrom() { walks_from.pop_back(); }

HeldFolder open_folder(const std::string& path, Missing missing, std::vector<MadeEntry>* made) {
    Walk walk(path, missing, made);
    walk.go();
    return std::move(walk.at());
}

HeldFolder open_folder_to_read(const std::string& path) {
    Walk walk(path, Missing::Fail, nullptr, Use::Read);
    walk.go();
    walk.rule().check_read(walk.at().get(), walk.at().shown);
    return std::move(walk.at());
}

Landing land(const std::string& path, bool follow_last, Use use) {
    Walk walk(path, Missing::Fail, nullptr, use);
    return landing_of(walk, path, follow_last);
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
        const std::optional<Looked> looked = name == "." || name == ".." ? std::nullopt : look_at(walk.at(), name);
        if (name == "." || name == ".." || (looked && S_ISDIR(looked->st.st_mode))) {
            walk.rest().push_back(name);
            walk.go();
            return {walk.at(), left()};
        }
        if (!looked || !looked->is_link()) return {walk.at(), {name}};
        walk.follow(name, *looked);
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
    Walk walk(path, Missing::Fail, nullptr, Use::Read);
    const Landing at = landing_of(walk, path, true);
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
    walk.rule().check_read(file.get(), at.shown());
    return file;
}

HeldFolder enter(const HeldFolder& folder, const std::string& name) {
    return opened(::openat(folder.get(), name.c_str(), kFolderFlags), folder.child(name), folder.child(name));
}

}  // namespace rq::core::files
