#include "core/tools/file_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace rq::core::tools {

namespace fs = std::filesystem;

namespace {

fs::path resolved(const std::string& path) { return fs::weakly_canonical(fs::absolute(fs::path(path))); }

[[noreturn]] void fail(const char* what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

struct Step {
    enum class Kind { Folder, File, Link } kind;
    fs::path from, to;
};

// Every entry below `from`, a folder before its contents; links are not followed.
void plan(const fs::path& from, const fs::path& to, std::vector<Step>& steps, TreeCopy& out) {
    for (const fs::directory_entry& entry : fs::directory_iterator(from)) {
        const fs::path dst = to / entry.path().filename();
        switch (entry.symlink_status().type()) {
            case fs::file_type::symlink: steps.push_back({Step::Kind::Link, entry.path(), dst}); break;
            case fs::file_type::directory:
                steps.push_back({Step::Kind::Folder, entry.path(), dst});
                plan(entry.path(), dst, steps, out);
                break;
            case fs::file_type::regular: steps.push_back({Step::Kind::File, entry.path(), dst}); break;
            default: out.skipped.push_back(entry.path().string());
        }
    }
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
        if (step.kind != Step::Kind::Link) check_within(step.to.string(), target);
    }
    fs::create_directories(fs::path(target));
    for (const Step& step : steps) {
        switch (step.kind) {
            case Step::Kind::Folder: fs::create_directory(step.to); break;
            case Step::Kind::File:
                fs::copy_file(step.from, step.to, fs::copy_options::overwrite_existing);
                copy_stat(step.from, step.to, false);
                break;
            case Step::Kind::Link: copy_link(step.from, step.to); break;
        }
    }
    // Folders last and innermost first, so that writing their contents leaves their times.
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        if (it->kind == Step::Kind::Folder) copy_stat(it->from, it->to, false);
    }
    copy_stat(fs::path(source), fs::path(target), false);
    return out;
}

}  // namespace rq::core::tools
