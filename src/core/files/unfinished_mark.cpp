#include "core/files/unfinished_mark.h"
#include "core/files/file_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

namespace rq::core::files {

namespace fs = std::filesystem;

namespace {

// The first line of a mark that lists its files; each file follows, ended by a NUL byte, the one
// byte no file name holds.
constexpr std::string_view kMarkHeader = "ravelquist archive unfinished 1\n";
constexpr const char* kResultsFolder = "results";
constexpr const char* kScriptsFolder = "scripts";
constexpr std::size_t kReadChunk = std::size_t{1} << 16;
// The most of a listed name a message shows.
constexpr std::size_t kShownNameBytes = 120;

[[noreturn]] void fail(const char* what, const std::string& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// The first line of a folder copy's mark, which may list any plain path below its target.
constexpr std::string_view kCopyMarkHeader = "ravelquist copy unfinished 1\n";

// A plain path: no empty, "." or ".." part, so that a lookup of it stays inside the target.
bool plain_path(std::string_view name) {
    for (;;) {
        const std::size_t end = name.find('/');
        const std::string_view part = name.substr(0, end);
        if (part.empty() || part == "." || part == "..") return false;
        if (end == std::string_view::npos) return true;
        name.remove_prefix(end + 1);
    }
}

// A plain path below one of the folders an archive moves, never such a folder itself.
bool plain_moved_path(std::string_view name) {
    const auto below = [&](const char* folder) { return name.starts_with(std::string(folder) + "/"); };
    if (!below(kResultsFolder) && !below(kScriptsFolder)) return false;
    return plain_path(name.substr(name.find('/') + 1));
}

// A listed name as a message shows it: bytes that are no printable ASCII escaped, a long one cut.
std::string shown_name(std::string_view name) {
    std::string shown;
    for (const unsigned char c : name.substr(0, kShownNameBytes)) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            shown += static_cast<char>(c);
        } else {
            std::array<char, 5> escaped{};
            std::snprintf(escaped.data(), escaped.size(), "\\x%02x", c);
            shown += escaped.data();
        }
    }
    return name.size() > kShownNameBytes ? shown + "..." : shown;
}

// Reads the mark's list from `bytes`: an empty file is an earlier layout's mark, which lists
// nothing; anything but a header and plain paths is no mark.
void parse(UnfinishedMark& mark, std::string_view bytes) {
    if (bytes.empty()) return;
    if (bytes.starts_with(kCopyMarkHeader)) mark.writer = MarkWriter::Copy;
    const bool copy = mark.writer == MarkWriter::Copy;
    const std::string_view header = copy ? kCopyMarkHeader : kMarkHeader;
    if (!bytes.starts_with(header)) {
        mark.form = MarkForm::Foreign;
        mark.foreign = "it does not begin as a mark does";
        return;
    }
    const auto listable = copy ? plain_path : plain_moved_path;
    std::string_view rest = bytes.substr(header.size());
    while (!rest.empty()) {
        const std::size_t end = rest.find('\0');
        if (end == std::string_view::npos) break;  // a torn last entry: the mark is written whole
        const std::string_view name = rest.substr(0, end);
        if (end > 0 && !listable(name)) {
            mark.form = MarkForm::Foreign;
            mark.foreign = "it lists '" + shown_name(name) + "', which is no plain path " +
                           (copy ? "in the folder" : "below 'results' or 'scripts'");
            mark.files.clear();
            return;
        }
        if (end > 0) mark.files.emplace_back(name);
        rest.remove_prefix(end + 1);
    }
    mark.listed = true;
    std::sort(mark.files.begin(), mark.files.end());
    mark.files.erase(std::unique(mark.files.begin(), mark.files.end()), mark.files.end());
}

// The bytes of the regular file `name` of `folder`, none where it cannot be read whole within
// kMaxMarkBytes: opened without following a link or waiting on a pipe swapped in meanwhile. The
// file opened is what `mark` then describes.
std::optional<std::string> mark_file_bytes(const files::HeldFolder& folder, const char* name, UnfinishedMark& mark) {
    const files::Fd fd(::openat(folder.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return std::nullopt;
    mark.mode = st.st_mode;
    mark.owner = st.st_uid;
    if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxMarkBytes) return std::nullopt;
    std::optional<std::string> bytes(std::in_place);
    std::array<char, kReadChunk> buffer;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || bytes->size() + static_cast<std::size_t>(n) > kMaxMarkBytes) {
            if (n != 0) bytes.reset();
            break;
        }
        bytes->append(buffer.data(), static_cast<std::size_t>(n));
    }
    return bytes;
}

