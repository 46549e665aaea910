// Every save of a report, the whole archive and each part: staged in a hidden folder of the
// target, then moved into place step by step under the target's unfinished mark, each step undone
// when a later one fails, so that a save that fails leaves the target as it was, and one killed
// part-way leaves it refused as unfinished, never two runs taken for one.
#include "bind/model/model.h"
#include "bind/folders/results_folder.h"
#include "bind/folders/staging_folder.h"
#include "bind/folders/unfinished_target.h"

#include "core/model/folder.h"
#include "core/model/meta.h"
#include "core/model/names.h"
#include "core/files/unfinished_mark.h"
#include "core/files/file_tree.h"
#include "core/files/own_staging.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace rq::bind::model {

namespace core = rq::core::model;
namespace files = rq::core::files;

namespace {

// Hidden, so that nothing lists it, on the target's file system, so that its files are renamed
// into place, and this user's own, so that another user's leftover never stands in the way. A
// kill leaves it; the next archive of the same user removes it first, where it is marked as the
// library's (core make_private_folder).
constexpr const char* kStagingStem = ".archive-staging";
constexpr const char* kHiddenSuffix = ".partial";
// Where the files a move replaces wait, in the staging folder, until the move is whole.
constexpr const char* kAsideName = "replaced";
constexpr const char* kStatsKey = "full_features_stats";

std::string staging_name() { return std::string(kStagingStem) + "-" + std::to_string(::geteuid()) + kHiddenSuffix; }

// When a step is taken: the statistics file, which lists what the report wrote, first, then
// the other meta files and the scripts, then the boosters and figures.
enum class Rank { List, Meta, Files };

struct RankedMove {
    Rank rank;
    files::TreeMove move;
};

Rank rank_of(const std::string& staged_from, const std::string& staging) {
    const std::string rel = staged_from.substr(std::min(staged_from.size(), staging.size() + 1));
    const std::string meta = kMetaFolder;
    if (rel == meta + "/" + std::string(core::meta_member(kStatsKey).file)) return Rank::List;
    if (rel.starts_with(meta) || rel.starts_with("scripts")) return Rank::Meta;
    return Rank::Files;
}

// The staging folder (bind StagingFolder), used only through its descriptor: the savers that copy
// the report into it are given its path, which their walks start from the folder held
// (WalksFrom), so that it leads to it wherever another user moves it, and no /proc is needed.
// Removed when the save ends, whatever way, unless it holds the files of an earlier archive that a
// failed move could not put back.
using Staging = StagingFolder;

// `path` relative to the folder `top`.
std::string relative_to(const std::string& path, const std::string& top) {
    return path.substr(std::min(path.size(), top.size() + 1));
}

// True when the folder `rel` of a copy (relative to its top; "" for the top) is one `scope` writes
// into: the label folders' entries by part, "overall" apart from the symbols.
bool in_scope(const std::string& rel, const SaveScope& scope) {
    const bool meta = scope.meta || !scope.meta_key.empty();
    if (rel.empty() || rel == "results") return meta || scope.overall || scope.symbols;
    if (rel == kMetaFolder) return meta;
    const std::string below = rel.substr(std::string("results/").size());
    const std::size_t slash = below.find('/');
    if (slash == std::string::npos) return scope.overall || scope.symbols;  // a label folder
    const std::string entry = below.substr(slash + 1, below.find('/', slash + 1) - slash - 1);
    return entry == core::kOverall ? scope.overall : scope.symbols;
}

// Copies the parts of the report `scope` names into the staging folder with the savers' own
// steps, then opens up its folders, which took the source's bits: a read-only report's copy must
// be moved out of.
void stage(py::handle self, const Staging& staging, const SaveScope& scope) {
    const files::WalksFrom from_held(staging.held());
    const py::str staged = fs_text(staging.path());
    for (const auto& folder : output_folders(self, staged)) {
        const std::string path = fs_bytes(folder);
        if (in_scope(relative_to(path, staging.path()), scope)) fs_call([&] { core::make_folder(path); });
    }
    if (scope.scripts) save_scripts(self, staged);
    if (scope.meta) save_meta(self, staged);
    if (!scope.meta && !scope.meta_key.empty()) save_meta_member(self, staged, scope.meta_key);
    if (scope.overall) save_overall(self, staged);
    if (scope.symbols) save_evaluated_symbols(self, staged);
    fs_call([&] { files::open_up_tree(staging.held()); });
}

// Every step that moves the staged copy into place, planned (and so every refusal made) before
// the first is taken.
std::vector<RankedMove> planned_moves(py::handle self, const Staging& staging, const files::HeldFolder& target,
                                      const SaveScope& scope) {
    const std::string model_dir = fs_bytes(model_dir_text(self));
    py::object scripts = info_dict_of(self)["scripts"];
    std::vector<files::StagedTree> trees;
    if (scope.scripts) {
        trees.push_back(
            {staging.held(), kScriptsFolder, target, scripts.is_none() ? "" : fs_bytes(text_form(scripts)), true});
    }
    if (in_scope("results", scope)) trees.push_back({staging.held(), "results", target, model_dir + "/results", false});
    std::vector<RankedMove> moves;
    for (const auto& tree : trees) {
        for (auto& move : fs_call([&] { return files::plan_tree_move(tree, target.shown); })) {
            moves.push_back({rank_of(move.from.shown(), staging.path()), std::move(move)});
        }
    }
    std::stable_sort(moves.begin(), moves.end(),
                     [](const RankedMove& a, const RankedMove& b) { return a.rank < b.rank; });
    return moves;
}

// The meta files of an earlier run that the new run lacks: the meta files describe one run, so
// none of them stays beside the new run's. Only regular files, which a run writes: a folder or a
// link of a user's at such a name is left alone.
std::vector<files::Landing> earlier_meta_files(const Staging& staging, const files::HeldFolder& target,
                                               const SaveScope& scope) {
    std::vector<files::Landing> earlier;
    if (!scope.retire_meta) return earlier;
    files::HeldFolder meta;
    try {
        meta = files::enter(files::enter(target, "results"), "meta");
    } catch (const std::filesystem::filesystem_error&) {
        return earlier;  // no meta folder: no earlier run's meta file
    }
    for (const auto& member : core::meta_members()) {
        const std::string name(member.file);
        struct stat st{};
        const bool there = ::fstatat(meta.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
        const std::string staged = std::string(kMetaFolder) + "/" + name;
        if (there && ::fstatat(staging.held().get(), staged.c_str(), &st, 0) != 0) earlier.push_back({meta, name});
    }
    return earlier;
}

// A failed move that could not be undone: its error says so, and how to mend the target.
[[noreturn]] void raise_left_unfinished(py::error_already_set& failure, const Staging& staging,
                                        const std::string& target) {
    raise_with_more(failure, "; the archive could not be undone: '" + target + "' is left unfinished ('" +
                                 files::kUnfinishedMark + "'), the earlier files it replaced kept in '" +
                                 staging.path() + "'; archive into it again to make it whole");
}

// Takes the planned steps under the target's unfinished mark (core MarkKeeper): a kill leaves the
// mark, listing what this archive moves, so that the target is refused as unfinished until an
// archive has written those files again; any failure undoes every step taken and puts the mark
// back as it was found. Once the move is whole the mark keeps only what an earlier stopped
// archive left unwritten.
void move_into_place(const std::vector<RankedMove>& moves, const std::vector<files::Landing>& retired, Staging& staging,
                     const files::HeldFolder& target) {
    files::MarkKeeper mark = fs_call([&] { return files::MarkKeeper(target); });
    WrittenFiles written(staging.path(), target.shown);
    for (const auto& entry : retired) written.add(entry);
    for (const auto& ranked : moves) written.add(ranked.move);
    const files::HeldFolder aside = fs_call([&] {
        if (::mkdirat(staging.held().get(), kAsideName, S_IRWXU) != 0) {
            throw std::filesystem::filesystem_error("mkdir", target.shown,
                                                    std::error_code(errno, std::generic_category()));
        }
        return files::enter(staging.held(), kAsideName);
    });
    begin_mark(mark, written.files(), target.shown, aside);
    files::TreeMover mover(aside);
    try {
        fs_call([&] {
            for (const auto& path : retired) mover.retire(path);
            for (const auto& ranked : moves) mover.apply(ranked.move);
        });
    } catch (py::error_already_set& failure) {
        if (mover.undo()) {
            mark.undone();
            throw;
        }
        staging.keep();  // it holds earlier files the undo could not put back
        raise_left_unfinished(failure, staging, target.shown);
    }
    fs_call([&] { mark.finished(); });
}

}  // namespace

std::pair<ReadLock, WriteLock> lock_source_and_target(py::handle self, py::handle output_dir) {
    return lock_copy(model_dir_text(self), output_dir);
}

SaveScope scope_of(std::initializer_list<bool SaveScope::*> parts) {
    SaveScope scope;
    for (const auto part : parts) scope.*part = true;
    return scope;
}

SaveScope whole_archive() {
    return scope_of(
        {&SaveScope::scripts, &SaveScope::meta, &SaveScope::overall, &SaveScope::symbols, &SaveScope::retire_meta});
}

void save_whole(py::handle self, py::handle output_dir, const SaveScope& scope) {
    // Before either lock: a copy into its own source would wait for itself.
    check_target(self, output_dir);
    // The source stays as loaded while it is copied: its writer in progress is waited for, and
    // the next one waits for the copy.
    auto [source, lock] = lock_source_and_target(self, output_dir);
    // Every check on the source and on the target's paths comes before the target is made, so
    // that a refused copy leaves no folder behind.
    check_not_stale(self);
    output_folders(self, output_dir);
    const std::string target = fs_bytes(text_form(output_dir));
    MadeFolder made(target);
    if (!lock) {
        try {
            lock = lock_for_writing(output_dir);
        } catch (py::error_already_set& refused) {
            // another writer's lock: its holder archives into what was made; any other failure
            // leaves nothing behind
            if (refused.matches(PyExc_BlockingIOError)) made.keep();
            throw;
        }
    }
    // A target this user may not write into is refused naming it, before the staging folder.
    check_writable_folder(output_dir);
    const files::HeldFolder& held = made.held();
    {
        // An earlier layout's leftover of this user's; another user's, or one the library cannot
        // tell it made, is passed over.
        try {
            files::clear_leftover(held, std::string(kStagingStem) + kHiddenSuffix);
        } catch (...) {
        }
    }
    // Every error names the target's paths, never the staging folder's, which goes whatever fails.
    Staging staging(held, staging_name(), target);
    staging.run([&] {
        stage(self, staging, scope);
        const auto moves = planned_moves(self, staging, held, scope);
        move_into_place(moves, earlier_meta_files(staging, held, scope), staging, held);
    });
    made.keep();
}

}  // namespace rq::bind::model
