#include "core/model/loaded_state.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace rq::core::model {

namespace {

// The state of the folder `rel` of the held `parent`, held while its own folders are walked.
std::string tree_state(const tools::HeldFolder& parent, const std::string& rel, bool below) {
    struct stat own{};
    if (::fstatat(parent.get(), rel.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(own.st_mode)) {
        return kMissingState;
    }
    tools::HeldFolder folder;
    std::vector<tools::Entry> entries;
    try {
        folder = tools::enter(parent, rel);
        entries = tools::entries_of(folder);
    } catch (const std::filesystem::filesystem_error& e) {
        // gone or swapped meanwhile: a state no load saw
        if (e.code().value() == ENOENT || e.code().value() == ENOTDIR) return kMissingState;
        // a folder one may not list: its own state alone, as its copy would fail anyway
        if (e.code().value() == EACCES || e.code().value() == EPERM) return entry_state(own) + "\n?";
        throw;
    }
    std::string state = listed_state(own, entries);
    if (!below) return state;
    for (const auto& entry : entries) {
        if (S_ISDIR(entry.st.st_mode)) state += entry.name + '/' + tree_state(folder, entry.name, true);
    }
    return state;
}

}  // namespace

std::string entry_state(const struct stat& st) {
    return std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' + std::to_string(st.st_ctim.tv_sec) + '.' +
           std::to_string(st.st_ctim.tv_nsec) + ':' + std::to_string(st.st_size);
}

std::string listed_state(const struct stat& folder, std::vector<tools::Entry> entries) {
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    std::string state = entry_state(folder) + '\n';
    for (const auto& entry : entries) state += entry.name + '\0' + entry_state(entry.st) + '\n';
    return state;
}

std::string folder_state(const tools::HeldFolder& top, const std::string& rel, bool below) {
    // the parts one at a time, so that no link on the way is followed
    tools::HeldFolder parent = top;
    std::string name = rel;
    for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/')) {
        try {
            parent = tools::enter(parent, name.substr(0, slash));
        } catch (const std::filesystem::filesystem_error& e) {
            if (e.code().value() == ENOENT || e.code().value() == ENOTDIR) return kMissingState;
            throw;
        }
        name.erase(0, slash + 1);
    }
    return tree_state(parent, name, below);
}

std::string file_state(const tools::HeldFolder& top, const std::string& rel) {
    struct stat st{};
    if (::fstatat(top.get(), rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return kMissingState;
    return entry_state(st);
}

}  // namespace rq::core::model
