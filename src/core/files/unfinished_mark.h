// The unfinished mark of an archive's target, and of a folder copy's, `kUnfinishedMark`: set
// before the first file is moved into place, it lists every file the archive or copy moves (by its
// path in the target), so that a target one was stopped in stays unfinished until later ones have
// written each of those files again: only then is no file of the stopped run left beside another
// run's.
#pragma once

#include "core/files/held_folder.h"

#include <cstddef>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace rq::core::files {

// The mark an archive or a folder copy leaves in its target while it moves files into place: a
// target holding it was stopped part-way and may mix two runs, so a load or a copy of it is
// refused as unfinished. Not
// named as a killed write's leftover is: the check must see it.
constexpr const char* kUnfinishedMark = ".archive-unfinished";

// The most a mark may hold: far more than the list of any report's files. A larger one is no
// mark an archive wrote, and is never read whole.
constexpr std::size_t kMaxMarkBytes = std::size_t{64} << 20;

// Who stopped in a target: an archive lists what it moves below "results" and "scripts"; a folder
// copy any plain path below its target (and so does a mark listing both kinds).
enum class MarkWriter { Archive, Copy };

// What stands at the mark's name.
enum class MarkForm {
    Mark,     // a regular file in a mark's form: its list, or an earlier layout's empty mark
    Unread,   // a regular file not read: one this user may not read, or larger than kMaxMarkBytes
    Foreign,  // a regular file in no mark's form (`UnfinishedMark::foreign` says why)
    Other,    // anything but a regular file (a folder, a link, a pipe): never opened
};

// What a mark says. A mark that lists nothing stands for every file of the target's results
// folder: an earlier layout's empty mark, and any mark that cannot be used as a list. A mark lists
// plain paths alone (below "results" or "scripts" for an archive's): one listing anything else was
// written by no archive or copy.
struct UnfinishedMark {
    MarkForm form = MarkForm::Mark;
    MarkWriter writer = MarkWriter::Archive;
    bool listed = false;
    std::vector<std::string> files;  // relative to the target, sorted, each once
    std::string foreign;             // why a Foreign file is no mark
    mode_t mode = S_IFREG;           // the entry's type, its own (a link's, not where it leads)
    uid_t owner = 0;
    dev_t device = 0;  // the entry judged, told from one put at its name since
    ino_t inode = 0;
};

// What stands at the mark's name `path` where it is no mark (MarkForm::Foreign or Other): "'<path>'
// is a pipe that belongs to <user>, at the name where an archive or copy keeps its unfinished mark,
// and no archive or copy made it (<why>)".
std::string not_a_mark(const UnfinishedMark& mark, const std::string& path);

// The mark of `target`, none when no entry stands at its name. A load needs no more than that:
// a mark it cannot read is refused all the same. Only a regular file is opened, and only its
// first kMaxMarkBytes read; an lstat failure of the name throws std::filesystem::filesystem_error,
// naming the target where this user may not search it.
std::optional<UnfinishedMark> read_unfinished_mark(const std::string& target);
std::optional<UnfinishedMark> read_unfinished_mark(const files::HeldFolder& target);

// A mark this user may not replace: another user's, in a folder with the sticky bit.
struct MarkOfAnotherUser : std::runtime_error {
    MarkOfAnotherUser(uid_t owner_, const std::string& text) : std::runtime_error(text), owner(owner_) {}
    uid_t owner;
};

// The mark's life over one archive (or, as its `writer` says, one folder copy) into `target`,
// under the target's write lock. The entry that stood at the mark's name is never written anew:
// it is kept aside, as that very entry, and put back where it is to stay. Only this user's own
// mark is taken as a list into the new one; another user's is taken for what it lists, which
// decides whether it goes back when the move is whole, and an entry that is no mark stands for
// every file of the results folder (or, in a copy's target without one, goes back as it was).
class MarkKeeper {
public:
    // A folder at the mark's name is removed when empty; a regular file that is no mark, or a mark
    // listing a name through a link, is left as it is. Either refusal comes here, before any
    // change (files::RefusedEntry, naming it and what to do).
    explicit MarkKeeper(files::HeldFolder target, MarkWriter writer = MarkWriter::Archive);
    // Marks the target before the first move: the files this archive `writes` (relative paths),
    // with what an earlier mark of this user's lists still to be made whole. The mark's own name is
    // never followed: whatever stands there is exchanged for the new mark and kept in `aside`, a
    // held folder of this user's on the target's file system. MarkOfAnotherUser where an earlier
    // mark cannot be replaced, before any change.
    void begin(const std::set<std::string>& writes, const files::HeldFolder& aside);
    // The move was undone: the entry found at the mark's name is put back (or this run's mark
    // removed when there was none). False when that failed; the mark then lists more than it
    // must, never less.
    bool undone() noexcept;
    // The move is whole: the mark lists what an earlier mark of this user's listed that this
    // archive did not write and is still there, and goes when that is nothing; another user's mark
    // goes back unless all it lists was written or is gone.
    void finished();
    const std::optional<UnfinishedMark>& earlier() const { return earlier_; }

private:
    // How the entry found at the mark's name is settled once the move is whole.
    enum class Settle {
        Listed,   // its files (this user's list, or the results folder's) are listed while there
        Theirs,   // another user's mark: back unless all it lists was written or is gone
        AsFound,  // back as it was: nothing tells what it stands for
    };
    void remove_folder_at_mark();
    void refuse_no_mark(const std::string& why);
    void check_no_link_on_the_way();
    void put_back();
    void remove_own();
    void refuse_unjudged(const files::Landing& kept);
    files::HeldFolder target_;
    std::string path_;
    MarkWriter writer_;
    std::optional<UnfinishedMark> earlier_;
    Settle settle_ = Settle::Listed;
    std::vector<std::string> earlier_files_;  // what this run's mark lists for the earlier one
    std::set<std::string> writes_;
    std::optional<files::Landing> kept_;  // the entry found at the mark's name, set aside
    struct stat own_{};                   // this run's mark, as written
    int begun_ = 0;
};

}  // namespace rq::core::files
