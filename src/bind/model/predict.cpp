// Raw predictions with the initial scores added, their signals, and the signals'
// cross-sectional neutralization per timestamp.
#include "bind/shapes.h"
#include "bind/model/run.h"
#include "bind/calls.h"

#include "core/model/gather.h"

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace rq::bind::model {

namespace {

constexpr const char* kOverall = "overall";

using ScoreTable = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The initial scores as a table of one row per symbol (each row of X its symbol's code), or,
// for the shared list, of one row (no codes).
struct InitScores {
    ScoreTable table;
    std::vector<std::int64_t> codes;
    bool shared = true;
};

InitScores init_scores(py::handle init_score_dict, py::handle index) {
    py::object asarray = root_global("np").attr("asarray");
    if (init_score_dict.contains(kOverall)) return {c_array<double>(asarray(init_score_dict[kOverall], "float64")), {}};
    SymbolScores scores = symbol_scores(init_score_dict, first_seen_symbols(index));
    return {c_array<double>(asarray(scores.per_symbol, "float64")), std::move(scores.codes), false};
}

// The number of scores each row has, when they fit predictions of `rows` x `outputs`: one
// score per output, or a single shared score for every output.
std::optional<std::size_t> score_count(const InitScores& scores, std::size_t rows, std::size_t outputs) {
    const ScoreTable& t = scores.table;
    if (scores.shared ? t.ndim() > 1 : t.ndim() != 2 || rows != static_cast<std::size_t>(scores.codes.size())) {
        return std::nullopt;
    }
    const std::size_t count = t.ndim() == 0 ? 1 : static_cast<std::size_t>(t.shape(t.ndim() - 1));
    if (count == outputs || (scores.shared && count == 1)) return count;
    return std::nullopt;
}

// The predictions (a vector for one model output, else a column per output) with each row's
// initial scores added, as a new float64 array of their shape.
py::object with_init_scores(py::handle raw, py::handle init_score_dict, py::handle index) {
    const InitScores scores = init_scores(init_score_dict, index);
    ScoreTable out = root_global("np").attr("array")(raw, py::arg("dtype") = "float64", py::arg("order") = "C");
    const std::size_t rows = out.ndim() == 0 ? 0 : static_cast<std::size_t>(out.shape(0));
    const std::size_t outputs = out.ndim() == 2 ? static_cast<std::size_t>(out.shape(1)) : 1;
    const std::optional<std::size_t> count =
        out.ndim() == 1 || out.ndim() == 2 ? score_count(scores, rows, outputs) : std::nullopt;
    if (!count) {
        throw py::value_error("the initial scores, of shape " +
                              py::repr(scores.table.attr("shape")).cast<std::string>() +
                              ", do not fit the predictions, of shape " +
                              py::repr(out.attr("shape")).cast<std::string>() + ": one score per model output");
    }
    const std::size_t groups = scores.shared ? 1 : static_cast<std::size_t>(scores.table.shape(0));
    core::model::add_row_scores(core::common::OutView::row_major(out.mutable_data(), rows, outputs),
                                core::common::ConstView::row_major(scores.table.data(), groups, *count),
                                {scores.codes.data(), static_cast<std::size_t>(scores.codes.size())});
    return out;
}

// Column `s` of the signal table neutralized across the symbols of each timestamp.
void neutralize_column(py::object& column_values, py::handle index, py::handle method) {
    const Groups ts = level_groups(index, 0);
    const Groups symbols = level_groups(index, 1);
    const std::size_t n_ts = ts.count();
    const std::size_t n_symbols = symbols.count();
    auto values = c_array<double>(column_values);
    std::vector<double> panel;
    if (!core::model::to_panel(values.data(), ts.codes, symbols.codes, n_ts, n_symbols, panel)) {
        throw py::value_error("Index contains duplicate entries, cannot reshape");
    }
    const std::size_t cells = panel.size();
    py::object table = make_dataframe(std::move(panel), n_ts, n_symbols, py::none(), py::none());
    py::object result = calls::calculate_cross_sectional_neutralization(table, method, true);
    HeldView view = column_major_values(result);
    if (view.rows * view.cols != cells) throw py::value_error("neutralization changed the table's shape");
    std::vector<double> panel_out(view.data, view.data + cells);
    std::vector<double> out(values.size());
    core::model::from_panel(panel_out, ts.codes, symbols.codes, n_ts, out.data());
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
                raw = with_init_scores(raw_model.attr("predict")(X, py::arg("num_iteration") = num_iteration),
                                       init_score_dict, index);
            }
            py::object signals = np.attr("asarray")(calculate_signals(raw), "float64");
            if (py::cast<int>(signals.attr("ndim")) == 1) signals = signals.attr("reshape")(-1, 1);
            const auto n_signals = py::cast<std::size_t>(signals.attr("shape")[py::int_(1)]);
            py::dict columns;
            // A set without rows has nothing to neutralize.
            const bool neutralize = is_given(neutralization_method, "neutralization_method") && n > 0;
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
