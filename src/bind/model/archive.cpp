// The whole archive of a report: staged in a hidden folder of the target, then moved into
// place, so that a copy failing part-way leaves an earlier archive as it was.
#include "bind/model/model.h"
#include "bind/results_folder.h"

#include "core/model/folder.h"
#include "core/model/meta.h"
#include "core/tools/file_tree.h"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace rq::bind::model {

namespace core = rq::core::model;
namespace tools = rq::core::tools;

namespace {

// Hidden, so that nothing lists it, and on the target's file system, so that its files are
// renamed into place. A kill leaves it; the next archive removes it first.
constexpr const char* kStagingName = ".archive-staging.partial";
constexpr const char* kStatsKey = "full_features_stats";

// When a step is taken. The boosters and figures the copy replaces are removed first and the
// statistics file, which lists what the report wrote, goes in before the rest: until the last
// booster or figure is in place the target lacks a file its list names, so an archive killed
// part-way is refused as unfinished, never read as a mixture of two runs.
enum class Rank { List, Meta, Files };

struct RankedMove {
    Rank rank;
    tools::TreeMove move;
};

Rank rank_of(const std::string& staged_from, const std::string& staging) {
    const std::string rel = staged_from.substr(std::min(staged_from.size(), staging.size() + 1));
    const std::string meta = "results/meta";
    if (rel == meta + "/" + std::string(core::meta_member(kStatsKey).file)) return Rank::List;
    if (rel.starts_with(meta) || rel.starts_with("scripts")) return Rank::Meta;
    return Rank::Files;
}

// Removes the staging folder when the archive ends, whatever way; a target folder this archive
// made is removed too when the archive failed and left it empty.
class Staging {
public:
    Staging(std::string path, std::string target, bool made_target)
        : path_(std::move(path)), target_(std::move(target)), made_target_(made_target) {
        fs_call([&] { tools::make_private_folder(path_); });
    }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    ~Staging() {
        try {
            tools::remove_tree(path_);
        } catch (...) {  // a staging folder left behind is removed by the next archive
        }
        if (made_target_ && !done_) ::rmdir(target_.c_str());
    }
    const std::string& path() const { return path_; }
    void done() { done_ = true; }

private:
    std::string path_, target_;
    bool made_target_;
    bool done_ = false;
};

// A staged file's place in the target: the name a failure of the copy gives it.
void retarget_names(py::error_already_set& error, const std::string& staging, const std::string& target) {
    if (!error.matches(PyExc_OSError)) return;
    const std::string prefix = staging + "/";
    for (const char* attribute : {"filename", "filename2"}) {
        py::object name = error.value().attr(attribute);
        if (!py::isinstance<py::str>(name)) continue;
        const std::string path = fs_bytes(name);
        if (path.starts_with(prefix)) error.value().attr(attribute) = fs_text(target + path.substr(staging.size()));
    }
}

// Copies the whole report into the staging folder with the archive's own steps.
void stage(py::handle self, const Staging& staging, const std::string& target) {
    const py::str staged = fs_text(staging.path());
    try {
        self.attr("make_output_dirs")(staged);
        self.attr("save_scripts")(staged);
        self.attr("save_results")(staged);
    } catch (py::error_already_set& error) {
        retarget_names(error, staging.path(), target);
        throw;
    }
}

// Every step that moves the staged copy into place, planned (and so every refusal made) before
// the first is taken.
std::vector<RankedMove> planned_moves(py::handle self, const Staging& staging, const std::string& target) {
    const std::string model_dir = fs_bytes(text_form(self.attr("model_dir")));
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

void move_into_place(const std::vector<RankedMove>& moves) {
    for (const auto& [rank, move] : moves) {
        if (rank == Rank::Files && move.replaces) fs_call([&] { core::remove_name(move.to); });
    }
    for (const auto& ranked : moves) fs_call([&] { tools::apply_tree_move(ranked.move); });
}

}  // namespace

void save_all(py::handle self, py::handle output_dir) {
    WriteLock lock = lock_for_writing(output_dir);
    // Every check on the source and on the target's paths comes before the target is made, so
    // that a refused copy leaves no folder behind.
    output_folders(self, output_dir);
    const std::string target = fs_bytes(text_form(output_dir));
    const bool made_target = !core::is_folder(target);
    fs_call([&] { core::make_folder(target); });
    if (!lock) lock = lock_for_writing(output_dir);
    Staging staging(target + "/" + kStagingName, target, made_target);
    stage(self, staging, target);
    move_into_place(planned_moves(self, staging, target));
    staging.done();
}

}  // namespace rq::bind::model
