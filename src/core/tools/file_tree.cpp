#include "core/tools/file_tree.h"
#include "core/common/hidden_name.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

namespace rq::core::tools {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

[[noreturn]] void fail_rename(const std::string& from, const std::string& to) {
    throw fs::filesystem_error("rename", from, to, std::error_code(errno, std::generic_category()));
}

// The system's own limit on the links followed in one path.
constexpr int kMaxLinkHops = 40;

// A folder where others may plant links: sticky, and writable by others than its owner.
bool others_plant_links(const struct stat& folder) {
    return (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// The system's protected-links rule: in a folder where others may plant links, a link is followed
// only by its owner, or where its owner owns the folder; another user's link there is a trap.
void check_followable(const fs::path& folder, const fs::path& link, const struct stat& named) {
    if (named.st_uid == ::geteuid()) return;
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0) fail("stat", folder);
    if (!others_plant_links(st) || named.st_uid == st.st_uid) return;
    const std::string owner = user_label(named.st_uid);
    throw RefusedEntry(EACCES,
                       "'" + link.string() + "' is a link owned by " + owner + " in '" + folder.string() +
                           "', a sticky folder that others may write: no write follows another user's link "
                           "there; remove it, or ask " +
                           owner + " to",
                       link);
}

// `path` made absolute with every link followed, the last part's too, whether or not what a
// link names exists: a link to a file not made yet decides where a write lands as much as a
// link to one that exists. The parts after the first missing one are taken as written.
fs::path resolved(const std::string& path) {
    const fs::path absolute = fs::absolute(fs::path(path));
    const fs::path parts = absolute.relative_path();
    std::deque<fs::path> rest(parts.begin(), parts.end());
    fs::path out = absolute.root_path();
    int hops = 0;
    bool missing = false;
    while (!rest.empty()) {
        const fs::path part = std::move(rest.front());
        rest.pop_front();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            out = out.parent_path();
            continue;
        }
        fs::path next = out / part;
        struct stat st{};
        if (!missing && ::lstat(next.c_str(), &st) != 0) {
            if (errno != ENOENT && errno != ENOTDIR) fail("lstat", next);
            missing = true;
        }
        if (!missing && S_ISLNK(st.st_mode)) {
            check_followable(out, next, st);
            if (++hops > kMaxLinkHops) {
                errno = ELOOP;
                fail("resolve", absolute);
            }
            const fs::path text = fs::read_symlink(next), text_parts = text.relative_path();
            rest.insert(rest.begin(), text_parts.begin(), text_parts.end());
            if (text.is_absolute()) out = text.root_path();
            continue;
        }
        out = std::move(next);
    }
    return out;
}

// What an entry is to a copy, by its status alone. Only files, folders and links are
// copied; anything else (a pipe, a device, a socket) could block a reader or never end.
enum class Kind { Folder, File, Link, Special };

Kind kind_of(fs::file_type type) {
    switch (type) {
        case fs::file_type::regular: return Kind::File;
        case fs::file_type::directory: return Kind::Folder;
        case fs::file_type::symlink: return Kind::Link;
        default: return Kind::Special;
    }
}

// What an entry that is no regular file is, for a refusal.
const char* described(fs::file_type type) {
    switch (type) {
        case fs::file_type::directory: return "a folder";
        case fs::file_type::fifo: return "a pipe";
        case fs::file_type::character:
        case fs::file_type::block: return "a device";
        case fs::file_type::socket: return "a socket";
        default: return "not a regular file";
    }
}

struct Step {
    Kind kind;
    fs::path from, to;
};

// Every entry below `from`, a folder before its contents; links are not followed. A killed
// write's hidden leftover is no entry of the folder.
void plan(const fs::path& from, const fs::path& to, std::vector<Step>& steps, TreeCopy& out) {
    for (const fs::directory_entry& entry : fs::directory_iterator(from)) {
        if (common::is_hidden_partial(entry.path().filename().native())) continue;
        const fs::path dst = to / entry.path().filename();
        const Kind kind = kind_of(entry.symlink_status().type());
        if (kind == Kind::Special) {
            out.skipped.push_back(entry.path().string());
            continue;
        }
        steps.push_back({kind, entry.path(), dst});
        if (kind == Kind::Folder) plan(entry.path(), dst, steps, out);
    }
}

[[noreturn]] void fail_copy(const fs::path& from, const fs::path& to) {
    throw fs::filesystem_error("copy", from, to, std::error_code(errno, std::generic_category()));
}

// Closes a descriptor whatever happens.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

constexpr std::size_t kCopyChunk = std::size_t{1} << 16;
// Room for one user's entry of the password database; a longer one is named by its uid.
constexpr std::size_t kPasswordBuffer = 4096;
constexpr mode_t kPermissionBits = S_IRWXU | S_IRWXG | S_IRWXO;
// The permission bits with set-user, set-group and sticky, as a copy keeps them.
constexpr mode_t kModeBits = kPermissionBits | S_ISUID | S_ISGID | S_ISVTX;

// The longest file name `folder` takes; the common limit where the folder cannot tell (it is
// missing: the writer's own open then names it).
std::size_t name_max(const fs::path& folder) {
    const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : common::kDefaultNameMax;
}

// Writes all of `size` bytes; false with errno set on a failed write.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The bytes of the regular file `from` written whole onto `to` (WholeFile), with `from`'s
// permission bits and, when `keep_times`, its access and modification times; the times are set
// before the rename, which leaves them. Every failure carries the system's own error and both
// paths, as the host's file copy reports it: a full disk is ENOSPC from writing the target,
// never a generic I/O error on the source.
void copy_bytes(const fs::path& from, const fs::path& to, bool keep_times) {
    Descriptor in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) fail_copy(from, to);
    struct stat source{};
    if (::fstat(in.fd, &source) != 0) fail_copy(from, to);
    // A pipe or device in the target's place is refused unopened, and the source's own file (a
    // hard link to it) before anything is written.
    check_regular_file(to.string());
    WholeFile whole(to.string());
    struct stat there{};
    if (::stat(whole.target().c_str(), &there) == 0 && there.st_dev == source.st_dev && there.st_ino == source.st_ino) {
        throw SameFile(from, to);
    }
    Descriptor out{::open(whole.partial().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          source.st_mode & kPermissionBits)};
    if (out.fd < 0) fail_copy(from, to);
    std::array<char, kCopyChunk> buffer;
    for (;;) {
        const ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail_copy(from, to);
        if (n == 0) break;
        if (!write_all(out.fd, buffer.data(), static_cast<std::size_t>(n))) fail_copy(from, to);
    }
    // The source's status read again, so that the copy carries its times as the read left them.
    if (::fstat(in.fd, &source) != 0) fail_copy(from, to);
    if (::fchmod(out.fd, source.st_mode & kModeBits) != 0) fail_copy(from, to);
    const timespec times[2] = {source.st_atim, source.st_mtim};
    if (keep_times && ::futimens(out.fd, times) != 0) fail_copy(from, to);
    const int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) fail_copy(from, to);
    whole.commit(WholeFile::Bits::AsWritten);
}

