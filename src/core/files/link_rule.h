// The link rule of a walk: a link lends its owner's rights only. The walk (walk.cpp) asks it at
// each link it meets and at each folder it holds; it keeps the users who steer the walk.
#pragma once

#include "core/files/held_folder.h"
#include "core/files/write_right.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace rq::core::files {

// One walk's judge of links. This user's own links and root's are followed while no other user
// steers the walk. Another user's link is followed only where its owner could follow it and do
// what the walk is for: search every folder on the way to what it leads to, write (make and
// remove entries) in the folder it leads into for a write, read the file for a read. Once such a
// link is followed, its owner steers the rest of the walk: every later link, this user's own
// included, is judged as if it were theirs too. In a sticky folder that others may write, the
// system's protected-links rule besides: another user's link is followed only where its owner
// owns the folder. A refusal (RefusedEntry, EACCES) names the link and its owner; what cannot be
// judged is refused alike.
class LinkRule {
public:
    explicit LinkRule(Use use) : use_(use) {}

    // The link `name` of the held `folder` (status `link`, of the link itself) is about to be
    // followed, with `rest` parts of the walk after its text.
    void meet(const HeldFolder& folder, const std::string& name, const struct stat& link, std::size_t rest);
    // The walk now holds `at` with `rest` parts to go: a folder on the way of a link still being
    // walked is searched by its judges, and a link walked whole is judged where it leads.
    void hold(const HeldFolder& at, std::size_t rest);
    // The walk climbs by ".." out of `from`, and will end with `keep` parts left. Once another
    // user's link steered it, the rest of the walk is judged as that link's way (outside a judged
    // link's own text, whose way is judged already): every steering user must be able to search
    // each folder from `from` on and do what the walk is for where it ends.
    void climb(const HeldFolder& from, std::size_t keep);
    // True once another user's link steers the walk.
    bool steered() const { return !steering_.empty(); }
    // A folder is about to be made in `at`: the judges of the links being walked write there.
    void make_in(const HeldFolder& at);
    // The folder `name` was made in `at` once its judges were found to be allowed to make it
    // there (`make_in`): found this user's and empty, it is as theirs from then on, whoever made
    // it, and passes their judgement while it is that very folder (in every later walk of the
    // thread while a `KeepsMadeFolders` lives).
    void made(const HeldFolder& at, const std::string& name);
    // A read ends at what `fd` holds (a file, or a folder to list), which `shown` names: every
    // user steering the walk may read it.
    void check_read(int fd, const std::string& shown);
    // True while a judged link's text is being walked: the walk then holds each folder on its way.
    bool judging() const { return !walking_.empty(); }
    // The parts of the walk after the text of the innermost judged link being walked (0: none).
    std::size_t held_back() const { return walking_.empty() ? 0 : walking_.back().rest; }

private:
    // A link followed for another user: its owner, the link, its folder as a message names it.
    struct Borrowed {
        uid_t owner;
        std::string link, folder, kind;
    };
    // A judged link whose text the walk is going through, and who judges it.
    struct Walking {
        Borrowed link;
        std::vector<uid_t> judges;
        std::size_t rest;
        bool climbed = false;  // a ".." after the link, judged as its way
    };
    // Every judge of `walking` may do `wanted` with `at`, or the link is refused.
    void judge(const Walking& walking, const HeldFolder& at, Access wanted);
    // True when `at` is a folder `made` took for its judges'.
    bool made_for_judges(const HeldFolder& at) const;
    [[noreturn]] void refuse(const Walking& walking, uid_t judge, Right right, Access wanted, const std::string& at);
    const Writer& writer(uid_t uid);
    Use use_;
    std::vector<Borrowed> steering_;  // each steering user's first link
    std::vector<Walking> walking_;
    std::map<uid_t, Writer> writers_;
    std::set<std::pair<dev_t, ino_t>> made_;  // the folders made for the judges
};

// While one lives, a folder a walk of this thread made for the owners of the links it followed
// (`LinkRule::made`) stays theirs to every later walk of the thread, not only to the one that made
// it: the call that made it goes on into it by its path (an archive's lock and checks of its
// target).
class KeepsMadeFolders {
public:
    KeepsMadeFolders();
    ~KeepsMadeFolders();
    KeepsMadeFolders(const KeepsMadeFolders&) = delete;
    KeepsMadeFolders& operator=(const KeepsMadeFolders&) = delete;
};

}  // namespace rq::core::files
