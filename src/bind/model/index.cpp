// The index of a results folder's label and symbol folders: building its skeleton,
// filling and narrowing it, making a copy's folders and copying the files it names.
#include "bind/model/model.h"
#include "bind/folders/unfinished_target.h"

#include "core/model/folder.h"
#include "core/model/meta.h"
#include "core/model/names.h"
#include "core/model/results_index.h"
#include "core/files/unfinished_mark.h"
#include "core/files/file_tree.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace rq::bind::model {

namespace core = rq::core::model;

namespace {

constexpr const char* kBoosters = "boosters";
constexpr const char* kPlots = "plots";
constexpr const char* kMetricFigure = "metric_over_iterations";
constexpr const char* kImportance = "feature_importance";
constexpr const char* kPerformance = "model_performance";

py::str join(const py::str& a, const py::str& b) { return py::str(a + py::str("/") + b); }

py::str results_dir(py::handle folder) { return join(text_form(folder), py::str("results")); }

std::vector<std::string> listing(const py::str& folder) {
    return fs_call([&] { return core::list_folder(fs_bytes(folder)); });
}

py::dict overall_skeleton() {
    py::dict plots;
    plots[kMetricFigure] = py::none();
    plots[kImportance] = py::dict();
    plots[kPerformance] = py::dict();
    py::dict overall;
    overall[kBoosters] = py::dict();
    overall[kPlots] = plots;
    return overall;
}

py::dict symbol_skeleton() {
    py::dict plots;
    plots[kPerformance] = py::dict();
    py::dict symbol;
    symbol[kBoosters] = py::dict();
    symbol[kPlots] = plots;
    return symbol;
}

void store(py::handle target, const core::Ordered<std::string>& items) {
    for (const auto& [key, path] : items.items()) target[py::str(key)] = fs_text(path);
}

void store(py::handle target, const core::Ordered<core::Paths>& items) {
    for (const auto& [key, paths] : items.items()) target[py::str(key)] = fs_texts(paths);
}

py::dict keep_keys(py::handle dict, const std::vector<std::string>& keys) {
    py::dict kept;
    for (auto item : py::reinterpret_borrow<py::dict>(dict)) {
        const std::string k = py::cast<std::string>(text_form(item.first));
        if (std::find(keys.begin(), keys.end(), k) != keys.end()) kept[item.first] = item.second;
    }
    return kept;
}

// The entry of `key` alone; none when the folder lacks the count (its booster is missing), which
// the copy refuses naming it.
py::dict single(py::handle dict, const py::str& key) {
    py::dict one;
    if (dict.contains(key)) one[key] = dict[key];
    return one;
}

py::list ending_with(py::handle paths, const std::string& suffix) {
    py::list kept;
    for (py::handle p : paths) {
        if (fs_bytes(text_form(p)).ends_with(suffix)) kept.append(p);
    }
    return kept;
}

py::str horizon_key(const std::string& horizon_text) { return fs_text(core::horizon_key(horizon_text)); }

// The label entries the archive reads: with a horizon filter only the horizon's own, so that
// a leftover or broken folder of another label never stops a narrowed archive; else all.
std::vector<py::str> read_labels(py::handle self, const std::vector<py::str>& labels) {
    const auto horizon = filter_text(self.attr("pred_horizon"));
    if (!horizon) return labels;
    const py::str h = horizon_key(*horizon);
    std::vector<py::str> kept;
    for (const auto& label : labels) {
        if (label.equal(h)) kept.push_back(label);
    }
    return kept;
}

// Refuses every file path under an index entry that is no regular file; an entry of the
// label folders holds nothing but paths (and none where a figure is not indexed yet).
void check_indexed_files(py::handle node) {
    if (py::isinstance<py::str>(node)) {
        check_file(node);
    } else if (py::isinstance<py::dict>(node)) {
        for (auto item : py::reinterpret_borrow<py::dict>(node)) check_indexed_files(item.second);
    } else if (py::isinstance<py::list>(node)) {
        for (py::handle item : node) check_indexed_files(item);
    }
}

// The sheets the prediction statistics of a label column list: iteration key, signal key, then
// the rows the report draws a sheet of ("overall" and each evaluated symbol).
std::vector<core::CountSheets> listed_sheets(py::handle prediction) {
    std::vector<core::CountSheets> counts;
    if (!py::isinstance<py::dict>(prediction)) return counts;
    for (auto [count_key, by_signal] : py::reinterpret_borrow<py::dict>(prediction)) {
        core::CountSheets count{fs_bytes(text_form(count_key)), {}};
        for (const auto& signal_key : keys_of(by_signal)) {
            count.signals.emplace_back(signal_key, keys_of(by_signal[py::str(fs_text(signal_key))]));
        }
        counts.push_back(std::move(count));
    }
    return counts;
}

// True when the initial scores of a label column are shared (keyed "overall"), the one case
// where the report writes integrated boosters of "overall"; not when the file is absent.
bool shared_init_score(py::handle self, const py::str& label) {
    py::object scores = results_of(self)["meta"].attr("get")("init_score");
    if (!py::isinstance<py::dict>(scores)) return false;
    py::object entry = scores.attr("get")(label);
    return py::isinstance<py::dict>(entry) && entry.contains(py::str(core::kOverall));
}

// "the report in '<model_dir>' " and what `state` says of it ("is unfinished: <why>").
[[noreturn]] void raise_report(const std::string& model_dir, const std::string& state) {
    py::object error = builtin("FileNotFoundError")(fs_text("the report in '" + model_dir + "' " + state));
    PyErr_SetObject(PyExc_FileNotFoundError, error.ptr());
    throw py::error_already_set();
}

[[noreturn]] void raise_unfinished(const std::string& model_dir, const std::string& why) {
    raise_report(model_dir, "is unfinished: " + why);
}

// Runs a core call that indexes label folders: a symbol folder without its boosters or plots
// folder is one an archive was stopped in before it was whole, refused as unfinished naming it.
template <class Index>
auto unfinished_if_half_made(const std::string& model_dir, Index&& index) -> decltype(index()) {
    try {
        return index();
    } catch (const core::FolderError& e) {
        const std::string name = std::filesystem::path(e.path).filename().string();
        if (e.code == ENOENT && (name == kBoosters || name == kPlots) && e.path.starts_with(model_dir + "/")) {
            raise_unfinished(model_dir, "missing '" + e.path.substr(model_dir.size() + 1) + "'");
        }
        raise_os_error(e.code, e.what(), e.path);
    }
}

// A copy refuses a report that did not finish: an archive into the folder must not have been
// stopped while moving its files, and the boosters and figures the report writes for each
// copied label column, as its meta files list them, must all be there. Without the statistics
// file there is no list.
void check_report_finished(py::handle self, const std::vector<py::str>& labels) {
    const py::str folder = model_dir_text(self);
    const std::string model_dir = fs_bytes(folder);
    check_no_unfinished_mark(model_dir);
    py::object stats = results_of(self)["meta"].attr("get")("full_features_stats");
    if (!py::isinstance<py::dict>(stats)) return;
    std::vector<std::string> missing;
    for (const auto& label : labels) {
        py::object entry = stats.attr("get")(label);
        if (!py::isinstance<py::dict>(entry)) continue;
        const std::string label_dir = fs_bytes(join(results_dir(folder), label));
        const core::ListedLabel listed{listed_sheets(entry.attr("get")("prediction")), shared_init_score(self, label)};
        const auto lacking = unfinished_if_half_made(model_dir, [&] { return core::missing_files(label_dir, listed); });
        for (const auto& path : lacking) missing.push_back(path.substr(model_dir.size() + 1));
    }
    if (!missing.empty()) raise_unfinished(model_dir, "missing " + named_files(missing));
}

// The index of one "overall" or symbol folder.
template <class Index>
core::FolderIndex entry_index(py::handle self, Index&& index) {
    return unfinished_if_half_made(fs_bytes(model_dir_text(self)), index);
}

// Cuts "results" to "meta" and the horizon's label entry; returns the horizon key.
py::str cut_to_horizon(py::handle self, const std::string& horizon_text) {
    check_horizon_held(self);
    py::str h = horizon_key(horizon_text);
    py::dict kept;
    for (auto item : results_of(self)) {
        if (item.first.equal(py::str("meta")) || item.first.equal(h)) kept[item.first] = item.second;
    }
    info_dict_of(self)["results"] = kept;
    return h;
}

// The iteration and signal filters on one "overall" or symbol entry.
void narrow_entry(py::handle entry, const std::string& iteration_text, const std::optional<std::string>& signal_text,
                  bool overall) {
    py::str k(fs_text(core::iteration_key(iteration_text)));
    entry[kBoosters] = keep_keys(entry[kBoosters], core::kept_booster_keys(iteration_text, overall));
    py::object plots = entry[kPlots];
    if (overall) plots[kImportance] = single(plots[kImportance], k);
    plots[kPerformance] = single(plots[kPerformance], k);
    if (signal_text && plots[kPerformance].contains(k)) {
        const std::string suffix = core::signal_key(*signal_text) + std::string(core::kFigureSuffix);
        plots[kPerformance][k] = ending_with(plots[kPerformance][k], suffix);
    }
}

}  // namespace