// Permission bits (not for links, which have none of their own here) and access and
// modification times, as the host's copy of a tree keeps them.
void copy_stat(const fs::path& from, const fs::path& to, bool link) {
    struct stat st{};
    if ((link ? ::lstat(from.c_str(), &st) : ::stat(from.c_str(), &st)) != 0) fail("stat", from);
    if (!link) fs::permissions(to, static_cast<fs::perms>(st.st_mode) & fs::perms::mask);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(AT_FDCWD, to.c_str(), times, link ? AT_SYMLINK_NOFOLLOW : 0) != 0) fail("utimensat", to);
}

// A link replaces a file or link of its name; a real folder of its name is kept and is an
// error, as the host's copy makes it.
void copy_link(const fs::path& from, const fs::path& to) {
    const fs::path text = fs::read_symlink(from);
    const fs::file_status there = fs::symlink_status(to);
    if (fs::is_directory(there)) {
        throw fs::filesystem_error("a folder is in the place of a link", to,
                                   std::make_error_code(std::errc::file_exists));
    }
    if (fs::exists(there)) fs::remove(to);
    fs::create_symlink(text, to);
    copy_stat(from, to, true);
}

}  // namespace

SameFile::SameFile(const fs::path& from, const fs::path& to)
    : fs::filesystem_error(kText, from, to, std::make_error_code(std::errc::file_exists)) {}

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

