/*
 * Collects which files a move into a target touches, and words the refusals for a target left
 * part-written. Staged moves and retired entries both go into one sorted set of paths relative to
 * the target, so a path reported twice is listed once. That set is what a mark is begun with. The
 * message builders read a mark back: its form decides between "may be unfinished" and "is
 * unfinished", and its writer picks the wording.
 */
#include "bind/folders/unfinished_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace rq::bind {

namespace {

namespace files = core::files;

constexpr std::size_t kNamedFiles = 5;  // the files a refusal names

// `path` relative to the folder `top`.
std::string relative_to(const std::string& path, const std::string& top) {
    // Skips `top` and the slash after it: "/t/a/b" below "/t" drops 3 characters and gives "a/b".
    // `path` must start with `top`, which is not checked. The min keeps substr from throwing where
    // `path` is `top` itself; the result is then empty.
    return path.substr(std::min(path.size(), top.size() + 1));
}

// What the writer of a mark does, and who is to do it again.
const char* verb_of(files::MarkWriter writer) { return writer == files::MarkWriter::Copy ? "copy" : "archive"; }

const char* stopped_one(files::MarkWriter writer) {
    return writer == files::MarkWriter::Copy ? "a copy" : "an archive";
}

}  // namespace

void WrittenFiles::add(const files::TreeMove& move) {
    // Only a rename brings a staged entry into the target; the other operations add nothing here.
    if (move.op != files::TreeMove::Op::Rename) return;
    const std::string rel = relative_to(move.from.shown(), staged_);
    const files::HeldFolder from = file_call([&] { return walker_.folder_of(move.from); });
    struct stat st{};
    // Links are not followed, so a link to a folder is listed as one entry, as is a name that
    // cannot be read.
    if (::fstatat(from.get(), move.from.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
        files_.insert(rel);
        return;
    }
    const auto below = file_call([&] { return files::files_below(files::enter(from, move.from.name)); });
    for (const auto& file : below) files_.insert(rel + "/" + file);
}

void WrittenFiles::add(const files::Landing& retired) { files_.insert(relative_to(retired.shown(), target_)); }

void begin_mark(files::MarkKeeper& mark, const std::set<std::string>& written, const std::string& target,
                const files::HeldFolder& aside) {
    try {
        file_call([&] { mark.begin(written, aside); });
    } catch (const files::MarkOfAnotherUser& e) {
        const std::string owner = files::user_label(e.owner);
        // With no earlier mark to read a writer from, the message speaks of an archive.
        const files::MarkWriter stopped = mark.earlier() ? mark.earlier()->writer : files::MarkWriter::Archive;
        raise_os_error(EPERM,
                       "the target '" + target + "' is unfinished: " + stopped_one(stopped) +
                           " was stopped in it, and its mark '" + files::kUnfinishedMark + "' belongs to " + owner +
                           ", which this user may not replace in this folder (its sticky bit lets only a file's "
                           "owner replace it); ask " +
                           owner + " to " + verb_of(stopped) + " into it again",
                       target + "/" + files::kUnfinishedMark);
    }
}

std::string unfinished_state(const files::UnfinishedMark& mark, const std::string& folder) {
    // These forms tell nothing about a stopped writer, so the user is told to move the entry away
    // first.
    if (mark.form == files::MarkForm::Foreign || mark.form == files::MarkForm::Other) {
        const std::string ask = mark.owner == ::geteuid() ? "" : " (or ask " + files::user_label(mark.owner) + " to)";
        return "may be unfinished: " + files::not_a_mark(mark, folder + "/" + files::kUnfinishedMark) +
               ", so whether one was stopped in it cannot be told; move it away" + ask +
               ", then archive or copy into it again";
    }
    std::string why = "is unfinished: " + std::string(stopped_one(mark.writer)) +
                      " into it was stopped while moving its files into place ('" + files::kUnfinishedMark + "'); " +
                      verb_of(mark.writer) + " into it again";
    if (!mark.files.empty()) why += " to write again what it lists: " + named_files(mark.files);
    return why;
}

std::string named_files(const std::vector<std::string>& paths) {
    std::string text;
    // With seven paths the first five are quoted and " and 2 more" follows; an empty list gives an
    // empty text.
    for (std::size_t k = 0; k < std::min(paths.size(), kNamedFiles); ++k) text += (k ? ", '" : "'") + paths[k] + "'";
    if (paths.size() > kNamedFiles) text += " and " + std::to_string(paths.size() - kNamedFiles) + " more";
    return text;
}

}  // namespace rq::bind
