// Raw predictions with the initial scores added, their signals, and the signals'
// cross-sectional neutralization per timestamp.
#include "bind/model/run.h"
#include "bind/calls.h"

#include "core/model/gather.h"

#include <span>
#include <vector>

namespace rq::bind::model {

namespace {

constexpr const char* kOverall = "overall";

// Each row's initial scores: the shared list, or the list of the row's symbol.
py::object row_init_scores(py::handle init_score_dict, py::handle index) {
    py::object np = root_global("np");
    if (init_score_dict.contains(kOverall)) return np.attr("asarray")(init_score_dict[kOverall], "float64");
    py::tuple factorized =
        root_global("pd").attr("factorize")(index.attr("get_level_values")(1), py::arg("use_na_sentinel") = false);
    py::list per_symbol;
    for (auto symbol : factorized[1]) per_symbol.append(init_score_dict[symbol]);
    py::object table = np.attr("asarray")(per_symbol, "float64").attr("take")(factorized[0], py::arg("axis") = 0);
    // One model output: one score per row.
    if (py::cast<std::size_t>(table.attr("shape")[py::int_(1)]) == 1)
        return table.attr("__getitem__")(py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0));
    return table;
}

// Column `s` of the signal table neutralized across the symbols of each timestamp.
void neutralize_column(py::object& column_values, py::handle index, py::handle method) {
    auto [ts_codes, n_ts] = level_codes(index, 0);
    auto [symbol_codes, n_symbols] = level_codes(index, 1);
    auto values = c_array<double>(column_values);
    std::vector<double> panel;
    if (!core::model::to_panel(values.data(), ts_codes, symbol_codes, n_ts, n_symbols, panel)) {
        throw py::value_error("Index contains duplicate entries, cannot reshape");
    }
    const std::size_t cells = panel.size();
    py::object table = make_dataframe(std::move(panel), n_ts, n_symbols, py::none(), py::none());
    py::object result = calls::calculate_cross_sectional_neutralization(table, method, true);
    HeldView view = column_major_values(result);
    if (view.rows * view.cols != cells) throw py::value_error("neutralization changed the table's shape");
    std::vector<double> panel_out(view.data, view.data + cells);
    std::vector<double> out(values.size());
    core::model::from_panel(panel_out, ts_codes, symbol_codes, n_ts, out.data());
    column_values = owned_array(std::move(out));
}

}  // namespace

void define_predictions(Body& body) {
    body.def(
        "calculate_predictions(raw_model, init_score_dict, X, num_iteration, calculate_signals, "
        "neutralization_method)",
        [](py::handle raw_model, py::handle init_score_dict, py::handle X, py::handle num_iteration,
           py::handle calculate_signals, py::handle neutralization_method) {
            py::object np = root_global("np");
            py::object index = X.attr("index");
            const auto n = py::len(index);
            py::object raw;
            if (n == 0) {
                // A single row of zeros gives the model's output shape, cut to no rows.
                py::object zeros = np.attr("zeros")(py::make_tuple(1, py::len(X.attr("columns"))));
                raw = raw_model.attr("predict")(zeros).attr("__getitem__")(py::slice(0, 0, 1));
            } else {
                raw = raw_model.attr("predict")(X, py::arg("num_iteration") = num_iteration);
                raw = raw + row_init_scores(init_score_dict, index);
            }
            py::object signals = np.attr("asarray")(calculate_signals(raw), "float64");
            if (py::cast<int>(signals.attr("ndim")) == 1) signals = signals.attr("reshape")(-1, 1);
            const auto n_signals = py::cast<std::size_t>(signals.attr("shape")[py::int_(1)]);
            py::dict columns;
            // A set without rows has nothing to neutralize.
            const bool neutralize = is_truthy(neutralization_method) && n > 0;
            for (std::size_t s = 0; s < n_signals; ++s) {
                py::object values = np.attr("ascontiguousarray")(
                    signals.attr("__getitem__")(py::make_tuple(py::slice(py::none(), py::none(), py::none()), s)));
                if (neutralize) neutralize_column(values, index, neutralization_method);
                columns[py::int_(s)] = values;
            }
            py::object y_pred = root_global("pd").attr("DataFrame")(columns, py::arg("index") = index);
            return py::make_tuple(raw, y_pred);
        });
}

}  // namespace rq::bind::model
