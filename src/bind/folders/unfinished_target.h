// A target an archive or a folder copy was stopped in while it moved its files into place (core
// unfinished mark): the files a move lists in the mark, the mark begun, and the words that refuse
// a marked folder and say what makes it whole.
#pragma once

#include "bind/common.h"

#include "core/files/unfinished_mark.h"
#include "core/files/file_tree.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace rq::bind {

// The files a move into a target writes or retires, by their paths in the target: a staged entry
// by its path below `staged`, the staged folder that stands for the target, and a retired one by
// its path below `target`. A folder the target lacks is renamed in whole, so its files are listed
// from the staged copy.
class WrittenFiles {
public:
    WrittenFiles(std::string staged, std::string target) : staged_(std::move(staged)), target_(std::move(target)) {}
    void add(const core::files::TreeMove& move);
    void add(const core::files::Landing& retired);
    const std::set<std::string>& files() const { return files_; }

private:
    std::string staged_, target_;
    core::files::PlaceWalker walker_;
    std::set<std::string> files_;
};

// Marks the target `target` (core MarkKeeper::begin), the entry found at the mark's name kept in
// `aside`; another user's mark that this user may not replace is refused naming it, its owner and
// what to do, before any file of the target changes.
void begin_mark(core::files::MarkKeeper& mark, const std::set<std::string>& written, const std::string& target,
                const core::files::HeldFolder& aside);

// Why the folder `folder`, with `mark` at its mark's name, is refused, and what makes it whole: "is
// unfinished: an archive into it was stopped ...; archive into it again to write again what it
// lists: ...", a copy's as a copy; where what stands there is no mark, "may be unfinished: '<path>'
// is a pipe that belongs to <user>, ...", saying what it is and whose.
std::string unfinished_state(const core::files::UnfinishedMark& mark, const std::string& folder);

// The names of a few of `paths` (relative to their folder), with how many more there are.
std::string named_files(const std::vector<std::string>& paths);

}  // namespace rq::bind
