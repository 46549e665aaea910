// Descriptive statistics, one symbol's rows of a long table, and scores.
#include "bind/model/run.h"
#include "bind/shapes.h"

#include "core/model/describe.h"
#include "core/model/scores.h"

#include <cmath>
#include <span>
#include <stdexcept>

namespace rq::bind::model {

namespace {

// The keys of a statistics dict come in a fixed order: these four, one label per percentile, then
// the three of kStatNamesAfter. stats_dict pairs keys with numbers by position alone, so this
// order must match the one describe_groups writes.
constexpr const char* kStatNamesBefore[] = {"count", "mean", "std", "min"};
constexpr const char* kStatNamesAfter[] = {"max", "skew", "kurt"};
constexpr const char* kPredictionMetrics[] = {"loss", "mse", "mae", "corr", "cos"};
constexpr const char* kFeatureMetrics[] = {"corr", "cos"};

// Having a columns attribute is the whole test, so a Series, an array or a plain list counts as no
// table.
bool is_table(py::handle data) { return py::hasattr(data, "columns"); }

py::array_t<double> flat_values(py::handle data) {
    py::object values = root_global("np").attr("asarray")(data, py::arg("dtype") = "float64");
    return c_array<double>(values.attr("ravel")());
}

}  // namespace

// Only NaN turns into None; an infinity passes through as a float.
py::object number_or_none(double value) { return std::isnan(value) ? py::object(py::none()) : py::float_(value); }

// Labels are made from what summary_percentiles returns, not from the caller's list, so keys and
// computed values stay in step.
Percentiles percentiles_of(py::handle stats_percentiles) {
    std::vector<double> given;
    for (auto p : read_list(stats_percentiles, {"stats_percentiles", ""}, kPercentileItems, Items::Fraction))
        given.push_back(real_number(p, "stats_percentiles"));
    Percentiles out;
    out.values = core::model::summary_percentiles(given);
    for (const char* name : kStatNamesBefore) out.keys.emplace_back(name);
    for (const auto& label : core::model::percentile_labels(out.values)) out.keys.emplace_back(label);
    for (const char* name : kStatNamesAfter) out.keys.emplace_back(name);
    return out;
}

// Reads keys.size() consecutive doubles from stats without a bounds check; the caller must pass
// the start of a full block.
py::dict stats_dict(const double* stats, const Percentiles& percentiles) {
    py::dict out;
    for (std::size_t k = 0; k < percentiles.keys.size(); ++k) out[percentiles.keys[k]] = number_or_none(stats[k]);
    return out;
}

// A Dataset with no features, only the labels and a weight of one per label, for a loss that reads
// its truth from a Dataset.
py::object loss_dataset(py::handle y_true) {
    py::object np = root_global("np");
    py::object label = np.attr("asarray")(y_true);
    return root_global("lgb").attr("Dataset")(py::none(), py::arg("label") = label,
                                              py::arg("weight") = np.attr("ones")(label.attr("shape")));
}

void define_statistics(Body& body) {
    body.def("calculate_descriptive_stats(data, stats_percentiles)",
             [](py::handle data, py::handle stats_percentiles) -> py::object {
                 const Percentiles percentiles = percentiles_of(stats_percentiles);
                 const std::size_t n_stats = core::model::stat_count(percentiles.values.size());
                 // Data without columns is flattened into a single group and gives one flat dict;
                 // a table gives a dict of such dicts, one per column.
                 if (!is_table(data)) {
                     auto values = flat_values(data);
                     auto stats = core::model::describe_groups(values.data(), static_cast<std::size_t>(values.size()),
                                                               1, {}, 0, percentiles.values);
                     return stats_dict(stats.data(), percentiles);
                 }
                 HeldView view = column_major_values(data);
                 auto stats = core::model::describe_groups(view.data, view.rows, view.cols, {}, 0, percentiles.values);
                 py::dict out;
                 std::size_t c = 0;
                 // Results lie column after column, n_stats numbers each: with three percentiles
                 // there are 4 + 3 + 3 = 10, so the third column starts at offset 20. Columns
                 // sharing a name share a key, and the last one wins.
                 for (auto column : data.attr("columns"))
                     out[column] = stats_dict(stats.data() + c++ * n_stats, percentiles);
                 return out;
             });

    body.def("slice_symbol_data(data, symbol)", [](py::handle data, py::handle symbol) -> py::object {
        // Empty data returns a copy before the symbol is looked up, so no KeyError arises there.
        if (is_truthy(data.attr("empty"))) return data.attr("copy")();
        py::object level1 = data.attr("index").attr("get_level_values")(1);
        py::object mask = level1.attr("__eq__")(symbol);
        if (!is_truthy(mask.attr("any")())) {
            // The KeyError carries the symbol object itself rather than a text of it.
            PyErr_SetObject(PyExc_KeyError, symbol.ptr());
            throw py::error_already_set();
        }
        if (!is_table(data)) return data.attr("__getitem__")(mask);
        py::object rows = data.attr("loc").attr("__getitem__")(mask);
        // A table with one column comes back as a Series: integer 0 in iloc drops the column axis,
        // while the slice keeps all the rows.
        if (py::len(data.attr("columns")) == 1)
            return rows.attr("iloc").attr("__getitem__")(py::make_tuple(py::slice(0, py::len(rows), 1), 0));
        return rows;
    });
}

void define_scores(Body& body) {
    body.def("calculate_scores(y_true, y_pred, y_preds_raw, calculate_loss, is_prediction=True)",
             [](py::handle y_true, py::handle y_pred, py::handle y_preds_raw, py::handle calculate_loss,
                py::handle is_prediction) {
                 const bool prediction = flag_setting(is_prediction, "is_prediction");
                 py::dict out;
                 // Every key is set to None up front, so the early return for empty input still
                 // hands back the full set of keys, in the same order.
                 if (prediction) {
                     for (const char* m : kPredictionMetrics) out[m] = py::none();
                 } else {
                     for (const char* m : kFeatureMetrics) out[m] = py::none();
                 }
                 auto truth = flat_values(y_true);
                 // With no truth values, y_pred is not read, lengths are not compared and
                 // calculate_loss is not called.
                 if (truth.size() == 0) return out;
                 auto pred = flat_values(y_pred);
                 // Lengths are compared after flattening, so shapes (n, 1) and (n,) match.
                 if (pred.size() != truth.size()) {
                     throw py::value_error("y_true and y_pred differ in length: " + std::to_string(truth.size()) +
                                           " and " + std::to_string(pred.size()));
                 }
                 // The loss gets the raw predictions, not y_pred, and its result is stored as
                 // returned.
                 if (prediction) out["loss"] = calculate_loss(y_preds_raw, loss_dataset(truth));
                 const auto s = core::model::score_groups(truth.data(), pred.data(),
                                                          static_cast<std::size_t>(truth.size()), 1, {}, 0)
                                    .front();
                 if (prediction) {
                     out["mse"] = py::float_(s.mse);
                     out["mae"] = py::float_(s.mae);
                 }
                 // Unlike in stats_dict, a NaN score stays a float NaN here.
                 out["corr"] = py::float_(s.corr);
                 out["cos"] = py::float_(s.cos);
                 return out;
             });
}

}  // namespace rq::bind::model
