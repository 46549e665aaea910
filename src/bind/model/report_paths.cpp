// The parts of a results folder's paths that a report refuses before it writes anything.
#include "bind/model/report.h"

#include "core/model/report_names.h"

namespace rq::bind::model {

// Stops names taken from a record from becoming unusable folder or file names, and builds the
// figure paths from those names. The checks work on a name's text form turned into filesystem
// bytes, so a number and a string are judged by what would appear in the path. Symbols pass a
// check of their own and a comparison with one another. A writer calls `check_record_names` before
// its first file, since each check throws at the first bad value.
void check_path_part(py::handle part, const char* what) {
    core::model::check_path_part(fs_bytes(text_form(part)), what);
}

void check_symbol(py::handle symbol) { core::model::check_symbol_part(fs_bytes(text_form(symbol))); }

namespace {

// A symbol as a plain str or int; TypeError for anything else (bytes, a float, a flag).
py::object symbol_name(py::handle symbol) {
    if (PyUnicode_Check(symbol.ptr())) return py::reinterpret_borrow<py::object>(symbol);
    // The numpy flag type is excluded explicitly, so it falls through to the TypeError.
    if (is_integer(symbol) && !py::isinstance(symbol, root_global("np").attr("bool_"))) {
        PyObject* value = PyNumber_Index(symbol.ptr());
        if (value == nullptr) throw py::error_already_set();
        // PyNumber_Index returns a new reference, which is taken over here without another
        // increment.
        return py::reinterpret_steal<py::object>(value);
    }
    throw py::type_error("symbol " + py::repr(symbol).cast<std::string>() + " is " + Py_TYPE(symbol.ptr())->tp_name +
                         ": a symbol must be text or an integer, as it names a folder and a key of the report");
}

}  // namespace

// Keeps order and repeats; one refused symbol throws and no partial list is returned.
py::list symbol_names(py::handle symbols) {
    py::list out;
    for (py::handle symbol : symbols) {
        py::object name = symbol_name(symbol);
        check_symbol(name);
        out.append(name);
    }
    return out;
}

// Remembers the first symbol seen for each folder text. With 1 then "1", both give the text "1"
// but compare unequal, so the second throws.
void check_distinct_folders(py::handle symbols) {
    py::dict by_folder;
    for (py::handle symbol : symbols) {
        const py::str folder = text_form(symbol);
        if (!by_folder.contains(folder)) {
            by_folder[folder] = symbol;
            continue;
        }
        py::object first = by_folder[folder];
        // An equal repeat is allowed: `resolve_symbols` passes the in-sample and out-of-sample
        // lists joined, where a symbol may occur twice.
        if (first.equal(symbol)) continue;
        throw py::value_error("symbols " + py::repr(first).cast<std::string>() + " and " +
                              py::repr(symbol).cast<std::string>() + " would share the folder '" +
                              folder.cast<std::string>() + "' of the report: give them different names");
    }
}

py::str metric_figure_path(py::handle output_dir, py::handle model_name, py::handle ret_col) {
    return model_path(output_dir, model_name,
                      {py::str("/results/"), ret_col, py::str("/overall/plots/metric_over_iterations.png")});
}

py::str importance_figure_path(py::handle output_dir, py::handle model_name, py::handle ret_col,
                               py::handle num_iteration) {
    return model_path(output_dir, model_name,
                      {py::str("/results/"), ret_col, py::str("/overall/plots/feature_importance_ni"), num_iteration,
                       py::str(".png")});
}

py::str sheet_path(py::handle output_dir, py::handle model_name, py::handle ret_col, py::handle symbol,
                   py::handle num_iteration, py::handle signal_idx) {
    // Label column ret-300, symbol 1, count 100 and signal 0 end in
    // /results/ret-300/1/plots/model_performance_ni100_s0.png. The all-symbols sheet passes
    // "overall" as its symbol, which is why no real symbol may have that name.
    return model_path(output_dir, model_name,
                      {py::str("/results/"), ret_col, py::str("/"), symbol, py::str("/plots/model_performance_ni"),
                       num_iteration, py::str("_s"), signal_idx, py::str(".png")});
}

namespace {

void check_each(py::handle values, const char* what) {
    for (py::handle value : values) check_path_part(value, what);
}

}  // namespace

void check_record_names(py::handle model_evaluations, NameLists which) {
    // what run_model returned: a dictionary of another kind is named, not a bare key
    py::object basic = param_value(model_evaluations, "basic", "model_evaluations");
    py::object ret_cols = basic["ret_cols"];
    // Label columns are checked whatever `which` says, as the figure paths all contain one.
    check_each(ret_cols, "label column");
    if (which.symbols) {
        for (py::handle symbol : basic["evaluated_symbols"]) check_symbol(symbol);
        check_distinct_folders(basic["evaluated_symbols"]);
    }
    if (which.counts) check_each(basic["num_iterations"], "iteration count");
    if (which.signals) check_each(basic["signal_idxs"], "signal index");
    if (which.model_keys) {
        // The details are looked up only for a writer that asks for model keys.
        py::object details = param_value(model_evaluations, "details", "model_evaluations");
        for (py::handle ret_col : ret_cols) check_each(details[ret_col]["model"], "model key");
    }
}

}  // namespace rq::bind::model
