// Conversions at the archive's boundary and the helpers its operations share.
#include "bind/model/model.h"
#include "bind/calls.h"

#include "core/model/folder.h"
#include "core/model/names.h"
#include "core/files/file_tree.h"

namespace rq::bind::model {

namespace core = rq::core::model;

// None gives nullopt, a filter that is not set. An empty string is different: it comes back as a
// filter that is set and holds no text.
std::optional<std::string> filter_text(py::handle value) {
    if (value.is_none()) return std::nullopt;
    return fs_bytes(text_form(value));
}

namespace {

// The signal filter's text. A signal index is an integer, as each of the training run's
// signal_idxs is, a whole float read as it (1.0 names "s1"): any other number (1.5, True) would
// name no signal, so it is refused naming the filter. Text is taken as written. Read only where
// the filters nest down to it.
std::optional<std::string> signal_text(py::handle value) {
    // Converted before the check, so that 1.0 is already the integer 1 when whole_number sees it.
    // That call is made only for its refusal and its result is dropped; None and text skip it.
    const py::object signal = whole_as_int(value);
    if (!signal.is_none() && !PyUnicode_Check(signal.ptr())) whole_number(signal, "signal_idx", WholeForm::Integer);
    return filter_text(signal);
}

}  // namespace

// A filter left at None on `self` stays unset in the result.
core::Filters filters_of(py::handle self) {
    core::Filters f;
    f.horizon = filter_text(self.attr("pred_horizon"));
    // a whole float count names its integer's keys (100.0 reads "ni100"), as in training
    f.iteration = filter_text(whole_as_int(self.attr("num_iteration")));
    // The signal counts only below a horizon and an iteration. With either one unset, signal_idx
    // is not even read, so a value such as 1.5 raises nothing then.
    if (f.horizon && f.iteration) f.signal = signal_text(self.attr("signal_idx"));
    return f;
}

py::str model_dir_text(py::handle self) { return folder_text(self.attr("model_dir"), "model_dir"); }

py::list fs_texts(const std::vector<std::string>& names) {
    py::list out;
    for (const auto& n : names) out.append(fs_text(n));
    return out;
}

py::object info_dict_of(py::handle self) {
    // A missing attribute and one set to None are treated alike: both mean that the index has not
    // been built, and both get the error below.
    py::object info = py::getattr(self, "info_dict", py::none());
    if (info.is_none()) {
        // error_already_set picks up the Python error that is pending when it is constructed, so
        // the error is set directly before the throw.
        PyErr_SetString(PyExc_AttributeError,
                        "this ModelInfo has no index of its folder yet: call initialize_info_dict() first "
                        "(load_all() calls it)");
        throw py::error_already_set();
    }
    return info;
}

py::dict results_of(py::handle self) { return info_dict_of(self)["results"]; }

// Keeps the order in which `results` yields its keys, so the front label, which symbol_keys reads,
// is the first one there.
std::vector<py::str> label_keys(py::handle results) {
    std::vector<py::str> labels;
    for (py::handle key : results) {
        py::str k = text_form(key);
        if (fs_bytes(k).starts_with(core::kLabelPrefix)) labels.push_back(k);
    }
    return labels;
}

std::vector<py::str> symbol_keys(py::handle results, const std::vector<py::str>& labels) {
    std::vector<py::str> symbols;
    // Without this return, front() would be called on an empty vector, which is undefined.
    if (labels.empty()) return symbols;
    // The first label's entries stand for all labels: with labels A and B, the symbols listed are
    // those under A, and B is not looked at.
    for (py::handle key : results[labels.front()]) {
        py::str k = text_form(key);
        if (fs_bytes(k) != core::kOverall) symbols.push_back(k);
    }
    return symbols;
}

std::vector<std::string> keys_of(py::handle value) {
    std::vector<std::string> keys;
    // A value that is not a dict has no keys to offer and gives an empty list instead of an error.
    if (!py::isinstance<py::dict>(value)) return keys;
    for (py::handle key : value) keys.push_back(fs_bytes(text_form(key)));
    return keys;
}

void refuse_unheld(const core::Narrowing& step, const core::Filters& filters, std::string_view where,
                   const std::vector<std::string>& held) {
    // Set as a Python string object, so that fs_text decides how the bytes of the message are
    // decoded; a plain C string would have to be UTF-8.
    const py::str message = fs_text(core::unheld_key_message(step, filters, where, held));
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw py::error_already_set();
}

void check_target(py::handle self, py::handle output_dir) {
    const std::string source = fs_bytes(model_dir_text(self));
    const std::string target = fs_bytes(text_form(output_dir));
    // With the source at /m/a, the targets /m/a and /m/a/results are refused, while /m/b passes.
    if (fs_call([&] { return rq::core::files::lies_within(target, source); })) {
        throw py::value_error("the copy's folder '" + target + "' is the loaded folder '" + source +
                              "' or lies inside it");
    }
}

void check_inside(py::handle path, py::handle root) {
    const std::string p = fs_bytes(text_form(path)), r = fs_bytes(text_form(root));
    fs_call([&] { rq::core::files::check_within(p, r); });
}

void save_data(py::handle data, const char* dtype, const py::str& target, py::handle root) {
    // None returns before the path check, since nothing is going to be written at `target`.
    if (data.is_none()) return;
    check_inside(target, root);
    calls::save_data(data, py::str(""), dtype, target);
}

void check_file(py::handle path) { rq::core::files::check_regular_file(fs_bytes(text_form(path))); }

void copy_file(py::handle source, const py::str& target, py::handle root) {
    // Tested before check_file, which would otherwise take the text of None for a path.
    if (source.is_none()) return;
    check_file(source);
    save_data(source, "copy", target, root);
}

py::str copy_target(py::handle source, const py::str& folder) {
    // Only the last part of the source path is kept: /x/y/run.py copied into the folder F becomes
    // F/run.py. The name is checked before it is joined, so a refused one never forms a target.
    const std::string name(core::base_name(fs_bytes(text_form(source))));
    core::check_safe_name(name, "file name");
    return py::str(folder + py::str("/") + fs_text(name));
}

void copy_into(py::handle source, const py::str& folder, py::handle root) {
    // copy_file has the same test, but copy_target is evaluated first, as its argument, and would
    // already have taken a file name from None.
    if (source.is_none()) return;
    copy_file(source, copy_target(source, folder), root);
}

}  // namespace rq::bind::model
