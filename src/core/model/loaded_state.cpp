#include "core/model/loaded_state.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <filesystem>

namespace rq::core::model {

namespace {

// The room one number of a state takes at most: a sign and 19 digits.
constexpr std::size_t kDigits = 20;

// Appends `value`'s digits to `state`.
template <class Number>
void append_number(std::string& state, Number value) {
    std::array<char, kDigits> digits{};
    // every field is a 64-bit integer at most, which kDigits holds: the conversion cannot fail
    const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    state.append(digits.data(), written.ptr);
}

// Appends the state of one file or folder of status `st` to `state`:
// "device:inode:seconds.nanoseconds:size" (a load keeps one per file).
void append_state(std::string& state, const struct stat& st) {
    append_number(state, st.st_dev);
    state += ':';
    append_number(state, st.st_ino);
    state += ':';
    append_number(state, st.st_ctim.tv_sec);
    state += '.';
    append_number(state, st.st_ctim.tv_nsec);
    state += ':';
    append_number(state, st.st_size);
}

bool missing(const std::filesystem::filesystem_error& e) {
    return e.code().value() == ENOENT || e.code().value() == ENOTDIR;
}

ListedFolder missing_folder() {
    ListedFolder seen;
    // a whole string moved in: GCC 12 takes an assignment of the C string for an overlapping copy
    seen.state = std::string(kMissingState);
    return seen;
}

// The folder `name` of the held `parent`, entered as a load enters it (a link followed by the
// read's rule, as the loaders and the copy follow it); none when it is missing or no folder.
std::optional<files::HeldFolder> entered(const files::HeldFolder& parent, const std::string& name) {
    try {
        return files::open_child(parent, name, files::Use::Read);
    } catch (const std::filesystem::filesystem_error& e) {
        if (missing(e)) return std::nullopt;
        throw;
    }
}

// The folder `name` of the held `parent`, listed.
ListedFolder listed_folder(const files::HeldFolder& parent, const std::string& name) {
    struct stat own{};
    ListedFolder seen;
    try {
        std::optional<files::HeldFolder> folder = entered(parent, name);
        if (!folder || ::fstat(folder->get(), &own) != 0) return missing_folder();
        seen.folder = std::move(*folder);
        seen.entries = files::entries_of(seen.folder);
    } catch (const std::filesystem::filesystem_error& e) {
        // gone or swapped meanwhile: a state no load saw
        if (missing(e)) return missing_folder();
        // a folder one may not list: its own state alone, as its copy would fail anyway
        if (e.code().value() == EACCES || e.code().value() == EPERM) {
            seen.state = entry_state(own) + "\n?";
            return seen;
        }
        throw;
    }
    seen.state = listed_state(own, seen.entries);
    seen.listed = true;
    return seen;
}

// The state of the folder `name` of the held `parent`, with every folder under it when `below`.
std::string tree_state(const files::HeldFolder& parent, const std::string& name, bool below) {
    ListedFolder seen = listed_folder(parent, name);
    if (!below || !seen.listed) return seen.state;
    for (const auto& entry : seen.entries) {
        if (S_ISDIR(entry.st.st_mode)) seen.state += entry.name + '/' + tree_state(seen.folder, entry.name, true);
    }
    return seen.state;
}

}  // namespace

std::string entry_state(const struct stat& st) {
    std::string state;
    append_state(state, st);
    return state;
}

std::string listed_state(const struct stat& folder, std::vector<files::Entry> entries) {
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    std::string state = entry_state(folder) + '\n';
    for (const auto& entry : entries) {
        state += entry.name;
        state += '\0';
        append_state(state, entry.st);
        state += '\n';
    }
    return state;
}

StateReader StateReader::of(const std::string& path) {
    try {
        return StateReader(files::open_folder_to_read(path));
    } catch (const std::filesystem::filesystem_error& e) {
        if (missing(e)) return StateReader(std::nullopt);
        throw;
    }
}

const files::HeldFolder* StateReader::parent_of(const std::string& rel, std::string& name) {
    if (!top_) return nullptr;
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', start)) {
        parts.push_back(rel.substr(start, slash - start));
        start = slash + 1;
    }
    name = rel.substr(start);
    // the folders held that lead there too stay; the rest are entered, one part at a time, so
    // that each link on the way meets the read's rule
    std::size_t kept = 0;
    while (kept < parts_.size() && kept < parts.size() && parts_[kept] == parts[kept]) ++kept;
    parts_.resize(kept);
    held_.resize(kept);
    for (std::size_t k = kept; k < parts.size(); ++k) {
        std::optional<files::HeldFolder> next = entered(held_.empty() ? *top_ : held_.back(), parts[k]);
        if (!next) return nullptr;
        held_.push_back(std::move(*next));
        parts_.push_back(parts[k]);
    }
    return held_.empty() ? &*top_ : &held_.back();
}

ListedFolder StateReader::folder(const std::string& rel) {
    std::string name;
    const files::HeldFolder* parent = parent_of(rel, name);
    if (!parent) return missing_folder();
    return listed_folder(*parent, name);
}

std::string StateReader::state(const std::string& rel, StateKind kind) {
    std::string name;
    const files::HeldFolder* parent = parent_of(rel, name);
    if (!parent) return kMissingState;
    if (kind == StateKind::File) {
        // the file a load reads and a copy copies: a link at its name followed, as theirs are
        struct stat st{};
        if (::fstatat(parent->get(), name.c_str(), &st, 0) != 0) return kMissingState;
        return entry_state(st);
    }
    return tree_state(*parent, name, kind == StateKind::Tree);
}

}  // namespace rq::core::model
