// `ModelEvaluator`: the report run, its folders, meta files and booster files, and the
// public one-call entry.
#include "bind/calls.h"
#include "bind/shapes.h"
#include "bind/model/model.h"
#include "bind/model/report.h"

#include "core/model/folder.h"
#include "core/files/file_tree.h"

#include <system_error>

namespace rq::bind::model {

namespace {

// Meta files in writing order: file name, content name, key of a label column's details.
struct MetaFile {
    const char* file;
    const char* content;
    const char* key;
    // When set, the file is skipped if its value is falsy for all label columns. One column with a
    // value is enough to have the file written, with the empty columns in it too.
    bool skipped_when_all_empty;
};
// meta_writes pairs its mappings with these rows by position, and the rows' order is the writing
// order. The key in the details need not match the file's name: feature_importance.json is read
// from "importance".
constexpr MetaFile kMetaFiles[] = {
    {"full_features_stats.json", "full features stats", "full_features_stats", false},
    {"X_scaler_stats.json", "X scaler stats", "X_scaler_stats", true},
    {"y_scaler_stats.json", "y scaler stats", "y_scaler_stats", true},
    {"metric_over_iterations.json", "metric over iterations", "metric_over_iterations", false},
    {"init_score.json", "init score", "init_score", false},
    {"feature_importance.json", "feature importance", "importance", false},
};

py::str results_folder(py::handle self) {
    // The result ends in a slash, so callers append the next part without one.
    return join_text({model_folder(self.attr("output_dir"), self.attr("model_name")), py::str("/results/")});
}

void check_path(py::handle self, py::handle path) {
    // The model folder is worked out from the attributes at each call, so changing output_dir or
    // model_name on the evaluator changes what passes.
    check_model_path(path, self.attr("output_dir"), self.attr("model_name"));
}

// The booster files of a report: the raw booster's in "overall", each model key's beside it;
// `count` none for the booster over all iterations.
py::str raw_booster_path(py::handle self, py::handle ret_col, py::handle count) {
    // A count of 100 gives raw_model_ni100.txt, and None gives raw_model.txt, both in the label
    // column's overall/boosters.
    const py::str folder = join_text({results_folder(self), ret_col, py::str("/overall/boosters/")});
    if (count.is_none()) return join_text({folder, py::str("raw_model.txt")});
    return join_text({folder, py::str("raw_model_ni"), count, py::str(".txt")});
}
py::str booster_path(py::handle self, py::handle ret_col, py::handle key, py::handle count) {
    // For the key "overall" this is the folder of the raw boosters as well; only the "raw_" at the
    // start of their names keeps the two kinds apart.
    const py::str folder = join_text({results_folder(self), ret_col, py::str("/"), key, py::str("/boosters/")});
    if (count.is_none()) return join_text({folder, py::str("model.txt")});
    return join_text({folder, py::str("model_ni"), count, py::str(".txt")});
}

void write(py::handle self, py::handle data, py::handle content, const char* dtype, py::handle path) {
    // None marks a skipped file, whose path is left unchecked. The call below is still made with
    // it, so calls::save_data is what deals with the None.
    if (!data.is_none()) check_path(self, path);
    calls::save_data(data, content, dtype, path);
}
void write_booster(py::handle self, py::handle booster, py::handle content, py::handle path, py::handle count) {
    // Checked without a test for None, unlike write(): the path has to pass whatever the booster
    // is.
    check_path(self, path);
    calls::save_data(booster, content, "lightgbm", path, count);
}

// Builds a new list with "overall" in front of the symbols, leaving the record's own list as it
// was. label_folders and own_files both go through it, so the folders made and the figures removed
// cover the same entries.
py::list folder_keys(py::handle basic) {
    py::list keys;
    keys.append(py::str("overall"));
    for (py::handle symbol : basic["evaluated_symbols"]) keys.append(symbol);
    return keys;
}

// The folders of every label column and symbol key, with their "boosters" and "plots".
std::vector<py::str> label_folders(py::handle self, py::handle basic) {
    const py::str results = results_folder(self);
    std::vector<py::str> folders;
    for (py::handle ret_col : basic["ret_cols"]) {
        for (py::handle sym : folder_keys(basic)) {
            const py::str folder = join_text({results, ret_col, py::str("/"), sym});
            // The empty suffix comes first, so that a folder stands before its two subfolders in
            // the list. Two label columns and three symbols give 2 x (1 + 3) x 3 = 24 folders.
            for (const char* sub : {"", "/boosters", "/plots"}) folders.push_back(join_text({folder, py::str(sub)}));
        }
    }
    return folders;
}

// Every folder a report writes into, checked before the first is made.
void check_report_folders(py::handle self, py::handle model_evaluations) {
    // The results and meta folders are checked by name here because label_folders lists neither of
    // them.
    check_path(self, results_folder(self));
    check_path(self, join_text({results_folder(self), py::str("meta")}));
    for (const auto& folder : label_folders(self, model_evaluations["basic"])) check_path(self, folder);
}

}  // namespace

void make_results_dirs(py::handle self, py::handle model_evaluations) {
    // The symbols are checked because each of them becomes a folder name in label_folders.
    check_record_names(model_evaluations, {.symbols = true});
    check_report_folders(self, model_evaluations);
    // A second pass over the same list: the first, in check_report_folders, has checked all the
    // paths by now, so a refused path leaves no folder made.
    for (const auto& folder : label_folders(self, model_evaluations["basic"])) {
        const std::string path = fs_bytes(folder);
        fs_call([&] { core::model::make_folder(path); });
    }
}

namespace {

// A meta file with what is written into it (none for a file skipped).
struct MetaWrite {
    // A reference into kMetaFiles, which lasts as long as the program, so the writes can be
    // returned and moved about freely.
    const MetaFile& file;
    py::object data;
    py::str path;
};

// Turns the record round, from details by label column to one dict per file: for columns A and B,
// init_score.json gets {A: its init_score, B: its init_score}. Nothing is written here, so the
// checks can call it as well as the writer.
std::vector<MetaWrite> meta_writes(py::handle self, py::handle model_evaluations) {
    const py::str meta = join_text({results_folder(self), py::str("meta/")});
    py::object ret_cols = model_evaluations["basic"]["ret_cols"];
    // Each element is constructed on its own and so is a separate dict. Filling the vector with
    // copies of one py::dict would make all the files share a single mapping.
    std::vector<py::dict> mappings(std::size(kMetaFiles));
    for (py::handle ret_col : ret_cols) {
        py::object details = model_evaluations["details"][ret_col];
        for (std::size_t k = 0; k < std::size(kMetaFiles); ++k) mappings[k][ret_col] = details[kMetaFiles[k].key];
    }
    std::vector<MetaWrite> writes;
    for (std::size_t k = 0; k < std::size(kMetaFiles); ++k) {
        const MetaFile& file = kMetaFiles[k];
        py::object data = mappings[k];
        if (file.skipped_when_all_empty) {
            // Starts as true, so with no label columns at all the two scaler files are skipped,
            // while the other files still get an empty dict.
            bool all_empty = true;
            for (auto item : mappings[k]) all_empty = all_empty && !is_truthy(item.second);
            if (all_empty) data = py::none();
        }
        writes.push_back({file, data, join_text({meta, py::str(file.file)})});
    }
    return writes;
}

// The meta folder must exist, since nothing makes it: without it the first meta file gets the
// error its writer would meet, before anything is written. Every meta file is checked too.
void check_meta_writes(py::handle self, const std::vector<MetaWrite>& writes) {
    const std::string folder = fs_bytes(join_text({results_folder(self), py::str("meta")}));
    // A code of 0 means that the folder can be written into; any other is raised as an OS error on
    // the first meta file's path. front() is valid because meta_writes returns one entry for each
    // row of kMetaFiles, skipped files included.
    if (const int code = fs_call([&] { return core::files::folder_write_error(folder); }); code != 0) {
        raise_os_error(code, std::generic_category().message(code), fs_bytes(writes.front().path));
    }
    for (const MetaWrite& w : writes) {
        // Skipped files are left out here for the same reason as in write(): no path of theirs is
        // going to be used.
        if (!w.data.is_none()) check_path(self, w.path);
    }
}

void check_meta_files(py::handle self, py::handle model_evaluations) {
    // Builds the writes only to check them and then drops them. write_meta_files builds and checks
    // its own set when its step runs.
    check_meta_writes(self, meta_writes(self, model_evaluations));
}

}  // namespace

void write_meta_files(py::handle self, py::handle model_evaluations) {
    const std::vector<MetaWrite> writes = meta_writes(self, model_evaluations);
    // All paths are checked before the first file is written, so a refusal leaves the earlier meta
    // files untouched.
    check_meta_writes(self, writes);
    for (const MetaWrite& w : writes) write(self, w.data, py::str(w.file.content), "json", w.path);
}

void save_raw_model(py::handle self, py::handle model_evaluations) {
    // The iteration counts are checked because they go into the file names.
    check_record_names(model_evaluations, {.counts = true});
    py::object basic = model_evaluations["basic"];
    py::object counts = basic["num_iterations"];
    for (py::handle ret_col : basic["ret_cols"]) {
        py::object booster = model_evaluations["details"][ret_col]["raw_model"];
        // LightGBM reads a count of -1 as all iterations. None would not do here, since it means
        // the best iteration where there is one.
        write_booster(self, booster, join_text({ret_col, py::str(" raw model")}),
                      raw_booster_path(self, ret_col, py::none()), py::int_(-1));
        // The same booster is saved again, cut to its first n iterations. Counts of 50 and 100
        // give three files: raw_model.txt, raw_model_ni50.txt and raw_model_ni100.txt.
        for (py::handle n : counts) {
            write_booster(self, booster, join_text({ret_col, py::str(" ni"), n, py::str(" raw model")}),
                          raw_booster_path(self, ret_col, n), n);
        }
    }
}

void save_models(py::handle self, py::handle model_evaluations) {
    // The model keys are checked along with the counts, since each key is used as a folder name in
    // booster_path.
    check_record_names(model_evaluations, {.counts = true, .model_keys = true});
    py::object basic = model_evaluations["basic"];
    py::object counts = basic["num_iterations"];
    for (py::handle ret_col : basic["ret_cols"]) {
        py::dict models = model_evaluations["details"][ret_col]["model"];
        // The folder comes from the key of this dict, not from the symbol list, while
        // make_results_dirs makes folders for "overall" and the symbols only. A key outside those
        // has no folder made for it there.
        for (auto [key, booster] : models) {
            const py::str prefix = join_text({ret_col, py::str(" "), key});
            write_booster(self, booster, join_text({prefix, py::str(" model")}),
                          booster_path(self, ret_col, key, py::none()), py::int_(-1));
            // With three keys and two counts, a label column gets 3 x (1 + 2) = 9 files.
            for (py::handle n : counts) {
                write_booster(self, booster, join_text({prefix, py::str(" ni"), n, py::str(" model")}),
                              booster_path(self, ret_col, key, n), n);
            }
        }
    }
}

namespace {

// Every booster and figure the report writes, by the names it writes them under.
std::vector<py::str> own_files(py::handle self, py::handle model_evaluations) {
    // These loops must stay in step with save_raw_model, save_models and save_plots: a file
    // written there under a name not listed here would outlive a re-run that stops part-way. The
    // meta files are not listed. One label column with three model keys, two counts, two signals
    // and two symbols gives 1 + 3 x 3 + 1 + 2 x (1 + 1 + 2 x 3) = 27 names.
    py::object output_dir = self.attr("output_dir"), model_name = self.attr("model_name");
    py::object basic = model_evaluations["basic"];
    py::object counts = basic["num_iterations"];
    std::vector<py::str> files;
    for (py::handle ret_col : basic["ret_cols"]) {
        files.push_back(raw_booster_path(self, ret_col, py::none()));
        for (py::handle key : model_evaluations["details"][ret_col]["model"]) {
            files.push_back(booster_path(self, ret_col, key, py::none()));
            for (py::handle n : counts) files.push_back(booster_path(self, ret_col, key, n));
        }
        files.push_back(metric_figure_path(output_dir, model_name, ret_col));
        for (py::handle n : counts) {
            files.push_back(raw_booster_path(self, ret_col, n));
            files.push_back(importance_figure_path(output_dir, model_name, ret_col, n));
            for (py::handle i : basic["signal_idxs"]) {
                // One sheet for each signal and folder entry, "overall" included, at the count of
                // the loop around it.
                for (py::handle symbol : folder_keys(basic)) {
                    files.push_back(sheet_path(output_dir, model_name, ret_col, symbol, n, i));
                }
            }
        }
    }
    return files;
}

// A re-run's files are removed before its meta files are written: the files of an earlier run
// that it does not write again stay, but a run stopped part-way never leaves the earlier run's
// boosters and figures under the new meta files, so the archive sees it unfinished. Their bits
// are kept in `removed` for the files written again in their place.
void remove_own_files(py::handle self, py::handle model_evaluations, core::files::EarlierBits& removed) {
    const std::string root = fs_bytes(model_folder(self.attr("output_dir"), self.attr("model_name")));
    // Opened once, before the loop, so that all removals start from the same held folder. The
    // folder has to exist by now, which is why the report makes its folders first.
    const core::files::HeldFolder model = fs_call([&] { return core::files::open_folder(root); });
    for (const py::str& path : own_files(self, model_evaluations)) {
        check_path(self, path);
        const std::string name = fs_bytes(path);
        // Has to come before the removal: once the name is gone, there are no bits left to read.
        removed.keep(name);
        // the name itself goes, a link included, never what it leads to, from a folder held in the
        // model folder
        fs_call([&] { core::model::remove_name(name, model, root); });
    }
}

// A step of the report, run holding the model folder's lock.
template <void (*Step)(py::handle, py::handle)>
void locked(py::handle self, py::handle model_evaluations) {
    // Locals are destroyed in reverse order, so the target scope ends while the lock is still
    // held. Keep the lock declared first.
    const WriteLock lock = lock_model_folder(self.attr("output_dir"), self.attr("model_name"));
    const TargetScope target(self.attr("output_dir"), self.attr("model_name"));
    Step(self, model_evaluations);
}

}  // namespace

void define_model_evaluator(Body& body) {
    ClassDef cls = body.class_("ModelEvaluator");
    cls.method("ModelEvaluator.__init__(self, output_dir, model_name)",
               [](py::handle self, py::object output_dir, py::object model_name) {
                   // Only stores the two values. Nothing is checked or made on disk until a step
                   // runs, and the steps read the attributes afresh.
                   self.attr("output_dir") = output_dir;
                   self.attr("model_name") = model_name;
               });
    // The step is a template argument, so each instance of `locked` is a plain function with the
    // two-argument signature that `method` is given here.
    cls.method("ModelEvaluator.make_results_dirs(self, model_evaluations)", &locked<&make_results_dirs>);
    cls.method("ModelEvaluator.save_meta(self, model_evaluations)", &locked<&write_meta_files>);
    cls.method("ModelEvaluator.save_raw_model(self, model_evaluations)", &locked<&save_raw_model>);
    cls.method("ModelEvaluator.save_models(self, model_evaluations)", &locked<&save_models>);
    cls.method(
        "ModelEvaluator.plot_metric_over_iterations(self, train_df, test_df, output_dir, model_name, ret_col, "
        "num_iterations)",
        [](py::handle, py::handle train_df, py::handle test_df, py::handle output_dir, py::handle model_name,
           py::handle ret_col, py::handle num_iterations) {
            // The lock is on the folder named by the arguments, not by the evaluator's own
            // attributes: this method ignores its self, and the two may differ.
            const WriteLock lock = lock_model_folder(output_dir, model_name);
            const TargetScope target(output_dir, model_name);
            plot_metric_over_iterations(train_df, test_df, output_dir, model_name, ret_col, num_iterations);
        });
    cls.method(
        "ModelEvaluator.plot_feature_importance(self, importance_df, output_dir, model_name, ret_col, "
        "num_iteration)",
        [](py::handle, py::handle importance_df, py::handle output_dir, py::handle model_name, py::handle ret_col,
           py::handle num_iteration) {
            // Locked by the arguments here too, since the figure goes to the folder they name.
            const WriteLock lock = lock_model_folder(output_dir, model_name);
            const TargetScope target(output_dir, model_name);
            plot_feature_importance(importance_df, output_dir, model_name, ret_col, num_iteration);
        });
    cls.method(
        "ModelEvaluator.plot_model_performance(self, insample_df, outsample_df, insample_stats_df, "
        "outsample_stats_df, output_dir, model_name, ret_col, num_iteration, signal_idx, evaluated_symbol)",
        [](py::handle, py::handle insample_df, py::handle outsample_df, py::handle insample_stats_df,
           py::handle outsample_stats_df, py::handle output_dir, py::handle model_name, py::handle ret_col,
           py::handle num_iteration, py::handle signal_idx, py::handle evaluated_symbol) {
            const WriteLock lock = lock_model_folder(output_dir, model_name);
            const TargetScope target(output_dir, model_name);
            // The values fill an aggregate by position, so their order here has to follow the
            // order of its fields.
            plot_model_performance({insample_df, outsample_df, insample_stats_df, outsample_stats_df, output_dir,
                                    model_name, ret_col, num_iteration, signal_idx, evaluated_symbol});
        });
    cls.method("ModelEvaluator.save_plots(self, model_evaluations)", &locked<&save_plots>);
    cls.method("ModelEvaluator.summarize_and_save_results(self, model_evaluations)", [](py::handle self,
                                                                                        py::handle model_evaluations) {
        // Comes first, so that a value of the wrong shape is refused before the checks below index
        // into it.
        read_map(model_evaluations, {"model_evaluations", ""}, "the training run's results, as run_model returns them");
        // Every name that becomes a path is checked before the first folder exists.
        check_record_names(model_evaluations, {.symbols = true, .counts = true, .signals = true, .model_keys = true});
        // Repeated by make_results_dirs; done here as well so that a bad path is refused before
        // the lock is taken.
        check_report_folders(self, model_evaluations);
        // Runs before the folders are made, so the meta folder must already be there when the
        // report is called: make_results_dirs does not make it.
        check_meta_files(self, model_evaluations);
        // held for the whole report; its steps share it
        const WriteLock lock = lock_model_folder(self.attr("output_dir"), self.attr("model_name"));
        const TargetScope target(self.attr("output_dir"), self.attr("model_name"));
        // Has to live until the last step is done, as the steps rewrite the files whose bits it
        // holds. Declared after the lock, it also ends before the lock is released.
        RewriteScope rewrite;  // the bits of the files removed below, for their rewrites
        // Called through the Python attribute, as the steps below are, so an override in a
        // subclass is used. The method takes the model folder's lock again, inside the one held
        // here.
        self.attr("make_results_dirs")(model_evaluations);
        // Sits between two steps that fix its place: the folders must exist for the model folder
        // to be opened, and the old boosters and figures must be gone before save_meta writes the
        // new run's meta files.
        remove_own_files(self, model_evaluations, rewrite.removed);
        // The order matters: the meta files come first, then the boosters and figures. An
        // exception in one step ends the loop, so the later files stay missing instead of being
        // left over from the earlier run.
        for (const char* step : {"save_meta", "save_raw_model", "save_models", "save_plots"}) {
            self.attr(step)(model_evaluations);
        }
    });
    cls.done();
}

void define_report_entry(Body& body) {
    body.def("summarize_and_save_results(output_dir, model_name, model_evaluations)",
             [](py::handle output_dir, py::handle model_name, py::handle model_evaluations) {
                 // Goes through the class's own method, so the one-call form makes the same
                 // checks, takes the same lock and keeps the same order of steps.
                 py::object evaluator = calls::model_evaluator(output_dir, model_name);
                 evaluator.attr("summarize_and_save_results")(model_evaluations);
             });
}

}  // namespace rq::bind::model
