#include "core/files/link_rule.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <set>
#include <system_error>

namespace rq::core::files {

namespace {

// A folder where others may plant links and the kernel protects its users from them: sticky, and
// writable by others than its owner.
bool sticky_and_shared(const struct stat& folder) {
    return (folder.st_mode & S_ISVTX) != 0 && others_may_write(folder);
}

// The folder a link lies in, as a refusal describes it.
std::string kind_of_folder(const struct stat& st) {
    if (sticky_and_shared(st)) return "a sticky folder that others may write";
    if (others_may_write(st)) return "a folder that others may write";
    return "a folder that only " + user_label(st.st_uid) + " may write";
}

// A user other than this one and root: their links lend only their own rights.
bool another_user(uid_t uid) { return uid != ::geteuid() && uid != 0; }

// What `wanted` is to a message: "search", "write", "read".
const char* verb_of(Access wanted) {
    switch (wanted) {
        case Access::Search: return "search";
        case Access::WriteSearch: return "write";
        case Access::Read: return "read";
    }
    return "use";
}

// Where the link leads, as a refusal says it; `climbed`, by a ".." after it.
std::string place_of(Access wanted, const std::string& at, bool climbed) {
    if (climbed && wanted == Access::Search) return "a '..' after it leads the walk through '" + at + "'";
    if (climbed) return "a '..' after it leads into '" + at + "'";
    switch (wanted) {
        case Access::Search: return "its way passes '" + at + "'";
        case Access::WriteSearch: return "leads into '" + at + "'";
        case Access::Read: return "leads to '" + at + "'";
    }
    return "leads to '" + at + "'";
}

[[noreturn]] void refuse_text(const std::string& text, const std::string& link) {
    throw RefusedEntry(EACCES, text, link);
}

// The folders made for links' owners that this thread keeps as theirs (KeepsMadeFolders), and how
// many keepers live.
thread_local std::set<std::pair<dev_t, ino_t>> kept_made;
thread_local int keeping_depth = 0;

}  // namespace

void LinkRule::meet(const HeldFolder& folder, const std::string& name, const struct stat& link, std::size_t rest) {
    const uid_t owner = link.st_uid;
    struct stat st{};
    if (::fstat(folder.get(), &st) != 0) {
        throw std::filesystem::filesystem_error("stat", folder.shown, std::error_code(errno, std::generic_category()));
    }
    const Borrowed met{owner, folder.child(name), folder.shown, kind_of_folder(st)};
    if (sticky_and_shared(st) && owner != ::geteuid() && owner != st.st_uid) {
        const std::string label = user_label(owner);
        refuse_text("'" + met.link + "' is a link owned by " + label + " in '" + met.folder + "', " + met.kind +
                        ": no write follows another user's link there; remove it, or ask " + label + " to",
                    met.link);
    }
    Walking walking{met, {}, rest};
    for (const Borrowed& steering : steering_) walking.judges.push_back(steering.owner);
    const bool borrowed = another_user(owner);
    if (borrowed && std::ranges::find(walking.judges, owner) == walking.judges.end()) {
        walking.judges.push_back(owner);
        steering_.push_back(met);
    }
    if (walking.judges.empty()) return;  // one's own or root's, and nobody else steers
    // Its owner and every steering user pass through the folder that holds it.
    judge(walking, folder, Access::Search);
    walking_.push_back(std::move(walking));
}

void LinkRule::hold(const HeldFolder& at, std::size_t rest) {
    while (!walking_.empty() && rest <= walking_.back().rest) {
        const Walking walked = std::move(walking_.back());
        walking_.pop_back();
        judge(walked, at, use_ == Use::Write ? Access::WriteSearch : Access::Search);
    }
    if (!walking_.empty()) judge(walking_.back(), at, Access::Search);
}

void LinkRule::climb(const HeldFolder& from, std::size_t keep) {
    if (steering_.empty() || judging()) return;
    Walking walking{steering_.back(), {}, keep, true};
    for (const Borrowed& steering : steering_) walking.judges.push_back(steering.owner);
    judge(walking, from, Access::Search);
    walking_.push_back(std::move(walking));
}

void LinkRule::make_in(const HeldFolder& at) {
    for (const Walking& walking : walking_) judge(walking, at, Access::WriteSearch);
}

void LinkRule::made(const HeldFolder& at, const std::string& name) {
    if (walking_.empty()) return;  // nobody judges it
    Fd fd(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) return;
    // Empty, it holds nothing its judges could not have made: another folder put at its name
    // meanwhile by someone who may write there is judged as any folder is.
    try {
        if (!entries_of({std::make_shared<Fd>(std::move(fd)), at.child(name)}, true).empty()) return;
    } catch (const std::filesystem::filesystem_error&) {
        return;
    }
    made_.insert({st.st_dev, st.st_ino});
    if (keeping_depth > 0) kept_made.insert({st.st_dev, st.st_ino});
}

bool LinkRule::made_for_judges(const HeldFolder& at) const {
    if (made_.empty() && kept_made.empty()) return false;
    struct stat st{};
    if (::fstat(at.get(), &st) != 0 || st.st_uid != ::geteuid()) return false;
    return made_.contains({st.st_dev, st.st_ino}) || kept_made.contains({st.st_dev, st.st_ino});
}

KeepsMadeFolders::KeepsMadeFolders() { ++keeping_depth; }

KeepsMadeFolders::~KeepsMadeFolders() {
    if (--keeping_depth == 0) kept_made.clear();
}

void LinkRule::check_read(int fd, const std::string& shown) {
    for (const Borrowed& steering : steering_) {
        const Right right = may(writer(steering.owner), fd, Access::Read);
        if (right != Right::May) refuse({steering, {steering.owner}, 0}, steering.owner, right, Access::Read, shown);
    }
}

void LinkRule::judge(const Walking& walking, const HeldFolder& at, Access wanted) {
    if (made_for_judges(at)) return;
    for (const uid_t judge : walking.judges) {
        const Right right = may(writer(judge), at.get(), wanted);
        if (right != Right::May) refuse(walking, judge, right, wanted, at.shown);
    }
}

void LinkRule::refuse(const Walking& walking, uid_t judge, Right right, Access wanted, const std::string& at) {
    const Borrowed& met = walking.link;
    const std::string owner = user_label(met.owner), label = user_label(judge);
    const std::string may_not = right == Right::MayNot ? " may not " : " is not known to be allowed to ";
    std::string text = "'" + met.link + "' is a link owned by " + owner + " in '" + met.folder + "', " + met.kind +
                       ", and " + place_of(wanted, at, walking.climbed) + ", which " + label + may_not +
                       verb_of(wanted);
    const std::string lends = "a link lends its owner's rights only";
    if (judge == met.owner) refuse_text(text + ": " + lends + "; remove it, or ask " + owner + " to", met.link);
    // A link met after another user's: that user's link is the one to remove.
    const auto steering = std::ranges::find(steering_, judge, &Borrowed::owner);
    const std::string& blamed = steering->link;
    refuse_text(text + ", and the walk came to it through '" + blamed + "', a link owned by " + label +
                    ", so it leads only where " + label + " could go: " + lends + "; remove '" + blamed + "', or ask " +
                    label + " to",
                blamed);
}

const Writer& LinkRule::writer(uid_t uid) {
    auto found = writers_.find(uid);
    if (found == writers_.end()) found = writers_.emplace(uid, writer_of_user(uid)).first;
    return found->second;
}

}  // namespace rq::core::files