namespace {

// A folder an archive or a folder copy was stopped in (core unfinished mark) is refused, for a
// load as for a copy: it may hold two runs' files under one run's meta files. Any entry at the
// mark's name refuses it; the files are named where the mark lists them, and an entry that is no
// mark as what it is, with its owner.
void refuse_marked(const std::string& model_dir, const std::optional<rq::core::files::UnfinishedMark>& mark) {
    if (mark) raise_report(model_dir, unfinished_state(*mark, model_dir));
}

}  // namespace

void check_no_unfinished_mark(const std::string& model_dir) {
    refuse_marked(model_dir, fs_call([&] { return rq::core::files::read_unfinished_mark(model_dir); }));
}

void check_no_unfinished_mark(const std::string& model_dir, const rq::core::files::HeldFolder& held) {
    refuse_marked(model_dir, fs_call([&] { return rq::core::files::read_unfinished_mark(held); }));
}

void check_horizon_held(py::handle self) {
    core::Filters f;
    f.horizon = filter_text(self.attr("pred_horizon"));
    if (!f.horizon) return;
    const core::Narrowing step = core::horizon_selection(*f.horizon);
    std::vector<std::string> held;
    for (const auto& label : label_keys(results_of(self))) held.push_back(fs_bytes(label));
    if (std::find(held.begin(), held.end(), step.key) == held.end()) refuse_unheld(step, f, "", held);
}

