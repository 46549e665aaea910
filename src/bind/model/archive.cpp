// The whole archive of a report: staged in a hidden folder of the target, then moved into
// place step by step, each step undone when a later one fails, so that an archive that fails
// leaves an earlier archive as it was.
#include "bind/model/model.h"
#include "bind/results_folder.h"

#include "core/model/folder.h"
#include "core/model/meta.h"
#include "core/model/unfinished_mark.h"
#include "core/tools/file_tree.h"

#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace rq::bind::model {

namespace core = rq::core::model;
namespace tools = rq::core::tools;

namespace {

// Hidden, so that nothing lists it, on the target's file system, so that its files are renamed
// into place, and this user's own, so that another user's leftover never stands in the way. A
// kill leaves it; the next archive of the same user removes it first.
constexpr const char* kStagingStem = ".archive-staging";
constexpr const char* kHiddenSuffix = ".partial";
// Where the files a move replaces wait, in the staging folder, until the move is whole.
constexpr const char* kAsideName = "replaced";
constexpr const char* kStatsKey = "full_features_stats";
constexpr const char* kMetaFolder = "results/meta";
// A new folder's bits before the umask, as the host's makedirs gives them.
constexpr mode_t kFolderBits = S_IRWXU | S_IRWXG | S_IRWXO;

std::string staging_name() { return std::string(kStagingStem) + "-" + std::to_string(::geteuid()) + kHiddenSuffix; }

// When a step is taken: the statistics file, which lists what the report wrote, first, then
// the other meta files and the scripts, then the boosters and figures.
enum class Rank { List, Meta, Files };

struct RankedMove {
    Rank rank;
    tools::TreeMove move;
};

Rank rank_of(const std::string& staged_from, const std::string& staging) {
    const std::string rel = staged_from.substr(std::min(staged_from.size(), staging.size() + 1));
    const std::string meta = kMetaFolder;
    if (rel == meta + "/" + std::string(core::meta_member(kStatsKey).file)) return Rank::List;
    if (rel.starts_with(meta) || rel.starts_with("scripts")) return Rank::Meta;
    return Rank::Files;
}

// The target folder with the parents it lacked, each made by this archive, outermost first: a
// failed archive removes again (while empty) what it made itself, never a folder another
// process made meanwhile, which may be that archive's own target.
class MadeTarget {
public:
    explicit MadeTarget(const std::string& target) {
        std::vector<std::filesystem::path> missing;
        for (std::filesystem::path p = std::filesystem::absolute(target).lexically_normal(); !p.empty();
             p = p.parent_path()) {
            if (core::path_exists(p.string()) || p == p.parent_path()) break;
            missing.push_back(p);
        }
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            if (::mkdir(it->c_str(), kFolderBits) == 0) {
                made_.push_back(it->string());
            } else if (errno != EEXIST) {
                break;  // the full make below names the failure
            }
        }
        fs_call([&] { core::make_folder(target); });
    }
    MadeTarget(const MadeTarget&) = delete;
    MadeTarget& operator=(const MadeTarget&) = delete;
    ~MadeTarget() {
        if (kept_) return;
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::rmdir(it->c_str());
    }
    void keep() { kept_ = true; }

private:
    std::vector<std::string> made_;
    bool kept_ = false;
};

// Removes the staging folder when the archive ends, whatever way, unless it holds the files of
// an earlier archive that a failed move could not put back.
class Staging {
public:
    explicit Staging(const std::string& target) : path_(target + "/" + staging_name()) {
        fs_call([&] { tools::make_private_folder(path_); });
    }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    ~Staging() {
        if (kept_) return;
        try {
            tools::remove_tree(path_);
        } catch (...) {  // a staging folder left behind is removed by the next archive
        }
    }
    const std::string& path() const { return path_; }
    void keep() { kept_ = true; }

private:
    std::string path_;
    bool kept_ = false;
};