fs::path write_path(const std::string& path) { return resolved(path); }

void refuse_if_held(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid == ::geteuid()) return;
    const std::string owner = user_label(st.st_uid);
    throw RefusedEntry(EPERM,
                       "'" + path + "' belongs to " + owner +
                           ", and this user may not remove it from its folder (a sticky folder lets only an "
                           "entry's owner remove it); ask " +
                           owner + " to remove it",
                       path);
}

bool lies_within(const std::string& path, const std::string& root) {
    std::string p = resolved(path).string(), r = resolved(root).string();
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (r == "/") return true;
    return p == r || p.starts_with(r + "/");
}

void check_within(const std::string& path, const std::string& root) {
    if (!lies_within(path, root)) {
        throw OutsideFolder("'" + path + "' leads outside '" + root + "' (through a symbolic link or '..')");
    }
}

void check_regular_file(const std::string& path) {
    std::error_code ec;
    const fs::file_type type = fs::status(fs::path(path), ec).type();
    if (ec || kind_of(type) == Kind::File) return;
    throw NotRegularFile("'" + path + "' is " + described(type) + ", not a regular file");
}

int folder_write_error(const std::string& folder) {
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    // A new file needs the rights to write into the folder and to pass through it.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) return errno;
    return 0;
}

TreeCopy copy_tree(const std::string& source, const std::string& target) {
    TreeCopy out;
    std::vector<Step> steps;
    plan(fs::path(source), fs::path(target), steps, out);
    for (const Step& step : steps) {
        // A link is re-created, not written through; its folder is checked as a step of its own.
        if (step.kind != Kind::Link) check_within(step.to.string(), target);
    }
    fs::create_directories(resolved(target));
    for (const Step& step : steps) {
        if (step.kind == Kind::Folder) fs::create_directory(step.to);
    }
    for (const Step& step : steps) {
        if (step.kind == Kind::File) copy_bytes(step.from, step.to, true);
        else if (step.kind == Kind::Link) copy_link(step.from, step.to);
    }
    // Folders last and innermost first, so that writing their contents leaves their times.
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        if (it->kind == Kind::Folder) copy_stat(it->from, it->to, false);
    }
    copy_stat(fs::path(source), fs::path(target), false);
    return out;
}

void copy_file(const std::string& source, const std::string& target) {
    const fs::path from(source);
    fs::path to(target);
    std::error_code ec;
    if (fs::is_directory(to, ec)) to /= from.filename();
    copy_bytes(from, to, false);
}

namespace {

constexpr mode_t kPrivateFolderBits = S_IRWXU;
// A new empty file's bits before the umask, as the host's open gives them.
constexpr mode_t kFileBits = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;

// The entries of a folder, read whole before any is visited: a walk of a deep tree then holds
// one descriptor at a time, so that removing a staging folder still works once a failure for
// want of descriptors (EMFILE) has brought the archive down.
std::vector<fs::path> children_of(const fs::path& folder) {
    std::vector<fs::path> children;
    for (const fs::directory_entry& child : fs::directory_iterator(folder)) children.push_back(child.path());
    return children;
}

[[noreturn]] void refuse(std::errc code, const char* what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::make_error_code(code));
}

