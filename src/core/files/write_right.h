// Whether a user or a process may write a folder, judged as the kernel judges it: the folder's
// POSIX access ACL where it has one (named users, named groups, the mask), its mode bits
// otherwise. What cannot be judged is said so, and each caller decides what that means for it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <vector>

namespace rq::core::files {

enum class Right { May, MayNot, Unknown };

// Who would write, with the ids the kernel checks a folder's rights by.
struct Writer {
    uid_t uid = 0;
    // Its groups, the primary one among them; none known for a user the system has no entry for.
    std::optional<std::vector<gid_t>> groups;
    // Rights that pass the bits: a capability, or another user namespace, whose ids this one
    // cannot compare with its own.
    bool overrides = false;
};

// The process `pid` as a writer, by its file-system ids, capabilities and user namespace;
// none where /proc does not show it.
std::optional<Writer> writer_of_process(pid_t pid);

// The user `uid` as a writer of its own files would be: its groups from the user and group
// databases (none known without an entry there); root passes the bits.
Writer writer_of_user(uid_t uid);

// What a user is about to do with a file or folder, as the bits that grant it: search (pass
// through) a folder; make and remove entries in one (write and search); read a file.
enum class Access : unsigned { Search = 01, WriteSearch = 03, Read = 04 };

// Whether `writer` may do `wanted` with the file or folder `fd` holds (a path-only descriptor of a
// folder too), judged as `may_write` judges writing: its owner by the owner bits, as the system
// does; another user by the ACL, read through the folder's own "." where this user may search it
// but not list it.
Right may(const Writer& writer, int fd, Access wanted);

// Whether `writer` may make and remove entries in the folder `fd` holds (a path-only
// descriptor too): write and search by the folder's ACL, or its mode bits where it has none.
// Unknown where its ACL cannot be read or parsed, or where the answer hangs on groups not known.
Right may_write(const Writer& writer, int fd);

// True when users other than the owner of the folder of status `st` may write it, by its bits
// or by its ACL (whose named entries' write shows in the group bits, its mask).
bool others_may_write(const struct stat& st);

}  // namespace rq::core::files
