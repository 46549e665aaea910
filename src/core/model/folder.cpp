/*
 * Lists, tests, makes and removes file-system names, turning failures into FolderError with the
 * system's error number and the caller's path. Listing, making and removing go through the
 * core/files calls, whose RefusedEntry is rethrown with its own type ahead of the filesystem_error
 * handler. The two tests only ask for status and never report an error. Removal has a fixed order:
 * reach the folder, check it against the root, then unlink relative to that same held folder.
 */
#include "core/model/folder.h"
#include "core/files/hidden_name.h"
#include "core/files/file_tree.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rq::core::model {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::error_code& ec, const std::string& path) {
    throw FolderError(ec.value(), path, ec.message());
}

}  // namespace

std::vector<std::string> list_folder(const std::string& path) {
    // Reached by the link rule, as every read of the library is.
    std::vector<files::Entry> entries;
    try {
        entries = files::entries_of(files::open_folder_to_read(path));
    } catch (const files::RefusedEntry&) {
        throw;
    } catch (const fs::filesystem_error& e) {
        fail(e.code(), path);
    }
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (auto& entry : entries) names.push_back(std::move(entry.name));
    return names;
}

bool path_exists(const std::string& path) {
    std::error_code ec;
    // The error_code overload does not throw, so a path whose status cannot be read counts as
    // absent.
    return fs::exists(fs::path(path), ec);
}

bool is_folder(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(fs::path(path), ec);
}

void make_folder(const std::string& path) {
    try {
        files::open_folder(path, files::Missing::Make);
    } catch (const files::RefusedEntry&) {
        throw;
    } catch (const fs::filesystem_error& e) {
        fail(e.code(), path);
    }
}

void remove_name(const std::string& path, const files::HeldFolder& root, const std::string& root_named) {
    // Its folder reached and held as a write reaches it: the name goes from the folder checked.
    files::Landing at;
    try {
        at = files::land(path, false);
    } catch (const files::RefusedEntry&) {
        throw;
    } catch (const fs::filesystem_error& e) {
        // A missing folder on the way means the name is already gone, which counts as success.
        if (e.code().value() == ENOENT) return;
        fail(e.code(), path);
    }
    files::check_landed_within(at, root, path, root_named);
    // Unlinking by folder descriptor and bare name avoids resolving the path again after the
    // check. Flag 0 does not remove directories, and ENOENT covers a name that vanished in the
    // meantime.
    if (::unlinkat(at.folder.get(), at.name.c_str(), 0) != 0 && errno != ENOENT) {
        fail(std::error_code(errno, std::generic_category()), path);
    }
}

}  // namespace rq::core::model