// Plans the moves of one staged tree: every destination is checked before any step is taken.
class MovePlanner {
public:
    MovePlanner(const StagedTree& tree, const std::string& root) : tree_(tree), root_(root) {
        struct stat st{};
        if (::lstat(tree.staged.c_str(), &st) != 0) fail("lstat", tree.staged);
        device_ = st.st_dev;
    }

    std::vector<TreeMove> plan() {
        entry(fs::path(tree_.staged), fs::path(tree_.target), fs::path());
        moves_.insert(moves_.end(), statuses_.begin(), statuses_.end());
        return std::move(moves_);
    }

private:
    // One staged entry going to the name `named`, `rel` below the tree's top.
    void entry(const fs::path& staged, const fs::path& named, const fs::path& rel) {
        const Kind kind = kind_of(fs::symlink_status(staged).type());
        if (kind == Kind::Link) return link(staged, named);
        const fs::path to = resolved(named.string());
        check_within(to.string(), root_);
        struct stat there{};
        const bool exists = ::lstat(to.c_str(), &there) == 0;
        if (!exists && errno != ENOENT) fail("lstat", to);
        if (kind == Kind::Folder && exists) {
            if (!S_ISDIR(there.st_mode)) refuse(std::errc::file_exists, "a file is in the place of a folder", to);
            return folder(staged, to, rel);
        }
        if (exists && S_ISDIR(there.st_mode))
            refuse(std::errc::is_a_directory, "a folder is in the place of a file", to);
        if (exists) {
            check_regular_file(to.string());
            check_origin(named, rel, there);
        }
        check_folder(to.parent_path());
        moves_.push_back({TreeMove::Op::Rename, staged.string(), to.string(), exists});
        if (kind == Kind::Folder && tree_.folder_status) new_folder_status(staged, to, rel);
    }

    // A folder the target already has keeps its own bits, owner and times; only its contents
    // are merged.
    void folder(const fs::path& staged, const fs::path& to, const fs::path& rel) {
        check_folder(to);
        for (const fs::directory_entry& child : fs::directory_iterator(staged)) {
            const fs::path name = child.path().filename();
            if (common::is_hidden_partial(name.native())) continue;
            entry(child.path(), to / name, rel / name);
        }
    }

    // A folder the move adds takes its origin's bits and times once its contents are in, its
    // inner folders first, as a copy gives them; the staged folders were opened up to be moved.
    void new_folder_status(const fs::path& staged, const fs::path& to, const fs::path& rel) {
        for (const fs::directory_entry& child : fs::directory_iterator(staged)) {
            const fs::path name = child.path().filename();
            if (common::is_hidden_partial(name.native()) || !child.is_directory() || child.is_symlink()) continue;
            new_folder_status(child.path(), to / name, rel / name);
        }
        const fs::path origin = rel.empty() ? fs::path(tree_.origin) : fs::path(tree_.origin) / rel;
        statuses_.push_back({TreeMove::Op::FolderStatus, origin.string(), to.string()});
    }

    // A link replaces a file or link of its name, as a copy re-creates it.
    void link(const fs::path& staged, const fs::path& named) {
        const fs::path folder_to = resolved(named.parent_path().string());
        check_within(folder_to.string(), root_);
        const fs::path to = folder_to / named.filename();
        const fs::file_status there = fs::symlink_status(to);
        if (fs::is_directory(there)) refuse(std::errc::file_exists, "a folder is in the place of a link", to);
        check_folder(folder_to);
        moves_.push_back({TreeMove::Op::Rename, staged.string(), to.string(), fs::exists(there)});
    }

    // A file of the target that is the origin's own (a hard link to it, or reached through a
    // link to the origin's folder) is refused as a copy onto it is.
    void check_origin(const fs::path& named, const fs::path& rel, const struct stat& there) {
        if (tree_.origin.empty()) return;
        const fs::path from = rel.empty() ? fs::path(tree_.origin) : fs::path(tree_.origin) / rel;
        struct stat source{};
        if (::stat(from.c_str(), &source) == 0 && source.st_dev == there.st_dev && source.st_ino == there.st_ino) {
            throw SameFile(from, named);
        }
    }