// A copy's mark, or one listing what no archive moves, says so in its first line.
std::string mark_bytes(const std::set<std::string>& files, MarkWriter writer) {
    const bool copied = writer == MarkWriter::Copy || !std::all_of(files.begin(), files.end(), [](const auto& file) {
                            return plain_moved_path(file);
                        });
    std::string bytes(copied ? kCopyMarkHeader : kMarkHeader);
    for (const auto& file : files) {
        bytes += file;
        bytes += '\0';
    }
    return bytes;
}

// True when the entry `rel` of `folder` is there (a link counts, wherever it leads).
bool entry_there(const files::HeldFolder& folder, const std::string& rel) {
    struct stat st{};
    if (::fstatat(folder.get(), rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    fail("lstat", folder.child(rel));
}

// Looks up the names a mark lists below a held folder, one part at a time through the folders
// it holds, never through a link: the folders of the last name looked up stay held, so that
// sorted names share their ways.
class ListedLookup {
public:
    explicit ListedLookup(files::HeldFolder top) : top_(std::move(top)) {}

    enum class Found { Missing, There, ThroughLink };

    // Where `rel` is; for one whose way passes a link, `link` is that link's path (relative).
    Found find(const std::string& rel, std::string* link = nullptr) {
        std::vector<std::string> parts;
        for (std::size_t start = 0;;) {
            const std::size_t end = rel.find('/', start);
            parts.push_back(rel.substr(start, end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        std::size_t shared = 0;
        while (shared < chain_.size() && shared + 1 < parts.size() && chain_[shared].first == parts[shared]) ++shared;
        chain_.resize(shared);
        for (std::size_t k = shared; k + 1 < parts.size(); ++k) {
            const files::HeldFolder& at = chain_.empty() ? top_ : chain_.back().second;
            struct stat st{};
            if (::fstatat(at.get(), parts[k].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT || errno == ENOTDIR) return Found::Missing;
                fail("lstat", at.child(parts[k]));
            }
            if (!S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode)) return Found::Missing;
            std::optional<files::HeldFolder> entered;
            if (S_ISDIR(st.st_mode)) entered = entered_folder(at, parts[k]);
            if (!entered) {  // a link, or a folder exchanged for one since it was looked at
                if (link) {
                    link->clear();
                    for (std::size_t j = 0; j <= k; ++j) *link += (j ? "/" : "") + parts[j];
                }
                return Found::ThroughLink;
            }
            chain_.emplace_back(parts[k], std::move(*entered));
        }
        const files::HeldFolder& at = chain_.empty() ? top_ : chain_.back().second;
        return entry_there(at, parts.back()) ? Found::There : Found::Missing;
    }

private:
    // The folder `name` of `at`, entered without following a link; none where a link stands there.
    static std::optional<files::HeldFolder> entered_folder(const files::HeldFolder& at, const std::string& name) {
        try {
            return files::enter(at, name);
        } catch (const fs::filesystem_error& e) {
            if (e.code().value() == ENOTDIR || e.code().value() == ELOOP) return std::nullopt;
            throw;
        }
    }
    files::HeldFolder top_;
    std::vector<std::pair<std::string, files::HeldFolder>> chain_;
};

// The mark's own name in the target: whatever stands there is replaced, never followed.
void write_mark(const files::HeldFolder& target, const std::string& bytes) {
    files::WholeFile whole(files::Landing{target, kUnfinishedMark}, files::kFileBits);
    whole.write(bytes.data(), bytes.size());
    whole.commit(files::WholeFile::Bits::Earlier);
}

}  // namespace

std::string not_a_mark(const UnfinishedMark& mark, const std::string& path) {
    const bool file = S_ISREG(mark.mode);
    const char* what = file ? "a file" : S_ISLNK(mark.mode) ? "a link" : files::described_type(mark.mode);
    std::string text = "'" + path + "' is " + what + " that belongs to " + files::user_label(mark.owner) +
                       ", at the name where an archive or copy keeps its unfinished mark, and no archive or copy "
                       "made it";
    if (!mark.foreign.empty()) text += " (" + mark.foreign + ")";
    return text;
}

std::optional<UnfinishedMark> read_unfinished_mark(const files::HeldFolder& target) {
    struct stat st{};
    if (::fstatat(target.get(), kUnfinishedMark, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) return std::nullopt;
        // a folder this user may not search is what refuses, not the mark it may hold
        throw fs::filesystem_error("lstat", error == EACCES ? target.shown : target.child(kUnfinishedMark),
                                   std::error_code(error, std::generic_category()));
    }
    UnfinishedMark mark;
    mark.mode = st.st_mode;
    mark.owner = st.st_uid;
    mark.device = st.st_dev;
    mark.inode = st.st_ino;
    // Anything but a regular file is never opened (a pipe could block, a link lead anywhere).
    if (!S_ISREG(st.st_mode)) {
        mark.form = MarkForm::Other;
        return mark;
    }
    const std::optional<std::string> bytes = mark_file_bytes(target, kUnfinishedMark, mark);
    if (!S_ISREG(mark.mode)) {
        mark.form = MarkForm::Other;  // exchanged for another entry since its status was read
    } else if (!bytes) {
        mark.form = MarkForm::Unread;
    } else {
        parse(mark, *bytes);
    }
    return mark;
}

std::optional<UnfinishedMark> read_unfinished_mark(const std::string& target) {
    try {
        return read_unfinished_mark(files::open_folder_to_read(target));
    } catch (const fs::filesystem_error& e) {
        if (e.code().value() == ENOENT || e.code().value() == ENOTDIR) return std::nullopt;
        throw;
    }
}

MarkKeeper::MarkKeeper(files::HeldFolder target, MarkWriter writer)
    : target_(std::move(target)), path_(target_.child(kUnfinishedMark)), writer_(writer),
      earlier_(read_unfinished_mark(target_)) {
    if (!earlier_) return;
    if (S_ISDIR(earlier_->mode)) {
        remove_folder_at_mark();
        earlier_ = read_unfinished_mark(target_);  // the empty mark put in its place, or what came since
        if (!earlier_) return;
    }
    if (earlier_->form == MarkForm::Foreign) refuse_no_mark(earlier_->foreign);
    if (earlier_->listed) check_no_link_on_the_way();
    const bool own = earlier_->owner == ::geteuid() && earlier_->form == MarkForm::Mark;
    if (own && earlier_->listed) {
        earlier_files_ = earlier_->files;
        return;
    }
    // Another user's list is never written into this user's mark: this run's mark lists the
    // whole results folder meanwhile, and the list decides at the end.
    const bool results = entry_there(target_, kResultsFolder);
    if (results) {
        for (auto& file : files::files_below(files::enter(target_, kResultsFolder))) {
            earlier_files_.push_back(std::string(kResultsFolder) + "/" + file);
        }
    }
    if (earlier_->listed) {
        settle_ = Settle::Theirs;
    } else if (!own && !results && writer_ == MarkWriter::Copy) {
        settle_ = Settle::AsFound;  // no results folder it could stand for: a copy leaves it as it was
    }
}

void MarkKeeper::remove_folder_at_mark() {
    // An empty mark takes its place at once, so that a failure or a kill before this archive's
    // own mark still leaves the target refused.
    if (::unlinkat(target_.get(), kUnfinishedMark, AT_REMOVEDIR) == 0 || errno == ENOENT) {
        return write_mark(target_, "");
    }
    const int error = errno;
    files::refuse_if_held(target_, kUnfinishedMark, error);
    throw files::RefusedEntry(error,
                              "'" + path_ +
                                  "' is a folder, at the name where an archive keeps its unfinished mark, "
                                  "and it could not be removed (" +
                                  std::generic_category().message(error) + "): move it out of the target, then " +
                                  (writer_ == MarkWriter::Copy ? "copy" : "archive") + " into it again",
                              path_);
}

void MarkKeeper::refuse_no_mark(const std::string& why) {
    UnfinishedMark found = *earlier_;
    found.foreign = why;
    const char* verb = writer_ == MarkWriter::Copy ? "copy" : "archive";
    const std::string ask = found.owner == ::geteuid() ? "" : " (or ask " + files::user_label(found.owner) + " to)";
    throw files::RefusedEntry(EEXIST,
                              not_a_mark(found, path_) + ": it was left as it is, and nothing was " +
                                  (writer_ == MarkWriter::Copy ? "copied" : "archived") + "; move it away" + ask +
                                  ", then " + verb + " into it again",
                              path_);
}

void MarkKeeper::check_no_link_on_the_way() {
    ListedLookup lookup(target_);
    for (const auto& file : earlier_->files) {
        std::string link;
        if (lookup.find(file, &link) == ListedLookup::Found::ThroughLink) {
            refuse_no_mark("it lists '" + shown_name(file) + "', whose way passes the link '" + shown_name(link) + "'");
        }
    }
}

void MarkKeeper::begin(const std::set<std::string>& writes, const files::HeldFolder& aside) {
    writes_ = writes;
    std::set<std::string> listed = writes;
    listed.insert(earlier_files_.begin(), earlier_files_.end());
    const std::string bytes = mark_bytes(listed, writer_);
    try {
        files::WholeFile whole(files::Landing{target_, kUnfinishedMark}, files::kFileBits);
        whole.write(bytes.data(), bytes.size());
        if (::fstat(whole.fd(), &own_) != 0) fail("stat", path_);
        // each begin keeps what it found under a name of its own: a copy planned again begins again
        const files::Landing aside_at{aside, std::string(kUnfinishedMark) + "." + std::to_string(begun_++)};
        if (whole.commit_keeping(files::WholeFile::Bits::Earlier, aside_at)) {
            kept_ = aside_at;
            refuse_unjudged(*kept_);
        } else {
            kept_.reset();
        }
    } catch (const fs::filesystem_error& e) {
        struct stat st{};
        const int code = e.code().value();
        if (earlier_ && (code == EPERM || code == EACCES) &&
            ::fstatat(target_.get(), kUnfinishedMark, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid != ::geteuid()) {
            throw MarkOfAnotherUser(st.st_uid, e.what());
        }
        throw;
    }
}

// An entry put at the mark's name since it was judged, and so exchanged for this run's mark, is
// never taken for the one judged (it would go with the staging folder): it goes back, and the
// write is refused before any move, naming it.
void MarkKeeper::refuse_unjudged(const files::Landing& kept) {
    struct stat st{};
    if (::fstatat(kept.folder.get(), kept.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail("stat", path_);
    if (earlier_ && earlier_->device == st.st_dev && earlier_->inode == st.st_ino) return;
    const int from = kept.folder.get();
    if (::renameat2(from, kept.name.c_str(), target_.get(), kUnfinishedMark, RENAME_EXCHANGE) != 0) {
        if (errno != EINVAL) fail("rename", path_);
        remove_own();  // a file system that cannot exchange: this run's mark goes first
        if (::renameat(from, kept.name.c_str(), target_.get(), kUnfinishedMark) != 0) fail("rename", path_);
    }
    kept_.reset();
    UnfinishedMark found;
    found.mode = st.st_mode;
    found.owner = st.st_uid;
    earlier_ = found;
    refuse_no_mark(std::string("it was put there as this ") + (writer_ == MarkWriter::Copy ? "copy" : "archive") +
                   " began");
}

void MarkKeeper::put_back() {
    if (!kept_) return remove_own();
    if (::renameat(kept_->folder.get(), kept_->name.c_str(), target_.get(), kUnfinishedMark) != 0) {
        fail("rename", path_);
    }
    kept_.reset();
}

void MarkKeeper::remove_own() {
    // only this run's own mark: another entry put at the name meanwhile is left as it is
    files::remove_name_if_same(target_, kUnfinishedMark, own_, 0);
}

bool MarkKeeper::undone() noexcept {
    try {
        put_back();
        return true;
    } catch (...) {
        return false;
    }
}

void MarkKeeper::finished() {
    ListedLookup lookup(target_);
    // a name whose way passes a link is never looked up: it counts as there
    const auto left = [&](const std::string& file) {
        return !writes_.contains(file) && lookup.find(file) != ListedLookup::Found::Missing;
    };
    if (settle_ == Settle::AsFound) return put_back();
    if (settle_ == Settle::Theirs) {
        return std::any_of(earlier_->files.begin(), earlier_->files.end(), left) ? put_back() : remove_own();
    }
    std::set<std::string> kept;
    for (const auto& file : earlier_files_) {
        if (left(file)) kept.insert(file);
    }
    if (!kept.empty()) return write_mark(target_, mark_bytes(kept, writer_));
    remove_own();
}

}  // namespace rq::core::files
