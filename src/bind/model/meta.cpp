// The meta files and the scripts folder: dispatch by name, whole copies, and the JSON
// members read once and narrowed in place.
#include "bind/model/model.h"

#include "core/model/folder.h"
#include "core/model/loaded_state.h"
#include "core/model/meta.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>

namespace rq::bind::model {

namespace core = rq::core::model;

namespace {

py::str meta_path(py::handle folder, const core::MetaMember& member) {
    return py::str(text_form(folder) + py::str("/results/meta/") + py::str(std::string(member.file)));
}

py::object meta_dict(py::handle self) { return results_of(self)["meta"]; }

// A copy of `parent` whose every list two levels below is cut to its first `count`
// values; the values themselves are shared, not copied.
py::dict cut_lists(py::handle parent, py::handle count_value) {
    // read as the training run reads each count of num_iterations
    const auto count = whole_number(whole_as_int(count_value), "num_iteration", WholeForm::Integer);
    py::dict samples;
    for (auto sample : py::reinterpret_borrow<py::dict>(parent)) {
        py::dict metrics;
        for (auto metric : py::reinterpret_borrow<py::dict>(sample.second)) {
            const auto kept = static_cast<py::ssize_t>(core::kept_length(py::len(metric.second), count));
            metrics[metric.first] = metric.second[py::slice(0, kept, 1)];
        }
        samples[sample.first] = metrics;
    }
    return samples;
}

py::object at(py::object value, const std::vector<std::string>& path, std::size_t depth) {
    for (std::size_t k = 0; k < depth; ++k) value = value[fs_text(path[k])];
    return value;
}

// Applies the steps to the JSON value of `member`: each step's dictionary is replaced under its
// parent by a new, narrower one, so no level is ever copied whole. Returns the narrowed top.
py::object narrow(py::object value, const core::MetaMember& member, const core::Filters& filters,
                  py::handle count_value) {
    for (const auto& step : core::narrowing_plan(member.shape, filters)) {
        py::object target = at(value, step.path, step.path.size());
        py::dict replacement;
        if (step.op == core::Narrowing::Op::CutLists) {
            replacement = cut_lists(target, count_value);
        } else {
            const py::str key = fs_text(step.key);
            if (py::isinstance<py::dict>(target) && !target.contains(key)) {
                refuse_unheld(step, filters, member.file, keys_of(target));
            }
            replacement[key] = target[key];
        }
        if (step.path.empty()) {
            value = replacement;
        } else {
            at(value, step.path, step.path.size() - 1)[fs_text(step.path.back())] = replacement;
        }
    }
    return value;
}

std::string member_rel(const core::MetaMember& member) {
    return std::string(kMetaFolder) + "/" + std::string(member.file);
}

// The state of the file `file` holds open, as read.
std::string read_state(py::handle file) {
    struct stat st{};
    if (::fstat(file.attr("fileno")().cast<int>(), &st) != 0) return core::kMissingState;
    return core::entry_state(st);
}

RQ_CATCHES_THREAD_EXIT void load_json_member(py::handle self, const core::MetaMember& member) {
    check_horizon_held(self);
    const core::Filters filters = filters_of(self);
    py::object count_value = self.attr("num_iteration");
    const py::str path = meta_path(model_dir_text(self), member);
    py::object file = open_for_reading(path, "r");
    py::object value;
    try {
        keep_state(self, member_rel(member), StateKind::File, read_state(file));
        value = narrow(root_global("json").attr("load")(file), member, filters, count_value);
    } catch (ThreadExit&) {
        throw;
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    meta_dict(self)[py::str(std::string(member.key))] = value;
}

}  // namespace

void load_scripts(py::handle self, core::StateReader& reader) {
    keep_state(self, kScriptsFolder, StateKind::Tree,
               fs_call([&] { return reader.state(kScriptsFolder, StateKind::Tree); }));
    info_dict_of(self)["scripts"] = py::str(model_dir_text(self) + py::str("/scripts"));
}

void save_scripts(py::handle self, py::handle output_dir) {
    check_target(self, output_dir);
    save_data(info_dict_of(self)["scripts"], "copy", py::str(text_form(output_dir) + py::str("/scripts")), output_dir);
}

void load_meta_member(py::handle self, const std::string& key, core::StateReader& reader) {
    const core::MetaMember& member = core::meta_member(key);
    if (member.shape != core::MetaShape::Copied) return load_json_member(self, member);
    const std::string rel = member_rel(member);
    keep_state(self, rel, StateKind::File, fs_call([&] { return reader.state(rel, StateKind::File); }));
    meta_dict(self)[py::str(key)] = meta_path(model_dir_text(self), member);
}

void save_meta_member(py::handle self, py::handle output_dir, const std::string& key) {
    check_target(self, output_dir);
    const core::MetaMember& member = core::meta_member(key);
    py::object entry = meta_dict(self)[py::str(key)];
    if (member.shape == core::MetaShape::Copied) {
        copy_file(entry, meta_path(output_dir, member), output_dir);
    } else if (!entry.is_none()) {
        // written anew from what was read, yet a copy of the source's file: it takes its bits
        const py::str target = meta_path(output_dir, member);
        save_data(entry, "json", target, output_dir);
        const std::string source = fs_bytes(meta_path(model_dir_text(self), member));
        fs_call([&] { rq::core::files::copy_permission_bits(source, fs_bytes(target)); });
    }
}

void check_meta_files(py::handle self) {
    for (const auto& member : core::meta_members()) {
        if (member.shape != core::MetaShape::Copied) continue;
        py::object entry = meta_dict(self).attr("get")(py::str(std::string(member.key)));
        if (!entry.is_none()) check_file(entry);
    }
}

namespace {

// What the instance keeps of what its loads saw: {relative path: the kind's digit, then the state},
// bytes alone, which the collector need not track.
constexpr const char* kLoadedState = "_loaded_state";

[[noreturn]] void raise_stale(py::handle self) {
    PyErr_SetObject(PyExc_RuntimeError,
                    py::str("the folder '{}' was written again since this ModelInfo loaded it, so a copy would "
                            "mix two runs: load it again, then save it")
                        .format(model_dir_text(self))
                        .ptr());
    throw py::error_already_set();
}

}  // namespace

void forget_states(py::handle self, const std::string& below) {
    py::object kept = py::getattr(self, kLoadedState, py::none());
    if (kept.is_none()) return;
    if (below.empty()) {
        kept.attr("clear")();
        return;
    }
    for (py::handle rel : py::list(kept)) {
        if (rel.cast<std::string>().starts_with(below + "/")) kept.attr("pop")(rel);
    }
}

void keep_state(py::handle self, const std::string& rel, StateKind kind, const std::string& state) {
    py::object kept = py::getattr(self, kLoadedState, py::none());
    if (kept.is_none()) {
        kept = py::dict();
        self.attr(kLoadedState) = kept;
    }
    kept[py::bytes(rel)] = py::bytes(static_cast<char>('0' + static_cast<int>(kind)) + state);
}

void check_not_stale(py::handle self) {
    py::object kept = py::getattr(self, kLoadedState, py::none());
    if (kept.is_none()) return;
    const std::string folder = fs_bytes(model_dir_text(self));
    auto reader = fs_call([&] { return core::StateReader::of(folder); });
    if (!reader.top()) raise_stale(self);  // the folder loaded is gone
    for (auto [rel_value, seen] : py::reinterpret_borrow<py::dict>(kept)) {
        const std::string rel = rel_value.cast<std::string>();
        const std::string kept_state = seen.cast<std::string>();
        const auto kind = static_cast<StateKind>(kept_state.front() - '0');
        const std::string now = fs_call([&] { return reader.state(rel, kind); });
        if (kept_state.compare(1, std::string::npos, now) != 0) raise_stale(self);
    }
}

void load_meta(py::handle self) {
    // One listing gives both the names loaded and the state a later copy checks.
    const std::string rel = std::string(kMetaFolder);
    const auto [state, entries] = fs_call([&] {
        const auto folder = rq::core::files::open_folder_to_read(fs_bytes(model_dir_text(self)) + "/" + rel);
        struct stat own{};
        if (::fstat(folder.get(), &own) != 0) {
            throw std::filesystem::filesystem_error("stat", folder.shown,
                                                    std::error_code(errno, std::generic_category()));
        }
        auto listed = rq::core::files::entries_of(folder);
        return std::pair(core::listed_state(own, listed), std::move(listed));
    });
    forget_states(self, rel);  // a meta file gone since an earlier load is no longer loaded
    keep_state(self, rel, StateKind::Folder, state);
    std::vector<std::string> names;
    for (const auto& entry : entries) names.push_back(entry.name);
    for (const auto& name : names) {
        if (auto loader = core::meta_loader(name, names)) self.attr(loader->c_str())();
    }
}

void save_meta(py::handle self, py::handle output_dir) {
    check_target(self, output_dir);
    for (py::handle key : meta_dict(self)) save_meta_member(self, output_dir, fs_bytes(text_form(key)));
}

}  // namespace rq::bind::model
