// The unfinished mark of an archive's target, and of a folder copy's, `kUnfinishedMark`: set
// before the first file is moved into place, it lists every file the archive or copy moves (by its
// path in the target), so that a target one was stopped in stays unfinished until later ones have
// written each of those files again: only then is no file of the stopped run left beside another
// run's.
#pragma once

#include "core/tools/held_folder.h"

#include <cstddef>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <vector>

namespace rq::core::model {

// The most a mark may hold: far more than the list of any report's files. A larger one is no
// mark an archive wrote, and is never read whole.
constexpr std::size_t kMaxMarkBytes = std::size_t{64} << 20;

// Who stopped in a target: an archive lists what it moves below "results" and "scripts"; a folder
// copy any plain path below its target (and so does a mark listing both kinds).
enum class MarkWriter { Archive, Copy };

// What a mark says. A mark that lists nothing stands for every file of the target's results
// folder: an earlier layout's empty mark, and any mark that cannot be used as a list (unreadable,
// larger than kMaxMarkBytes, anything but a regular file, or listing a name that is no plain path:
// an archive's below "results" or "scripts", the folders it moves).
struct UnfinishedMark {
    MarkWriter writer = MarkWriter::Archive;
    bool listed = false;
    bool folder = false;             // a folder stands at the mark's name
    std::vector<std::string> files;  // relative to the target, sorted, each once
    std::string bytes;               // the file as it was read, to be put back as it was
};

// The mark of `target`, none when no entry stands at its name. A load needs no more than that:
// a mark it cannot read is refused all the same. Only a regular file is opened, and only its
// first kMaxMarkBytes read; an lstat failure of the name throws std::filesystem::filesystem_error.
std::optional<UnfinishedMark> read_unfinished_mark(const std::string& target);
std::optional<UnfinishedMark> read_unfinished_mark(const tools::HeldFolder& target);

// A mark this user may not replace: another user's, in a folder with the sticky bit.
struct MarkOfAnotherUser : std::runtime_error {
    MarkOfAnotherUser(uid_t owner_, const std::string& text) : std::runtime_error(text), owner(owner_) {}
    uid_t owner;
};

// The mark's life over one archive (or, as its `writer` says, one folder copy) into `target`,
// under the target's write lock.
class MarkKeeper {
public:
    // A folder at the mark's name is removed when empty; otherwise the archive is refused here,
    // before any change (tools::RefusedEntry, naming it and what to do).
    explicit MarkKeeper(tools::HeldFolder target, MarkWriter writer = MarkWriter::Archive);
    // Marks the target before the first move: the files this archive `writes` (relative paths),
    // with what an earlier mark lists still to be made whole. The mark's own name is never
    // followed: whatever stands there is replaced. MarkOfAnotherUser where an earlier mark cannot
    // be replaced, before any change.
    void begin(const std::set<std::string>& writes);
    // The move was undone: the mark is put back as it was found (or removed when there was
    // none). False when that failed; the mark then lists more than it must, never less.
    bool undone() noexcept;
    // The move is whole: the mark lists what an earlier mark listed that this archive did not
    // write and is still there, and goes when that is nothing.
    void finished();
    const std::optional<UnfinishedMark>& earlier() const { return earlier_; }

private:
    void remove_folder_at_mark();
    tools::HeldFolder target_;
    std::string path_;
    MarkWriter writer_;
    std::optional<UnfinishedMark> earlier_;
    std::vector<std::string> earlier_files_;  // what the earlier mark stands for
    std::set<std::string> writes_;
};

}  // namespace rq::core::model
