// The parts of a results folder's paths that a report refuses before it writes anything.
#include "bind/model/report.h"

#include "core/model/report_names.h"

namespace rq::bind::model {

void check_path_part(py::handle part, const char* what) {
    core::model::check_path_part(fs_bytes(text_form(part)), what);
}

void check_symbol(py::handle symbol) { core::model::check_symbol_part(fs_bytes(text_form(symbol))); }

namespace {

void check_each(py::handle values, const char* what) {
    for (py::handle value : values) check_path_part(value, what);
}

}  // namespace

void check_record_names(py::handle model_evaluations, NameLists which) {
    py::object basic = model_evaluations["basic"];
    py::object ret_cols = basic["ret_cols"];
    check_each(ret_cols, "label column");
    if (which.symbols) {
        for (py::handle symbol : basic["evaluated_symbols"]) check_symbol(symbol);
    }
    if (which.counts) check_each(basic["num_iterations"], "iteration count");
    if (which.signals) check_each(basic["signal_idxs"], "signal index");
    if (which.model_keys) {
        for (py::handle ret_col : ret_cols) check_each(model_evaluations["details"][ret_col]["model"], "model key");
    }
}

}  // namespace rq::bind::model
