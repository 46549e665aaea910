// Body of the `sampler` component: its imports, namespace bindings and definitions. The
// event loop runs in the core; this file converts the tables and the settings.
#include "bind/common.h"
#include "bind/frame.h"
#include "bind/interop.h"
#include "core/common/numeric.h"
#include "core/common/time.h"
#include "core/sampler/event_loop.h"
#include "core/sampler/validity.h"

#include <pybind11/numpy.h>

#include <memory>
#include <string>
#include <vector>

namespace rq::bind {

namespace {

namespace sampler = core::sampler;
using BoolMatrix = py::array_t<bool, py::array::f_style>;

// sampler_params_dict, read in this order.
constexpr const char* kParamKeys[] = {"recency_method", "recency_limit", "is_move_shared", "trigger_mode", "min_time",
                                      "min_move",       "date"};
enum ParamKey { kRecencyMethod, kRecencyLimit, kIsMoveShared, kTriggerMode, kMinTime, kMinMove, kDate };

sampler::TriggerMode trigger_mode(py::handle mode) {
    if (mode.equal(py::str("any"))) return sampler::TriggerMode::Any;
    if (mode.equal(py::str("all"))) return sampler::TriggerMode::All;
    throw py::value_error("only support any and all");
}

bool check_is_triggered(py::handle mode, double min_time, double min_move, double time, double move) {
    return sampler::is_triggered(trigger_mode(mode), min_time, min_move, time, move);
}

BoolMatrix bool_matrix(std::size_t rows, std::size_t cols) {
    return BoolMatrix({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
}

// `obj` as a rows x cols boolean array, column-major.
BoolMatrix read_mask(py::handle obj, std::size_t rows, std::size_t cols, const char* what) {
    auto mask = contiguous_array<bool, py::array::f_style>(obj);
    if (mask.ndim() != 2 || static_cast<std::size_t>(mask.shape(0)) != rows ||
        static_cast<std::size_t>(mask.shape(1)) != cols) {
        throw py::value_error(std::string(what) + " must be a 2-d array of the price table's shape (" +
                              std::to_string(rows) + ", " + std::to_string(cols) + ")");
    }
    return mask;
}

sampler::ConstMask mask_view(const BoolMatrix& mask, std::size_t rows, std::size_t cols) {
    return {mask.data(), rows, cols};
}

py::object sample_valid_data(py::handle price, py::handle is_valid, py::handle is_move_shared, py::handle mode,
                             double min_time, double min_move) {
    if (!py::isinstance(price, root_global("pd").attr("DataFrame"))) {
        throw py::type_error("price must be a DataFrame of timestamps x symbols");
    }
    const HeldView prices = column_major_values(price);
    const std::size_t rows = prices.rows, cols = prices.cols;
    const BoolMatrix valid = read_mask(is_valid, rows, cols, "is_valid");
    const std::vector<std::int64_t> ts = index_as_int64(price.attr("index"));
    BoolMatrix sampled = bool_matrix(rows, cols);
    // The trigger test, and with it the mode, is met only when there is a cell to test.
    if (rows > 0 && cols > 0) {
        const sampler::Thresholds thresholds{trigger_mode(mode), min_time, min_move};
        sampler::sample_valid(ts.data(), {prices.data, rows, cols}, mask_view(valid, rows, cols),
                              is_truthy(is_move_shared), thresholds, {sampled.mutable_data(), rows, cols});
    }
    return make_dataframe(sampled, price.attr("index"), price.attr("columns"));
}

// ---- sample_data --------------------------------------------------------------------

std::string text(py::handle v) { return py::cast<std::string>(py::str(v)); }

py::object true_divide(py::handle a, py::handle b) {
    PyObject* q = PyNumber_TrueDivide(a.ptr(), b.ptr());
    if (q == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(q);
}

// table.loc[start:end], both ends included.
py::object cut(py::handle table, std::int64_t start, std::int64_t end) {
    PyObject* s = PySlice_New(py::int_(start).ptr(), py::int_(end).ptr(), nullptr);
    if (s == nullptr) throw py::error_already_set();
    return table.attr("loc")[py::reinterpret_steal<py::object>(s)];
}

// The day's weight; a date listed twice in DATES takes its first weight.
py::object date_weight(py::handle method, py::handle limit, py::handle date) {
    py::object weights = sibling("_tools", "calculate_date_weight")(method, limit);
    py::object weight = weights[date];
    if (py::isinstance(weight, root_global("pd").attr("Series"))) weight = weight.attr("iloc")[py::int_(0)];
    return weight;
}

// Feature and label tables are read by position against the cut price table, so they
// must have its rows and symbols.
HeldView day_table(py::handle features_map, py::handle key, py::handle price, std::size_t rows, std::size_t cols) {
    py::object table = features_map[key];
    HeldView view = column_major_values(table);
    if (view.rows != rows || view.cols != cols || !same_labels(table.attr("index"), price.attr("index")) ||
        !same_labels(table.attr("columns"), price.attr("columns"))) {
        throw py::value_error("table '" + text(key) + "' does not have the rows and symbols of the day's price table");
    }
    return view;
}

// The cell-wise sum of the feature tables.
std::vector<double> feature_sum(py::handle features_map, const py::list& feature_cols, py::handle price,
                                std::size_t rows, std::size_t cols) {
    std::vector<double> sum(rows * cols, 0.0);
    for (py::handle key : feature_cols) {
        const HeldView table = day_table(features_map, key, price, rows, cols);
        sampler::add_table({table.data, rows, cols}, {sum.data(), rows, cols});
    }
    return sum;
}

py::object sample_data(py::object features_map, py::handle params) {
    py::object c = constants();
    py::object dump = c.attr("DUMP_TIME_INTERVAL");
    py::list basic = c.attr("get_basic_features")();
    std::vector<py::object> p;
    for (const char* key : kParamKeys) p.push_back(params[py::str(key)]);

    py::object pd = root_global("pd");
    const auto midnight = py::cast<std::int64_t>(pd.attr("Timestamp")(p[kDate]).attr("value"));
    const auto first_row = py::cast<std::int64_t>(pd.attr("Timedelta")(py::str(dump) + py::str("s")).attr("value"));
    const std::int64_t start_time = midnight + first_row, end_time = midnight + core::common::kNsPerDay;

    // Every cut is taken before any is stored, so a failing cut leaves the map as it was.
    std::vector<py::object> cuts;
    for (py::handle name : basic) cuts.push_back(cut(features_map[name], start_time, end_time));
    for (std::size_t k = 0; k < cuts.size(); ++k) features_map[basic[k]] = cuts[k];
    py::object price = features_map[py::str("price")];
    const HeldView prices = column_major_values(price);
    const std::size_t rows = prices.rows, cols = prices.cols;

    py::object weight = date_weight(p[kRecencyMethod], p[kRecencyLimit], p[kDate]);
    py::object min_time = true_divide(p[kMinTime], weight), min_move = true_divide(p[kMinMove], weight);

    py::object keys = features_map.attr("keys")();
    py::object required_cols = sibling("_tools", "get_required_cols");
    const py::list feature_cols = required_cols(keys, "feature");
    const py::list ret_cols = required_cols(keys, "label");
    if (py::len(ret_cols) == 0) return features_map;

    if (py::len(feature_cols) == 0) {
        for (py::handle key : ret_cols) {
            features_map[key] = make_dataframe(std::vector<double>(rows * cols, core::common::kNaN), rows, cols,
                                               price.attr("index"), price.attr("columns"));
        }
        return features_map;
    }
    const std::vector<double> features = feature_sum(features_map, feature_cols, price, rows, cols);
    py::object sample_valid = sibling("_sampler", "sample_valid_data");
    for (py::handle key : ret_cols) {
        py::object label = features_map[key];
        const HeldView labels = day_table(features_map, key, price, rows, cols);
        BoolMatrix valid = bool_matrix(rows, cols);
        sampler::finite_cells({features.data(), rows, cols}, {labels.data, rows, cols},
                              {valid.mutable_data(), rows, cols});
        py::object is_sampled = sample_valid(price, valid, p[kIsMoveShared], p[kTriggerMode], min_time, min_move);
        const BoolMatrix sampled =
            read_mask(is_sampled.attr("to_numpy")(py::arg("dtype") = "bool"), rows, cols, "is_sampled");
        auto thinned = std::make_unique<double[]>(rows * cols);
        sampler::keep_sampled({labels.data, rows, cols}, mask_view(sampled, rows, cols), {thinned.get(), rows, cols});
        features_map[key] = make_dataframe(std::move(thinned), rows, cols, label.attr("index"), label.attr("columns"));
    }
    return features_map;
}

}  // namespace

void body_sampler(Body& body) {
    body.import_module("np", "numpy");
    body.import_module("pd", "pandas");
    body.bind_namespace("sampler");
    body.bind_namespace("tools");

    body.def("check_is_triggered(trigger_mode, min_time, min_move, time, move)", &check_is_triggered);
    body.def("sample_valid_data(price, is_valid, is_move_shared, trigger_mode, min_time, min_move)",
             &sample_valid_data);
    body.def("sample_data(features_map, sampler_params_dict)", &sample_data);
}

}  // namespace rq::bind
