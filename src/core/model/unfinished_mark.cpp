#include "core/model/unfinished_mark.h"
#include "core/model/folder.h"
#include "core/tools/file_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

namespace rq::core::model {

namespace fs = std::filesystem;

namespace {

// The first line of a mark that lists its files; each file follows, ended by a NUL byte, the one
// byte no file name holds.
constexpr std::string_view kMarkHeader = "ravelquist archive unfinished 1\n";
constexpr const char* kResultsFolder = "results";
constexpr const char* kScriptsFolder = "scripts";
constexpr std::size_t kReadChunk = std::size_t{1} << 16;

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

UnfinishedMark parsed(std::string bytes) {
    UnfinishedMark mark;
    mark.bytes = std::move(bytes);
    if (mark.bytes.starts_with(kCopyMarkHeader)) mark.writer = MarkWriter::Copy;
    const std::string_view header = mark.writer == MarkWriter::Copy ? kCopyMarkHeader : kMarkHeader;
    if (!mark.bytes.starts_with(header)) return mark;
    const auto listable = mark.writer == MarkWriter::Copy ? plain_path : plain_moved_path;
    std::string_view rest = std::string_view(mark.bytes).substr(header.size());
    while (!rest.empty()) {
        const std::size_t end = rest.find('\0');
        if (end == std::string_view::npos) break;  // a torn last entry: the mark is written whole
        const std::string_view name = rest.substr(0, end);
        if (end > 0 && !listable(name)) {
            mark.files.clear();  // no archive or copy wrote it: it stands for every file
            return mark;
        }
        if (end > 0) mark.files.emplace_back(name);
        rest.remove_prefix(end + 1);
    }
    mark.listed = true;
    std::sort(mark.files.begin(), mark.files.end());
    mark.files.erase(std::unique(mark.files.begin(), mark.files.end()), mark.files.end());
    return mark;
}

// The bytes of the regular file `name` of `folder`, none where it cannot be read whole within
// kMaxMarkBytes: opened without following a link or waiting on a pipe swapped in meanwhile.
std::optional<std::string> mark_file_bytes(const tools::HeldFolder& folder, const char* name) {
    const tools::Fd fd(::openat(folder.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::optional<std::string> bytes;
    struct stat st{};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= kMaxMarkBytes) {
        bytes.emplace();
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
bool entry_there(const tools::HeldFolder& folder, const std::string& rel) {
    struct stat st{};
    if (::fstatat(folder.get(), rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    fail("lstat", folder.child(rel));
}

// The mark's own name in the target: whatever stands there is replaced, never followed.
void write_mark(const tools::HeldFolder& target, const std::string& bytes) {
    tools::WholeFile whole(tools::Landing{target, kUnfinishedMark}, tools::kFileBits);
    whole.write(bytes.data(), bytes.size());
    whole.commit(tools::WholeFile::Bits::Earlier);
}

}  // namespace

std::optional<UnfinishedMark> read_unfinished_mark(const tools::HeldFolder& target) {
    struct stat st{};
    if (::fstatat(target.get(), kUnfinishedMark, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        fail("lstat", target.child(kUnfinishedMark));
    }
    // Anything but a regular file is a mark that lists nothing; it is never opened (a pipe could
    // block, a link lead anywhere).
    if (!S_ISREG(st.st_mode)) {
        UnfinishedMark other;
        other.folder = S_ISDIR(st.st_mode);
        return other;
    }
    std::optional<std::string> bytes = mark_file_bytes(target, kUnfinishedMark);
    return bytes ? parsed(std::move(*bytes)) : UnfinishedMark{};
}

std::optional<UnfinishedMark> read_unfinished_mark(const std::string& target) {
    try {
        return read_unfinished_mark(tools::open_folder_to_read(target));
    } catch (const fs::filesystem_error& e) {
        if (e.code().value() == ENOENT || e.code().value() == ENOTDIR) return std::nullopt;
        throw;
    }
}

MarkKeeper::MarkKeeper(tools::HeldFolder target, MarkWriter writer)
    : target_(std::move(target)), path_(target_.child(kUnfinishedMark)), writer_(writer),
      earlier_(read_unfinished_mark(target_)) {
    if (!earlier_) return;
    if (earlier_->folder) remove_folder_at_mark();
    if (earlier_->listed) {
        earlier_files_ = earlier_->files;
    } else if (entry_there(target_, kResultsFolder)) {
        for (auto& file : tools::files_below(tools::enter(target_, kResultsFolder))) {
            earlier_files_.push_back(std::string(kResultsFolder) + "/" + file);
        }
    }
}

void MarkKeeper::remove_folder_at_mark() {
    // An empty mark takes its place at once, so that a failure or a kill before this archive's
    // own mark still leaves the target refused.
    if (::unlinkat(target_.get(), kUnfinishedMark, AT_REMOVEDIR) == 0 || errno == ENOENT) {
        return write_mark(target_, earlier_->bytes);
    }
    const int error = errno;
    tools::refuse_if_held(target_, kUnfinishedMark, error);
    throw tools::RefusedEntry(error,
                              "'" + path_ +
                                  "' is a folder, at the name where an archive keeps its unfinished mark, "
                                  "and it could not be removed (" +
                                  std::generic_category().message(error) + "): move it out of the target, then " +
                                  (writer_ == MarkWriter::Copy ? "copy" : "archive") + " into it again",
                              path_);
}

void MarkKeeper::begin(const std::set<std::string>& writes) {
    writes_ = writes;
    std::set<std::string> listed = writes;
    listed.insert(earlier_files_.begin(), earlier_files_.end());
    try {
        write_mark(target_, mark_bytes(listed, writer_));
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

bool MarkKeeper::undone() noexcept {
    try {
        if (earlier_) {
            write_mark(target_, earlier_->bytes);
        } else if (::unlinkat(target_.get(), kUnfinishedMark, 0) != 0 && errno != ENOENT) {
            return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

void MarkKeeper::finished() {
    std::set<std::string> left;
    for (const auto& file : earlier_files_) {
        if (!writes_.contains(file) && entry_there(target_, file)) left.insert(file);
    }
    if (!left.empty()) return write_mark(target_, mark_bytes(left, writer_));
    if (::unlinkat(target_.get(), kUnfinishedMark, 0) != 0 && errno != ENOENT) fail("unlink", path_);
}

}  // namespace rq::core::model
