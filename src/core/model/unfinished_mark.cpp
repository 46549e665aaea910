#include "core/model/unfinished_mark.h"
#include "core/model/folder.h"
#include "core/tools/file_tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace rq::core::model {

namespace fs = std::filesystem;

namespace {

// The first line of a mark that lists its files; each file follows, ended by a NUL byte, the one
// byte no file name holds.
constexpr std::string_view kMarkHeader = "ravelquist archive unfinished 1\n";
constexpr const char* kResultsFolder = "results";

[[noreturn]] void fail(const char* what, const std::string& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

UnfinishedMark parsed(std::string bytes) {
    UnfinishedMark mark;
    mark.bytes = std::move(bytes);
    if (!mark.bytes.starts_with(kMarkHeader)) return mark;
    mark.listed = true;
    std::string_view rest = std::string_view(mark.bytes).substr(kMarkHeader.size());
    while (!rest.empty()) {
        const std::size_t end = rest.find('\0');
        if (end == std::string_view::npos) break;  // a torn last entry: the mark is written whole
        if (end > 0) mark.files.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
    std::sort(mark.files.begin(), mark.files.end());
    mark.files.erase(std::unique(mark.files.begin(), mark.files.end()), mark.files.end());
    return mark;
}

std::string mark_bytes(const std::set<std::string>& files) {
    std::string bytes(kMarkHeader);
    for (const auto& file : files) {
        bytes += file;
        bytes += '\0';
    }
    return bytes;
}

// True when the entry `path` is there (a link counts, wherever it leads).
bool entry_there(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    fail("lstat", path);
}

}  // namespace

std::optional<UnfinishedMark> read_unfinished_mark(const std::string& target) {
    const std::string path = target + "/" + kUnfinishedMark;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        fail("lstat", path);
    }
    // Anything else at the mark's name is a mark that lists nothing; it is never opened (a pipe
    // could block).
    if (!S_ISREG(st.st_mode)) return UnfinishedMark{};
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("open", path);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) fail("read", path);
    return parsed(std::move(bytes));
}

MarkKeeper::MarkKeeper(std::string target)
    : target_(std::move(target)), path_(target_ + "/" + kUnfinishedMark), earlier_(read_unfinished_mark(target_)) {
    if (!earlier_) return;
    if (earlier_->listed) {
        earlier_files_ = earlier_->files;
    } else if (entry_there(target_ + "/" + kResultsFolder)) {
        for (auto& file : tools::files_below(target_ + "/" + kResultsFolder)) {
            earlier_files_.push_back(std::string(kResultsFolder) + "/" + file);
        }
    }
}

void MarkKeeper::begin(const std::set<std::string>& writes) {
    writes_ = writes;
    std::set<std::string> listed = writes;
    listed.insert(earlier_files_.begin(), earlier_files_.end());
    try {
        tools::write_whole_file(path_, mark_bytes(listed), tools::WholeFile::Bits::Earlier);
    } catch (const fs::filesystem_error& e) {
        struct stat st{};
        const int code = e.code().value();
        if (earlier_ && (code == EPERM || code == EACCES) && ::lstat(path_.c_str(), &st) == 0 &&
            st.st_uid != ::geteuid()) {
            throw MarkOfAnotherUser(st.st_uid, e.what());
        }
        throw;
    }
}

bool MarkKeeper::undone() noexcept {
    try {
        if (earlier_) {
            tools::write_whole_file(path_, earlier_->bytes, tools::WholeFile::Bits::Earlier);
        } else if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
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
        if (!writes_.contains(file) && entry_there(target_ + "/" + file)) left.insert(file);
    }
    if (!left.empty()) return tools::write_whole_file(path_, mark_bytes(left), tools::WholeFile::Bits::Earlier);
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) fail("unlink", path_);
}

}  // namespace rq::core::model
