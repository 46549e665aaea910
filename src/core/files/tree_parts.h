// What the units of the file tree (the copy, the move, the removal) share: how they fail, what an
// entry is to them, and the checks each makes alike.
#pragma once

#include "core/files/held_folder.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace rq::core::files::tree {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int code = errno);

// What an entry is to a copy, by its status alone. Only files, folders and links are copied;
// anything else (a pipe, a device, a socket) could block a reader or never end.
enum class Kind { Folder, File, Link, Special };

Kind kind_of(mode_t mode);

[[noreturn]] void refuse(std::errc code, const char* what, const std::string& path);

constexpr mode_t kPermissionBits = S_IRWXU | S_IRWXG | S_IRWXO;
// The permission bits with set-user, set-group and sticky, as a copy keeps them.
constexpr mode_t kModeBits = kPermissionBits | S_ISUID | S_ISGID | S_ISVTX;

// The status of the entry `name` of `folder` (a link's own); false when it is missing.
bool status_at(const HeldFolder& folder, const std::string& name, struct stat& st);

[[noreturn]] void refuse_outside(const std::string& path, const std::string& root);

// `root` without its trailing slashes ("/" stays).
std::string trimmed(std::string root);

// Refuses a landing outside `root` (a path with its links followed).
void check_landing_within(const std::string& shown, const std::string& root);

// The bits a copy gives an entry of `source`'s, made with the status `made`: the source's, but where
// the entry took another group than its source's (a team folder's), no group or other right that
// it lacked when made, and no set-group-ID bit: the umask (or a folder's default ACL) that made it
// narrows what the source's bits would show a group the source never showed them to.
mode_t copied_bits(const struct stat& source, const struct stat& made);

// A folder copy's bits and times, as the host's copy of a tree keeps them (narrowed as
// copied_bits narrows them); the set-group-ID bit the copy got from the folder it was made in
// stays.
void copy_folder_status(const HeldFolder& from, const HeldFolder& to);

using Identity = std::pair<dev_t, ino_t>;

Identity identity_of(int fd, const std::string& shown);

// A place's folder that is no longer the one planned: another user exchanged it meanwhile.
[[noreturn]] void refuse_changed(const std::string& path);

// An entry emptied through its descriptor whose name now holds another entry: another user
// exchanged or renamed it meanwhile. What stands there is left as it is.
[[noreturn]] void refuse_replaced(const std::string& path);

}  // namespace rq::core::files::tree