void initialize_info_dict(py::handle self) {
    const std::string model_dir = fs_bytes(model_dir_text(self));
    check_no_unfinished_mark(model_dir);
    const py::str results = results_dir(model_dir_text(self));
    if (!core::is_folder(fs_bytes(results)) && core::is_folder(model_dir)) {
        raise_os_error(ENOENT, "no report in this folder: it has no 'results' folder", fs_bytes(results));
    }
    py::list labels = fs_texts(core::label_entries(listing(results)));
    const auto read = read_labels(self, std::vector<py::str>(labels.begin(), labels.end()));
    py::list symbols;
    if (!read.empty()) {
        const std::string label_dir = fs_bytes(join(results, read.front()));
        symbols = fs_texts(fs_call([&] { return core::symbol_entries(label_dir); }));
    }
    py::dict meta;
    for (const auto& member : core::meta_members()) meta[py::str(std::string(member.key))] = py::none();
    py::dict results_index;
    results_index["meta"] = meta;
    for (py::handle label : labels) {
        py::dict entry;
        entry[py::str(core::kOverall)] = overall_skeleton();
        for (py::handle symbol : symbols) entry[symbol] = symbol_skeleton();
        results_index[label] = entry;
    }
    py::dict info;
    info["scripts"] = py::none();
    info["results"] = results_index;
    self.attr("info_dict") = info;
    forget_states(self);
}

namespace {

// A label folder, by its path relative to the model folder and by its path.
struct LabelFolder {
    std::string rel, path;
};

LabelFolder label_folder(const py::str& file_dir, const py::str& label) {
    return {"results/" + fs_bytes(label), fs_bytes(join(file_dir, label))};
}

// The entry `name` of `label` as one listing of each of its folders saw it: the states of the
// folders a copy of the entry copies are kept, the listings are for the index.
core::EntryListings listed_entry(py::handle self, core::StateReader& reader, const LabelFolder& label,
                                 const std::string& name) {
    auto listed = fs_call([&] { return core::listed_entry(reader, label.rel, label.path, name); });
    for (const auto& [rel, state] : listed.states) keep_state(self, rel, StateKind::Folder, state);
    return std::move(listed.listings);
}

}  // namespace