// A staged file's place in the target: the name a failure gives it. A move from the staging
// folder onto the same name in the target is then named once.
void retarget_names(py::error_already_set& error, const std::string& staging, const std::string& target) {
    if (!error.matches(PyExc_OSError)) return;
    const std::string prefix = staging + "/";
    for (const char* attribute : {"filename", "filename2"}) {
        py::object name = error.value().attr(attribute);
        if (!py::isinstance<py::str>(name)) continue;
        const std::string path = fs_bytes(name);
        if (path.starts_with(prefix)) error.value().attr(attribute) = fs_text(target + path.substr(staging.size()));
    }
    if (error.value().attr("filename").equal(error.value().attr("filename2"))) {
        error.value().attr("filename2") = py::none();
    }
}

// Runs `step`, its errors naming staged files by their place in the target.
template <class Step>
void in_target_names(const Staging& staging, const std::string& target, Step&& step) {
    try {
        step();
    } catch (py::error_already_set& error) {
        retarget_names(error, staging.path(), target);
        throw;
    }
}

// Copies the whole report into the staging folder with the archive's own steps, then opens up
// its folders, which took the source's bits: a read-only report's copy must be moved out of.
void stage(py::handle self, const Staging& staging) {
    const py::str staged = fs_text(staging.path());
    self.attr("make_output_dirs")(staged);
    self.attr("save_scripts")(staged);
    self.attr("save_results")(staged);
    fs_call([&] { tools::open_up_tree(staging.path()); });
}

// Every step that moves the staged copy into place, planned (and so every refusal made) before
// the first is taken.
std::vector<RankedMove> planned_moves(py::handle self, const Staging& staging, const std::string& target) {
    const std::string model_dir = fs_bytes(model_dir_text(self));
    py::object scripts = self.attr("info_dict")["scripts"];
    const std::vector<tools::StagedTree> trees = {
        {staging.path() + "/scripts", target + "/scripts", scripts.is_none() ? "" : fs_bytes(text_form(scripts)), true},
        {staging.path() + "/results", target + "/results", model_dir + "/results", false},
    };
    std::vector<RankedMove> moves;
    for (const auto& tree : trees) {
        if (!core::path_exists(tree.staged)) continue;
        for (auto& move : fs_call([&] { return tools::plan_tree_move(tree, target); })) {
            moves.push_back({rank_of(move.from, staging.path()), std::move(move)});
        }
    }
    std::stable_sort(moves.begin(), moves.end(),
                     [](const RankedMove& a, const RankedMove& b) { return a.rank < b.rank; });
    return moves;
}

// The meta files of an earlier run that the new run lacks: the meta files describe one run, so
// none of them stays beside the new run's. Only regular files, which a run writes: a folder or a
// link of a user's at such a name is left alone.
std::vector<std::string> earlier_meta_files(const Staging& staging, const std::string& target) {
    std::vector<std::string> earlier;
    for (const auto& member : core::meta_members()) {
        const std::string name = "/" + std::string(kMetaFolder) + "/" + std::string(member.file);
        std::error_code ec;
        const bool there = std::filesystem::is_regular_file(std::filesystem::symlink_status(target + name, ec));
        if (there && !core::path_exists(staging.path() + name)) earlier.push_back(target + name);
    }
    return earlier;
}

