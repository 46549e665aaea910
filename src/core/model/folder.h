// The file system as the archive sees it: folder listings in the order the system gives
// them, existence tests, folders made and names removed.
#pragma once

#include "core/files/held_folder.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace rq::core::model {

// A failed file-system call: the system's error number and the path it was about.
struct FolderError : std::runtime_error {
    FolderError(int code_, std::string path_, const std::string& text)
        : std::runtime_error(text), code(code_), path(std::move(path_)) {}
    int code;
    std::string path;
};

// The names in a folder, files and folders alike, unsorted; a killed write's hidden leftover
// (files::is_hidden_partial) is no entry of the folder.
std::vector<std::string> list_folder(const std::string& path);

// True for a file or folder (links followed).
bool path_exists(const std::string& path);

// True for a folder (links followed); its status alone is read, nothing is opened.
bool is_folder(const std::string& path);

// Creates a folder with its missing parents; an existing folder is no error.
void make_folder(const std::string& path);

// Removes the name `path` itself (a link, never what it leads to) from the folder it lands in,
// once that held folder is found to lie within the held `root` (named `root_named`; OutsideFolder
// otherwise); a name that is not there is no error.
void remove_name(const std::string& path, const files::HeldFolder& root, const std::string& root_named);

}  // namespace rq::core::model