    // A destination folder takes a rename only when it can be written into and lies on the
    // staged tree's file system.
    void check_folder(const fs::path& folder) {
        if (!checked_.insert(folder.native()).second) return;  // once per folder, not per file
        if (const int error = folder_write_error(folder.string()); error != 0) {
            errno = error;
            fail("move", folder);
        }
        struct stat st{};
        if (::stat(folder.c_str(), &st) != 0) fail("stat", folder);
        if (st.st_dev != device_) refuse(std::errc::cross_device_link, "move", folder);
    }

    const StagedTree& tree_;
    std::string root_;
    dev_t device_ = 0;
    std::vector<TreeMove> moves_, statuses_;
    std::set<std::string> checked_;
};

}  // namespace

std::vector<TreeMove> plan_tree_move(const StagedTree& tree, const std::string& root) {
    return MovePlanner(tree, root).plan();
}

std::string TreeMover::move_aside(const std::string& path) {
    const std::string aside = aside_ + "/" + std::to_string(taken_.size());
    // The error names the target's file: the aside folder is the mover's own business.
    if (::rename(path.c_str(), aside.c_str()) != 0) fail("rename", path);
    return aside;
}

void TreeMover::apply(const TreeMove& move) {
    if (move.op == TreeMove::Op::FolderStatus) return copy_stat(fs::path(move.from), fs::path(move.to), false);
    if (move.replaces) {
        taken_.push_back({move.to, move_aside(move.to)});
    }
    if (::rename(move.from.c_str(), move.to.c_str()) != 0) fail_rename(move.from, move.to);
    if (!move.replaces) taken_.push_back({move.to, {}});
}

void TreeMover::retire(const std::string& path) { taken_.push_back({path, move_aside(path)}); }

bool TreeMover::undo() noexcept {
    bool whole = true;
    for (auto it = taken_.rbegin(); it != taken_.rend(); ++it) {
        try {
            if (!it->aside.empty()) {
                // Onto the new entry, if any, in one step.
                if (::rename(it->aside.c_str(), it->to.c_str()) != 0) whole = false;
            } else {
                remove_tree(it->to);
            }
        } catch (...) {
            whole = false;
        }
    }
    taken_.clear();
    return whole;
}

void open_up_tree(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) fail("lstat", path);
    if (!S_ISDIR(st.st_mode)) return;
    if ((st.st_mode & S_IRWXU) != S_IRWXU && ::chmod(path.c_str(), (st.st_mode & kModeBits) | S_IRWXU) != 0) {
        fail("chmod", path);
    }
    for (const fs::path& child : children_of(path)) open_up_tree(child.string());
}

std::vector<std::string> files_below(const std::string& folder) {
    std::vector<std::string> files;
    std::vector<fs::path> rest = {fs::path()};
    while (!rest.empty()) {
        const fs::path rel = std::move(rest.back());
        rest.pop_back();
        for (const fs::path& child : children_of(rel.empty() ? fs::path(folder) : fs::path(folder) / rel)) {
            const fs::path name = rel / child.filename();
            if (common::is_hidden_partial(child.filename().native())) continue;
            struct stat st{};
            if (::lstat(child.c_str(), &st) != 0) fail("lstat", child);
            if (S_ISDIR(st.st_mode)) {
                rest.push_back(name);
            } else {
                files.push_back(name.string());
            }
        }
    }
    return files;
}

namespace {

// `bytes` written into a new file at `file`, a failure named `named`.
void write_into_new(const std::string& file, std::string_view bytes, const std::string& named) {
    Descriptor out{::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileBits)};
    if (out.fd < 0) fail("open", named);
    if (!write_all(out.fd, bytes.data(), bytes.size())) fail("write", named);
    const int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) fail("close", named);
}

}  // namespace