void load_overall(py::handle self, core::StateReader& reader) {
    const py::str file_dir = results_dir(model_dir_text(self));
    for (const auto& label : read_labels(self, label_keys(results_of(self)))) {
        const auto listings = listed_entry(self, reader, label_folder(file_dir, label), std::string(core::kOverall));
        const core::FolderIndex index = entry_index(self, [&] { return core::index_overall(listings); });
        py::object overall = results_of(self)[label][py::str(core::kOverall)];
        store(overall[kBoosters], index.boosters);
        overall[kPlots][kMetricFigure] = fs_text(index.metric_figure);
        store(overall[kPlots][kImportance], index.feature_importance);
        store(overall[kPlots][kPerformance], index.model_performance);
    }
    const core::Filters f = filters_of(self);
    if (!f.horizon) return;
    py::str h = cut_to_horizon(self, *f.horizon);
    if (!f.iteration) return;
    narrow_entry(results_of(self)[h][py::str(core::kOverall)], *f.iteration, f.signal, true);
}

void load_evaluated_symbols(py::handle self, core::StateReader& reader) {
    const py::str file_dir = results_dir(model_dir_text(self));
    const auto labels = read_labels(self, label_keys(results_of(self)));
    const auto symbols = symbol_keys(results_of(self), labels);
    for (const auto& label : labels) {
        const LabelFolder folder = label_folder(file_dir, label);
        for (const auto& symbol : symbols) {
            const auto listings = listed_entry(self, reader, folder, fs_bytes(symbol));
            const core::FolderIndex index = entry_index(self, [&] { return core::index_symbol(listings); });
            py::object entry = results_of(self)[label][symbol];
            store(entry[kBoosters], index.boosters);
            store(entry[kPlots][kPerformance], index.model_performance);
        }
    }
    const core::Filters f = filters_of(self);
    if (!f.horizon) return;
    py::str h = cut_to_horizon(self, *f.horizon);
    if (!f.iteration) return;
    for (const auto& symbol : symbols) narrow_entry(results_of(self)[h][symbol], *f.iteration, f.signal, false);
}

std::vector<py::str> output_folders(py::handle self, py::handle output_dir) {
    check_target(self, output_dir);
    check_horizon_held(self);
    py::dict results = results_of(self);
    std::vector<py::str> labels;
    if (auto horizon = filter_text(self.attr("pred_horizon"))) {
        labels.push_back(horizon_key(*horizon));
    } else {
        labels = label_keys(results);
    }
    std::vector<py::str> names;
    if (!labels.empty()) {
        for (py::handle key : results[labels.front()]) names.push_back(text_form(key));
    }
    for (const auto& name : labels) core::check_safe_name(fs_bytes(name), "label");
    for (const auto& name : names) core::check_safe_name(fs_bytes(name), "symbol");
    // Every file the copy will read is a regular file, checked before anything is written.
    check_meta_files(self);
    for (const auto& label : labels) check_indexed_files(results[label]);
    check_report_finished(self, labels);
    const py::str out = text_form(output_dir);
    std::vector<py::str> folders = {out, results_dir(out), join(results_dir(out), py::str("meta"))};
    for (const auto& label : labels) {
        const py::str label_dir = join(results_dir(out), label);
        folders.push_back(label_dir);
        for (const auto& name : names) {
            const py::str dir = join(label_dir, name);
            folders.insert(folders.end(), {dir, join(dir, py::str(kBoosters)), join(dir, py::str(kPlots))});
        }
    }
    // Every folder is checked before the first is made; "/scripts" too, which its copy makes.
    for (const auto& folder : folders) check_inside(folder, out);
    check_inside(join(out, py::str("scripts")), out);
    return folders;
}

void make_output_dirs(py::handle self, py::handle output_dir) {
    for (const auto& folder : output_folders(self, output_dir)) fs_call([&] { core::make_folder(fs_bytes(folder)); });
}

