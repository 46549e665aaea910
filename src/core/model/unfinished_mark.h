// The unfinished mark of an archive's target, `kUnfinishedMark`: set before the first file is
// moved into place, it lists every file the archive moves (by its path in the target), so that
// a target an archive was stopped in stays unfinished until later archives have written each of
// those files again: only then is no file of the stopped run left beside another run's.
#pragma once

#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <vector>

namespace rq::core::model {

// What a mark says. An earlier layout's mark is empty and lists nothing: it stands for every
// file of the target's results folder.
struct UnfinishedMark {
    bool listed = false;
    std::vector<std::string> files;  // relative to the target, sorted, each once
    std::string bytes;               // the file as it was read, to be put back as it was
};

// The mark of `target`, none when it holds none; file-system failures throw
// std::filesystem::filesystem_error.
std::optional<UnfinishedMark> read_unfinished_mark(const std::string& target);

// A mark this user may not replace: another user's, in a folder with the sticky bit.
struct MarkOfAnotherUser : std::runtime_error {
    MarkOfAnotherUser(uid_t owner_, const std::string& text) : std::runtime_error(text), owner(owner_) {}
    uid_t owner;
};

// The mark's life over one archive into `target`, under the target's write lock.
class MarkKeeper {
public:
    explicit MarkKeeper(std::string target);
    // Marks the target before the first move: the files this archive `writes` (relative paths),
    // with what an earlier mark lists still to be made whole. MarkOfAnotherUser where an earlier
    // mark cannot be replaced, before any change.
    void begin(const std::set<std::string>& writes);
    // The move was undone: the mark is put back as it was found (or removed when there was
    // none). False when that failed; the mark then lists more than it must, never less.
    bool undone() noexcept;
    // The move is whole: the mark lists what an earlier mark listed that this archive did not
    // write and is still there, and goes when that is nothing.
    void finished();
    const std::optional<UnfinishedMark>& earlier() const { return earlier_; }

private:
    std::string target_, path_;
    std::optional<UnfinishedMark> earlier_;
    std::vector<std::string> earlier_files_;  // what the earlier mark stands for
    std::set<std::string> writes_;
};

}  // namespace rq::core::model