void write_new_file(const std::string& path, std::string_view bytes) { write_into_new(path, bytes, path); }

void write_whole_file(const std::string& path, std::string_view bytes, WholeFile::Bits bits, WholeFile::Last last) {
    WholeFile whole(path, last);
    write_into_new(whole.partial(), bytes, path);
    whole.commit(bits);
}

void make_private_folder(const std::string& path) {
    try {
        remove_tree(path);
    } catch (const fs::filesystem_error&) {
        refuse_if_held(path);
        throw;
    }
    if (::mkdir(path.c_str(), kPrivateFolderBits) != 0) fail("mkdir", path);
}

void copy_permission_bits(const std::string& source, const std::string& file) {
    struct stat st{};
    if (::stat(source.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        fail("stat", source);
    }
    if (::chmod(file.c_str(), st.st_mode & kPermissionBits) != 0) fail("chmod", file);
}

void remove_tree(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        fail("lstat", path);
    }
    if (S_ISDIR(st.st_mode)) {
        // A read-only folder of this user's own is opened up, as its owner may; another user's
        // stays as it is, and its removal fails with the system's error.
        if ((st.st_mode & S_IRWXU) != S_IRWXU && st.st_uid == ::geteuid()) {
            ::chmod(path.c_str(), (st.st_mode & kModeBits) | S_IRWXU);
        }
        // An empty folder goes without being opened: a descriptor may be wanting.
        if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return;
        for (const fs::path& child : children_of(path)) remove_tree(child.string());
        if (::rmdir(path.c_str()) != 0 && errno != ENOENT) fail("rmdir", path);
    } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        fail("unlink", path);
    }
}

namespace {

// The file a write to `path` lands on: where its links lead, its own name's too unless that
// name is to be replaced itself.
fs::path landing(const std::string& path, WholeFile::Last last) {
    if (last == WholeFile::Last::Followed) return resolved(path);
    const fs::path named(path);
    return resolved(named.has_parent_path() ? named.parent_path().string() : ".") / named.filename();
}

// True when nothing is left at `partial` for a new hidden file: removed, or never there (a
// missing folder is left to the writer, whose own open then names it). False where the entry
// cannot go (another user's in a sticky folder, a folder); any other failure throws.
bool cleared(const std::string& partial) {
    if (::unlink(partial.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return true;
    if (errno == EPERM || errno == EISDIR) return false;
    fail("unlink", partial);
}

}  // namespace

WholeFile::WholeFile(const std::string& path, Last last) : last_(last) {
    const fs::path target = landing(path, last);
    target_ = target.string();
    partial_ = (target.parent_path() / common::hidden_name(target.filename().native(), name_max(target.parent_path())))
                   .string();
    if (cleared(partial_)) return;
    // Another user's leftover in a sticky folder, or a folder: nothing reads it, so the write goes
    // on beside it under a hidden name of this user's own, which its next write removes in turn.
    const std::string own = target.filename().native() + "~" + std::to_string(::geteuid());
    partial_ = (target.parent_path() / common::hidden_name(own, name_max(target.parent_path()))).string();
    if (cleared(partial_)) return;
    refuse_if_held(partial_);
    errno = EISDIR;
    fail("unlink", partial_);
}

WholeFile::~WholeFile() {
    if (!committed_) ::unlink(partial_.c_str());  // nothing to do when the writer made none
}

void WholeFile::commit(Bits bits) {
    struct stat earlier{};
    const int status = last_ == Last::Followed ? ::stat(target_.c_str(), &earlier) : ::lstat(target_.c_str(), &earlier);
    if (bits == Bits::Earlier && status == 0 && S_ISREG(earlier.st_mode) &&
        ::chmod(partial_.c_str(), earlier.st_mode & kPermissionBits) != 0) {
        fail("chmod", partial_);
    }
    if (::rename(partial_.c_str(), target_.c_str()) != 0) fail_rename(partial_, target_);
    committed_ = true;
}

}  // namespace rq::core::tools