namespace {

// A booster or figure of the copy: the file the index names and the folder it goes into.
struct FileCopy {
    py::object source;
    py::str folder;
};

void add_copy(std::vector<FileCopy>& copies, py::object source, const py::str& folder) {
    if (!source.is_none()) copies.push_back({std::move(source), folder});
}

// The files the copy of each label's "overall" writes, in writing order.
std::vector<FileCopy> overall_copies(py::handle self, py::handle output_dir) {
    const py::str file_dir = results_dir(output_dir);
    py::dict results = results_of(self);
    std::vector<FileCopy> copies;
    for (const auto& label : label_keys(results)) {
        core::check_safe_name(fs_bytes(label), "label");
        const py::str boosters_dir = join(file_dir, py::str(label + py::str("/overall/boosters")));
        const py::str plots_dir = join(file_dir, py::str(label + py::str("/overall/plots")));
        py::object overall = results[label][py::str(core::kOverall)];
        py::object boosters = overall[kBoosters], plots = overall[kPlots];
        add_copy(copies, plots[kMetricFigure], plots_dir);
        add_copy(copies, boosters[py::str(core::all_iterations_key(true))], boosters_dir);
        add_copy(copies, boosters.attr("get")(py::str(core::all_iterations_key(false))), boosters_dir);
        // One count after another: its raw booster, its integrated one when there is one,
        // then its figures (count 0's too: its files are the run's like any other's).
        for (py::handle key : plots[kImportance]) {
            const std::string count = fs_bytes(text_form(key)).substr(core::kIterationPrefix.size());
            add_copy(copies, boosters[py::str(core::booster_key(count, true))], boosters_dir);
            add_copy(copies, boosters.attr("get")(py::str(core::booster_key(count, false))), boosters_dir);
            add_copy(copies, plots[kImportance][key], plots_dir);
            for (py::handle figure : plots[kPerformance][key]) {
                add_copy(copies, py::reinterpret_borrow<py::object>(figure), plots_dir);
            }
        }
    }
    return copies;
}

// The files the copy of each label's evaluated symbols writes, in writing order.
std::vector<FileCopy> symbol_copies(py::handle self, py::handle output_dir) {
    const py::str file_dir = results_dir(output_dir);
    py::dict results = results_of(self);
    const auto labels = label_keys(results);
    const auto symbols = symbol_keys(results, labels);
    std::vector<FileCopy> copies;
    for (const auto& label : labels) {
        core::check_safe_name(fs_bytes(label), "label");
        for (const auto& symbol : symbols) {
            core::check_safe_name(fs_bytes(symbol), "symbol");
            const py::str symbol_dir = join(join(file_dir, label), symbol);
            const py::str boosters_dir = join(symbol_dir, py::str(kBoosters));
            const py::str plots_dir = join(symbol_dir, py::str(kPlots));
            py::object entry = results[label][symbol];
            py::object boosters = entry[kBoosters], figures = entry[kPlots][kPerformance];
            // The index names the booster over all iterations whether or not its file exists:
            // a missing file stops the copy there, with the file system's error.
            add_copy(copies, boosters[py::str(core::all_iterations_key(false))], boosters_dir);
            for (py::handle key : figures) {
                const std::string count = fs_bytes(text_form(key)).substr(core::kIterationPrefix.size());
                add_copy(copies, boosters[py::str(core::booster_key(count, false))], boosters_dir);
                for (py::handle figure : figures[key]) {
                    add_copy(copies, py::reinterpret_borrow<py::object>(figure), plots_dir);
                }
            }
        }
    }
    return copies;
}

void copy_all(const std::vector<FileCopy>& copies, py::handle output_dir) {
    for (const auto& c : copies) copy_into(c.source, c.folder, output_dir);
}

}  // namespace

void save_overall(py::handle self, py::handle output_dir) {
    check_target(self, output_dir);
    copy_all(overall_copies(self, output_dir), output_dir);
}

void save_evaluated_symbols(py::handle self, py::handle output_dir) {
    check_target(self, output_dir);
    copy_all(symbol_copies(self, output_dir), output_dir);
}

}  // namespace rq::bind::model