// Every file the move writes or retires, by its path in the target: a folder the target lacks
// is renamed in whole, so its files are listed from the staged copy.
std::set<std::string> written_files(const std::vector<RankedMove>& moves, const std::vector<std::string>& retired,
                                    const Staging& staging, const std::string& target) {
    std::set<std::string> written;
    for (const auto& path : retired) written.insert(path.substr(target.size() + 1));
    for (const auto& ranked : moves) {
        const tools::TreeMove& move = ranked.move;
        if (move.op != tools::TreeMove::Op::Rename) continue;
        const std::string rel = move.from.substr(staging.path().size() + 1);
        struct stat st{};
        if (::lstat(move.from.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            written.insert(rel);
            continue;
        }
        for (const auto& file : fs_call([&] { return tools::files_below(move.from); }))
            written.insert(rel + "/" + file);
    }
    return written;
}

// Marks the target (core MarkKeeper::begin); another user's mark that this user may not replace
// is refused naming it, its owner and what to do, before any file of the target changes.
void begin_mark(core::MarkKeeper& mark, const std::set<std::string>& written, const std::string& target) {
    try {
        fs_call([&] { mark.begin(written); });
    } catch (const core::MarkOfAnotherUser& e) {
        const std::string owner = tools::user_label(e.owner);
        raise_os_error(EPERM,
                       "the target '" + target + "' is unfinished: an archive was stopped in it, and its mark '" +
                           core::kUnfinishedMark + "' belongs to " + owner +
                           ", which this user may not replace in this folder (its sticky bit lets only a file's "
                           "owner replace it); ask " +
                           owner + " to archive into it again",
                       target + "/" + core::kUnfinishedMark);
    }
}

// A failed move that could not be undone: its error says so, and how to mend the target.
[[noreturn]] void raise_left_unfinished(py::error_already_set& failure, const Staging& staging,
                                        const std::string& target) {
    py::object error = failure.value();
    py::object text = error.attr("strerror");
    const std::string what = text.is_none() ? std::string() : fs_bytes(text);
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())));
    py::object again = type(error.attr("errno"),
                            fs_text(what + "; the archive could not be undone: '" + target + "' is left unfinished ('" +
                                    core::kUnfinishedMark + "'), the earlier files it replaced kept in '" +
                                    staging.path() + "'; archive into it again to make it whole"),
                            error.attr("filename"), py::none(), error.attr("filename2"));
    if (failure.trace()) error.attr("__traceback__") = failure.trace();
    again.attr("__cause__") = error;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(again.ptr())), again.ptr());
    throw py::error_already_set();
}

// Takes the planned steps under the target's unfinished mark (core MarkKeeper): a kill leaves the
// mark, listing what this archive moves, so that the target is refused as unfinished until an
// archive has written those files again; any failure undoes every step taken and puts the mark
// back as it was found. Once the move is whole the mark keeps only what an earlier stopped
// archive left unwritten.
void move_into_place(const std::vector<RankedMove>& moves, const std::vector<std::string>& retired, Staging& staging,
                     const std::string& target) {
    const std::string aside = staging.path() + "/" + kAsideName;
    core::MarkKeeper mark = fs_call([&] { return core::MarkKeeper(target); });
    const std::set<std::string> written = written_files(moves, retired, staging, target);
    fs_call([&] {
        if (::mkdir(aside.c_str(), S_IRWXU) != 0) {
            throw std::filesystem::filesystem_error("mkdir", target, std::error_code(errno, std::generic_category()));
        }
    });
    begin_mark(mark, written, target);
    tools::TreeMover mover(aside);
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
        raise_left_unfinished(failure, staging, target);
    }
    fs_call([&] { mark.finished(); });
}

}  // namespace

void save_all(py::handle self, py::handle output_dir) {
    // Before either lock: a copy into its own source would wait for itself.
    check_target(self, output_dir);
    // The source stays as loaded while it is copied: its writer in progress is waited for, and
    // the next one waits for the copy.
    const ReadLock source = lock_for_reading(model_dir_text(self));
    WriteLock lock = lock_for_writing(output_dir);
    // Every check on the source and on the target's paths comes before the target is made, so
    // that a refused copy leaves no folder behind.
    output_folders(self, output_dir);
    const std::string target = fs_bytes(text_form(output_dir));
    MadeTarget made(target);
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
    {
        // An earlier layout's leftover of this user's; another user's is passed over.
        try {
            tools::remove_tree(target + "/" + kStagingStem + kHiddenSuffix);
        } catch (...) {
        }
    }
    Staging staging(target);
    // Every error names the target's paths, never the staging folder's.
    in_target_names(staging, target, [&] {
        stage(self, staging);
        const auto moves = planned_moves(self, staging, target);
        move_into_place(moves, earlier_meta_files(staging, target), staging, target);
    });
    made.keep();
}

}  // namespace rq::bind::model
