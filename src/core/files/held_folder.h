// Folders reached by a walk and held open, and files written whole through them: every write
// lands in the folder that was checked, whatever another user renames or plants on its path
// meanwhile, because nothing after the walk uses a path that can change.
#pragma once

#include "core/files/fd.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace rq::core::files {

// An entry the library will neither follow, write through nor replace: another user's link that
// would lend this user's rights, or another user's entry at a name of the library's own. Its text names the entry,
// its owner and what to do.
struct RefusedEntry : std::filesystem::filesystem_error {
    RefusedEntry(int code, std::string text, const std::filesystem::path& path);
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// The user `uid` as a message names them: 'name', or uid N where the system knows no name.
std::string user_label(uid_t uid);

// What an entry of mode `mode` that is no regular file is, for a refusal ("a pipe").
const char* described_type(mode_t mode);

// A path a reader or a copy was to read that is no regular file (a pipe, a device, a socket,
// a folder).
struct NotRegularFile : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// A new file's bits before the umask, as the host's open gives them; a new folder's, as its
// makedirs gives them.
constexpr mode_t kFileBits = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
constexpr mode_t kFolderBits = S_IRWXU | S_IRWXG | S_IRWXO;

// A folder held open (a path-only descriptor: no right to read it is needed) and its path with
// every link followed, which names it in messages and in the checks that compare paths.
struct HeldFolder {
    std::shared_ptr<Fd> fd;
    std::string shown;
    int get() const { return fd->get(); }
    std::string child(const std::string& name) const;
};

// What a walk does at a part of the path that is missing.
enum class Missing {
    Fail,     // fails with the system's error (ENOENT)
    Resolve,  // stops there; only `shown` is of use, the rest of the path appended as written
    Make,     // makes the folder (mkdirat, kFolderBits before the umask) and goes on
};

// What a walk is for: a write or a removal, or a read.
enum class Use { Write, Read };

// The folder `path` names, reached from "/" or the working folder one part at a time with
// openat(O_PATH|O_DIRECTORY|O_NOFOLLOW), for a write. A link met on the way is looked at once (its
// owner and its text from one open of it) and followed by the link rule (`link_rule.h`), whatever
// this machine's setting: a link lends its owner's rights only. This user's own links and root's
// are followed while no other user steers the walk; another user's only where its owner could
// search every folder on its way and write where it leads (read it, for a read), and that user
// then steers the rest of the walk; in a sticky folder that others may write, only the folder
// owner's link besides one's own. A refused link gives RefusedEntry (EACCES, naming the link and
// its owner). A descriptor link of /proc (/proc/self/fd/N) leads to the open folder itself. A
// folder swapped for a link after it was entered is never entered again: the walk holds what it
// checked. With `Missing::Make`, each folder the walk made is added to `made`, outermost first.
struct MadeEntry;
HeldFolder open_folder(const std::string& path, Missing missing = Missing::Fail,
                       std::vector<MadeEntry>* made = nullptr);

// The folder `path` names, reached as `open_folder` reaches it for a read: every user who steers
// the walk may read it.
HeldFolder open_folder_to_read(const std::string& path);

// While it lives, a walk in this thread of the held `folder`'s path (`shown`), or of a path below
// it, starts from the folder held rather than from "/": a writer given that path writes into that
// very folder wherever it is moved, and none needs /proc to reach it.
class WalksFrom {
public:
    explicit WalksFrom(HeldFolder folder);
    ~WalksFrom();
    WalksFrom(const WalksFrom&) = delete;
    WalksFrom& operator=(const WalksFrom&) = delete;
};

// Where a file named by a path lands: a held folder and the file's name in it.
struct Landing {
    HeldFolder folder;
    std::string name;
    std::string shown() const { return folder.child(name); }
};

// A folder a walk made, with its status then: what undoes the making removes that very folder,
// never another entry put at its name since.
struct MadeEntry {
    Landing at;
    struct stat st;
};

// The landing of `path`: its folder held by `open_folder`, and, when `follow_last`, the links at
// its last part followed by the same rule (a write follows them as an open for writing does), the
// rule of `use`; a missing folder fails with the system's error. A last part that names no file
// ("", ".", "..") is a folder: EISDIR.
Landing land(const std::string& path, bool follow_last, Use use = Use::Write);

// The landing of `name` in the held `folder`, links at it followed as `land` follows them when
// `follow_last`.
Landing land_at(const HeldFolder& folder, const std::string& name, bool follow_last);

// The folder `name` of the held `folder`, entered as `open_folder` enters one (links by the rule;
// a folder swapped with a link meanwhile looked at again); none when nothing, or no folder, is
// there. A read (`use`) follows links by the read's rule.
std::optional<HeldFolder> open_child(const HeldFolder& folder, const std::string& name, Use use = Use::Write);

// How far `path` reaches: the deepest of its folders that exists, held, with every link on the
// way followed by the rule above for a read (the last part's too), and the parts after it as written (none
// when the whole path is a folder; the file's name when it names a file or nothing).
struct Reach {
    HeldFolder folder;
    std::vector<std::string> rest;
};
Reach reach(const std::string& path);

// Opens the regular file `path` for reading, links followed by the rule above (every user who
// steers the walk may read the file opened); a pipe, device, socket or folder there is refused
// (NotRegularFile) without waiting on it.
Fd open_for_reading(const std::string& path);

// The text of the link `name` of the held `folder`, and its status in `st` where given: both from
// one look at one link.
std::string link_text(const HeldFolder& folder, const std::string& name, struct stat* st = nullptr);

// The /proc name of the open descriptor `fd` ("/proc/self/fd/N"), by which a writer that takes
// only a path opens that very file; none where /proc is not the kernel's process file system (a
// chroot, a tmpfs over it) or that name does not lead to the file `fd` holds.
std::optional<std::string> descriptor_name(int fd);

// Sets the mode of the file or folder `fd` holds, a path-only descriptor too, which `path` names
// in messages. /proc is used only where no other way is open, and only where it is the kernel's
// and leads to that very file; otherwise the refusal says that /proc is missing.
void set_mode(int fd, mode_t mode, const std::string& path);

// Gives the file or folder `fd` holds (a path-only descriptor too) the access and modification
// times of `st`, as `set_mode` reaches it.
void set_times(int fd, const struct stat& st, const std::string& path);

// An entry of a held folder, with its status (a link's own).
struct Entry {
    std::string name;
    struct stat st;
};

// The entries of the held `folder` (or of its folder `rel`, entered without following a link at
// its last part), read whole before any is used; a killed write's hidden leftover is none of them
// unless `with_hidden`.
std::vector<Entry> entries_of(const HeldFolder& folder, bool with_hidden = false, const std::string& rel = ".");

// The folder `name` of the held `folder`, entered without following a link (ENOTDIR for a link or
// a file there).
HeldFolder enter(const HeldFolder& folder, const std::string& name);

// A part of a name that no other process can foresee (random letters and digits), as a hidden
// file's or folder's name takes one.
std::string unforeseen_part();

// A file written whole or not at all. Its bytes go into a new hidden file, made with
// O_CREAT|O_EXCL|O_NOFOLLOW under a name no other writer can foresee or share (".<name>.<random
// part>.partial"), in the held folder its path lands in (links followed as `land` follows them;
// the last part's too, as an open for writing follows it; a landing given as such may name a
// link itself, which the rename then replaces, as for the library's own names), and
// `commit` renames it onto the file's name in that folder once whole: until then an earlier file
// of that name is as it was, and a write that fails or is never committed leaves no hidden file.
// The bytes, the bits and the rename all go through descriptors, so no entry another user plants
// at any name receives them, and of two writers of one path the last rename wins. File-system
// failures throw std::filesystem::filesystem_error with the system's own error, naming the file,
// never its hidden name.
class WholeFile {
public:
    // The permission bits the new file carries once renamed.
    enum class Bits {
        AsWritten,  // as its writer left them (a copy gives its source's)
        Earlier,    // an earlier regular file's of this user's own, as writing it in place would keep them
    };
    // A file at `path`, a link at its own name followed as an open for writing follows it.
    explicit WholeFile(const std::string& path, mode_t bits = kFileBits);
    // A file at a landing already found (its links followed as the caller chose).
    WholeFile(Landing landing, mode_t bits);
    WholeFile(const WholeFile&) = delete;
    WholeFile& operator=(const WholeFile&) = delete;
    ~WholeFile();
    // The file's path, as messages name it.
    const std::string& target() const { return target_; }
    const Landing& landing() const { return landing_; }
    // The open hidden file, for its writer.
    int fd() const { return file_.get(); }
    // Writes all of `bytes` to the hidden file.
    void write(const char* data, std::size_t size);
    void commit(Bits bits);
    // As `commit`, and the entry that stood at the file's name, whatever it is, is kept as that very
    // entry at `aside` (a new name in a held folder of the same file system): exchanged for the new
    // file in one step, or, where the file system cannot exchange two entries, set aside just
    // before it comes. False where nothing stood there.
    bool commit_keeping(Bits bits, const Landing& aside);

private:
    void create(mode_t bits);
    void close_with(Bits bits);
    Landing landing_;
    std::string target_, hidden_;
    Fd file_;
    bool committed_ = false;
};

}  // namespace rq::core::files
