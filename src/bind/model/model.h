// The model info archive's bindings: conversions between the host's objects and the
// core's names, paths and index, and the operations of `ModelInfo`.
#pragma once

#include "bind/common.h"
#include "bind/folders/results_folder.h"
#include "bind/frame.h"
#include "core/model/folder.h"
#include "core/model/loaded_state.h"
#include "core/model/meta.h"
#include "core/files/file_tree.h"

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace rq::bind::model {

// ---- conversions --------------------------------------------------------------------

// The text form of a filter attribute, or nothing when it is none.
std::optional<std::string> filter_text(py::handle value);
// The object's three filters, read in the order horizon, iteration count, signal.
core::model::Filters filters_of(py::handle self);
// The loaded folder `self.model_dir`, read as a path (path_text).
py::str model_dir_text(py::handle self);
// Host path strings of file-system names.
py::list fs_texts(const std::vector<std::string>& names);

// Runs a core call, raising its file-system failures as the host's OSError (whose
// subclass follows the error number).
template <class F>
auto fs_call(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const core::model::FolderError& e) {
        raise_os_error(e.code, e.what(), e.path);
    } catch (const std::filesystem::filesystem_error& e) {
        raise_file_error(e);
    }
}

// `self.info_dict`, refused before initialize_info_dict (AttributeError, as a missing attribute
// is, saying what to call first).
py::object info_dict_of(py::handle self);
// `self.info_dict["results"]`.
py::dict results_of(py::handle self);
// The label keys of an index's results, in its order.
std::vector<py::str> label_keys(py::handle results);
// The symbol keys of the first label entry (none without a label entry).
std::vector<py::str> symbol_keys(py::handle results, const std::vector<py::str>& labels);
// The keys of a mapping as file-system bytes, in its order; none for anything else.
std::vector<std::string> keys_of(py::handle value);

// Refuses with ValueError a filter whose key a level of the report lacks (`step`), naming the
// filter and what the level holds (core unheld_key_message).
[[noreturn]] void refuse_unheld(const core::model::Narrowing& step, const core::model::Filters& filters,
                                std::string_view where, const std::vector<std::string>& held);
// Refuses a horizon filter naming no label entry of the index, before anything is looked up
// under it.
void check_horizon_held(py::handle self);

// Refuses a target folder that is the loaded folder or lies inside it.
void check_target(py::handle self, py::handle output_dir);
// Refuses with ValueError a path to be written that lies outside `root` once links and
// relative parts are resolved.
void check_inside(py::handle path, py::handle root);
// Refuses with ValueError a file the archive is to read that is no regular file (a pipe,
// a device, a socket, a folder), by its status alone; a missing file is left to its reader.
void check_file(py::handle path);
// Copies the file `source` to `target` (within the copy's folder `root`); none copies nothing.
void copy_file(py::handle source, const py::str& target, py::handle root);
// The path a file the index names takes in `folder`: its own name, refused when it would lead
// outside the folder.
py::str copy_target(py::handle source, const py::str& folder);
// Copies one file the index names into `folder` (within the copy's folder `root`) under its
// own name.
void copy_into(py::handle source, const py::str& folder, py::handle root);
// `save_data` of the tools namespace, writing `target` within the copy's folder `root`.
void save_data(py::handle data, const char* dtype, const py::str& target, py::handle root);

// ---- operations, one per concern ---------------------------------------------------
// The methods read their `output_dir` as a path at entry (model_info.cpp): each operation
// below takes it as text. The `save_*` operations write straight into their folder, the staging
// folder of `save_whole`, which every public saver goes through.

void initialize_info_dict(py::handle self);
// Refuses a folder an archive was stopped in: any entry at the unfinished mark's name.
void check_no_unfinished_mark(const std::string& model_dir);
// The same, of the model folder `model_dir` held as `held`.
void check_no_unfinished_mark(const std::string& model_dir, const rq::core::files::HeldFolder& held);
// The loaders that keep states read them with `reader`, the read's own (model_info.cpp `reading`).
void load_overall(py::handle self, rq::core::model::StateReader& reader);
void load_evaluated_symbols(py::handle self, rq::core::model::StateReader& reader);
// Checks a copy into `output_dir` (the source's files, the names, the target's paths) and
// returns the folders it makes, making none.
std::vector<py::str> output_folders(py::handle self, py::handle output_dir);
void make_output_dirs(py::handle self, py::handle output_dir);
void save_overall(py::handle self, py::handle output_dir);
void save_evaluated_symbols(py::handle self, py::handle output_dir);
// The loaded folder's read lock and the copy's write lock, taken in the one order every copy takes
// them (the folders' identities).
std::pair<ReadLock, WriteLock> lock_source_and_target(py::handle self, py::handle output_dir);

void load_scripts(py::handle self, rq::core::model::StateReader& reader);
void save_scripts(py::handle self, py::handle output_dir);
void load_meta(py::handle self);
void save_meta(py::handle self, py::handle output_dir);
void load_meta_member(py::handle self, const std::string& key, rq::core::model::StateReader& reader);
void save_meta_member(py::handle self, py::handle output_dir, const std::string& key);
// Refuses (check_file) every meta file the index holds as a path to be copied.
void check_meta_files(py::handle self);

// ---- what a load saw, and what a saver copies ------------------------------------------

// The report's folders, relative to the model folder.
inline constexpr const char* kMetaFolder = "results/meta";
inline constexpr const char* kScriptsFolder = "scripts";

using StateKind = rq::core::model::StateKind;

// Keeps what a load saw of `rel` (relative to the model folder): its state (core loaded_state),
// which a later save compares with the folder as it is then.
void keep_state(py::handle self, const std::string& rel, StateKind kind, const std::string& state);
// Forgets what loads saw below `below` (everything, when empty): an index made anew.
void forget_states(py::handle self, const std::string& below = "");
// Refuses (RuntimeError) to save a `ModelInfo` whose folder was written again since its loads: any
// file or folder a load kept whose state differs now. Its entries and the folder's files would be
// two runs'. Nothing for a `ModelInfo` never loaded.
void check_not_stale(py::handle self);

// What a saver writes: staged whole in a private folder of the target, then moved into place
// under the target's unfinished mark (archive.cpp). Each part's files replace the target's files
// of the same names; `retire_meta` also retires the target's meta files the saved run lacks.
struct SaveScope {
    bool scripts = false;
    bool meta = false;     // every meta file of the `ModelInfo`
    std::string meta_key;  // else, when not empty, this meta file alone
    bool overall = false;
    bool symbols = false;
    bool retire_meta = false;
};
// The scope that sets the flags `parts`, as `{&SaveScope::meta}`.
SaveScope scope_of(std::initializer_list<bool SaveScope::*> parts);
// The scope of `save_all`: every part, every folder made, no earlier run's meta file kept.
SaveScope whole_archive();
// Saves `scope` of the report into `output_dir`, under the source's read lock and the target's
// write lock, after refusing a stale `ModelInfo` (check_not_stale).
void save_whole(py::handle self, py::handle output_dir, const SaveScope& scope);

void define_model_info(Body& body);

}  // namespace rq::bind::model
