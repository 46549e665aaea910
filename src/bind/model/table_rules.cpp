// The rules a long table given to the training run follows, as the dataset run builds it:
// at least one row and one label column, two index levels, ts (int64 nanoseconds since the
// epoch) then symbol, rows in ts order, feature columns a booster can learn from, and labelled
// in-sample rows on dates that DATES lists.
// A table built otherwise is refused naming the rule before anything is trained, instead of
// failing in the table library or training nothing.
#include "bind/constants.h"
#include "bind/model/run.h"
#include "bind/own.h"
#include "bind/unexpected.h"

#include "core/model/feature_split.h"
#include "core/weight/weight.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace rq::bind::model {

namespace {

constexpr int kIndexLevels = 2;
constexpr const char* kTable = "full_features_df";
constexpr const char* kLevels =
    " must be indexed by (ts, symbol), ts as int64 nanoseconds since the epoch, as the dataset run returns it";

std::string shown(py::handle value) { return py::repr(value).cast<std::string>(); }
std::string text(py::handle value) { return py::str(value).cast<std::string>(); }

// What a level holds, as the table library infers it ("integer", "floating", "string",
// "datetime64", ...), missing values aside.
std::string held_kind(py::handle level) {
    py::object infer = root_global("pd").attr("api").attr("types").attr("infer_dtype");
    return py::cast<std::string>(infer(level, py::arg("skipna") = true));
}

bool holds_numbers(const std::string& kind) {
    return kind == "integer" || kind == "floating" || kind == "mixed-integer-float" || kind == "empty";
}

bool holds_datetimes(const std::string& kind) { return kind == "datetime64" || kind == "datetime" || kind == "date"; }

// The ts level holds numbers: not datetimes, and not the symbols of a table whose levels are
// in the other order.
void check_ts_level(py::handle index, py::handle ts) {
    const std::string kind = held_kind(ts);
    if (holds_numbers(kind)) return;
    const std::string head = std::string(kTable) + kLevels;
    const std::string first = shown(ts[py::int_(0)]);
    if (holds_datetimes(kind)) {
        throw py::value_error(head + "; its ts level holds " + kind + " values (" + first +
                              "): give them as int64 nanoseconds");
    }
    const std::string other = held_kind(index.attr("get_level_values")(1));
    if (holds_numbers(other) || holds_datetimes(other)) {
        throw py::value_error(head + "; its levels are in the other order (level 0 holds " + first + ")");
    }
    throw py::value_error(head + "; its ts level holds " + kind + " values such as " + first);
}

// Rows in ts order, which the split into in-sample and out-of-sample rows needs; the first
// row that comes after a later timestamp is named.
void check_ts_sorted(py::handle index, py::handle ts) {
    const auto rows = static_cast<py::ssize_t>(py::len(ts));
    py::object values = ts.attr("to_numpy")();
    py::object missing = root_global("pd").attr("isna")(values);
    if (is_truthy(missing.attr("any")())) {
        const auto row = py::cast<py::ssize_t>(root_global("np").attr("argmax")(missing));
        throw py::value_error(std::string(kTable) + " has a row without its ts (row " + std::to_string(row) +
                              ", symbol " + shown(index.attr("get_level_values")(1)[py::int_(row)]) +
                              "): every row needs its time");
    }
    if (is_truthy(ts.attr("is_monotonic_increasing"))) return;
    py::object later = values[py::slice(1, rows, 1)];
    py::object earlier = values[py::slice(0, rows - 1, 1)];
    py::object drops = root_global("np").attr("flatnonzero")(later.attr("__lt__")(earlier));
    const auto row = py::cast<py::ssize_t>(drops[py::int_(0)]) + 1;
    throw py::value_error(std::string(kTable) + "'s rows must be sorted by ts (index level 0), as the dataset run " +
                          "returns them: row " + std::to_string(row) + " (ts " + text(values[py::int_(row)]) +
                          ", symbol " + shown(index.attr("get_level_values")(1)[py::int_(row)]) + ") comes after ts " +
                          text(values[py::int_(row - 1)]) + "; sort it with sort_index()");
}

// "DATES lists 2 dates, from '20240102' to '20240103'", or that it is empty.
std::string listed_dates(const py::list& dates) {
    if (dates.empty()) return "DATES is empty";
    return "DATES lists " + std::to_string(dates.size()) + (dates.size() == 1 ? " date, " : " dates, from ") +
           shown(dates[0]) + (dates.size() == 1 ? "" : " to " + shown(dates[dates.size() - 1]));
}

// LightGBM takes feature names as UTF-8: a name holding a lone surrogate (a byte os.fsdecode
// could not decode) would fail only once a label's booster is built.
void check_feature_name(py::handle column) {
    if (PyUnicode_Check(column.ptr()) == 0) return;
    Py_ssize_t size = 0;
    if (PyUnicode_AsUTF8AndSize(column.ptr(), &size) != nullptr) return;
    PyErr_Clear();
    throw py::value_error(std::string(kTable) + "'s feature column " + shown(column) +
                          " is named with text that is not UTF-8, and LightGBM takes feature names as UTF-8: "
                          "rename the column");
}

// What the feature columns hold at `rows`: no number at all, one number each on every row, two
// values at least (NaN counting as one) but too few rows of them for a split of `min_side` rows
// on each side, or a column LightGBM can split. LightGBM leaves every column but the last kind
// out, and with every column out it cannot train. The columns are read one at a time; the
// first that LightGBM can split ends the search.
enum class FeatureValues { None, Constant, TooFew, Varying };

FeatureValues feature_values(py::handle df, py::handle feature_cols, const std::vector<std::size_t>& rows,
                             std::size_t min_side) {
    FeatureValues found = FeatureValues::None;
    std::vector<double> held(rows.size());
    for (py::handle column : feature_cols) {
        const HeldView values = table_column(df, column);
        for (std::size_t k = 0; k < rows.size(); ++k) held[k] = values.at(rows[k], 0);
        const bool any_number = std::any_of(held.begin(), held.end(), [](double v) { return !std::isnan(v); });
        if (core::model::splits_in_two(held, 1)) {
            if (core::model::splits_in_two(held, min_side)) return FeatureValues::Varying;
            found = FeatureValues::TooFew;
        } else if (any_number && found == FeatureValues::None) {
            found = FeatureValues::Constant;
        }
    }
    return found;
}

// LightGBM's default min_data_in_leaf, and the names it reads it under.
constexpr std::int64_t kDefaultMinDataInLeaf = 20;
constexpr const char* kMinDataKeys[] = {"min_data_in_leaf", "min_data_per_leaf", "min_data", "min_child_samples",
                                        "min_samples_leaf"};

// The fewest rows LightGBM keeps on each side of a split of a feature column before it trains:
// min_data_in_leaf (or an alias) while feature_pre_filter is on, as it is by default; 1 with it
// off. A value LightGBM would not take (no whole number of 32 bits) is left to LightGBM to refuse
// naming it, only never-varying columns refused here.
std::size_t min_split_side(py::handle training_params) {
    py::object mapping = py::module_::import("collections.abc").attr("Mapping");
    // settings of another shape are refused where they are read
    if (!py::isinstance(training_params, mapping)) return static_cast<std::size_t>(kDefaultMinDataInLeaf);
    py::handle params = training_params;
    if (params.contains("feature_pre_filter")) {
        py::object on = params["feature_pre_filter"];
        const std::string given = py::str(on).attr("lower")().cast<std::string>();
        if (given == "false" || given == "-") return 1;
    }
    for (const char* key : kMinDataKeys) {
        if (!params.contains(key)) continue;
        // LightGBM reads the setting's text as a whole number (5, np.int64(5) and "5" alike)
        py::object value = params[key];
        if (PyBool_Check(value.ptr())) return 1;
        py::object count;
        try {
            count = builtin("int")(py::str(value));
        } catch (py::error_already_set& e) {
            pass_unhandled(e, PyExc_ValueError);
            return 1;
        }
        int overflow = 0;
        const long long given = PyLong_AsLongLongAndOverflow(count.ptr(), &overflow);
        if (overflow != 0 || given > std::numeric_limits<std::int32_t>::max()) return 1;
        return static_cast<std::size_t>(std::max<long long>(given, 1));
    }
    return static_cast<std::size_t>(kDefaultMinDataInLeaf);
}

// True while the run's weights are the library's own, which look each row's date up in DATES.
bool weights_read_dates(py::handle weight) {
    py::object calculator = py::getattr(weight, "__self__", py::none());
    return !calculator.is_none() && own_instance(calculator, "WeightCalculator") &&
           own_function("_tools", "calculate_date_weight");
}

// The refusal of a label's in-sample rows on which LightGBM would keep no feature column, by
// what the columns hold there; `scaled` says when they were read after the X scaler.
void refuse_unusable(FeatureValues held, py::handle ret_col, std::size_t n_features, std::size_t n_rows,
                     std::size_t min_side, const std::string& scaled) {
    if (held == FeatureValues::Varying) return;
    const std::string columns = n_features == 1 ? "its one feature column (a column whose name holds '|') "
                                                : "each of its " + std::to_string(n_features) +
                                                      " feature columns (those whose names hold '|') ";
    const std::string in_rows = "rows of " + text(ret_col) + scaled + ": " + columns;
    const std::string all = std::to_string(n_rows) + " of them";
    const std::string nothing = ", so the booster has nothing to learn from";
    if (held == FeatureValues::None) {
        throw py::value_error(std::string(kTable) + " has no feature column that holds a number in the in-sample " +
                              in_rows + "is NaN in all " + all + nothing);
    }
    const std::string varies = std::string(kTable) + " has no feature column that varies in the in-sample " + in_rows;
    if (held == FeatureValues::TooFew) {
        throw py::value_error(varies + "varies on too few of all " + all + " to leave " + std::to_string(min_side) +
                              " on each side of a split (min_data_in_leaf in training_sub_params), and LightGBM "
                              "leaves such a column out (feature_pre_filter)" +
                              nothing);
    }
    throw py::value_error(varies + "holds one number in all " + all + nothing);
}

}  // namespace

void check_long_table(py::handle df) {
    py::object index = df.attr("index");
    const auto levels = py::cast<int>(index.attr("nlevels"));
    if (levels != kIndexLevels) {
        throw py::value_error(std::string(kTable) + kLevels + "; its index has " + std::to_string(levels) +
                              (levels == 1 ? " level" : " levels"));
    }
    py::object names = py::tuple(index.attr("names"));
    if (names.equal(py::make_tuple("symbol", "ts"))) {
        throw py::value_error(std::string(kTable) + kLevels + "; its levels are in the other order (symbol, ts)");
    }
    py::object ts = index.attr("get_level_values")(0);
    check_ts_level(index, ts);
    check_ts_sorted(index, ts);
}

void check_something_to_train(py::handle df, py::handle ret_cols) {
    if (py::len(df) == 0) throw py::value_error(std::string(kTable) + " is empty: it has no rows to train on");
    if (py::len(ret_cols) > 0) return;
    const std::size_t columns = py::len(df.attr("columns"));
    throw py::value_error(std::string(kTable) +
                          " has no label column, so there is nothing to train: a label column is " +
                          "named ret-<horizon> (ret-60), and none of its " + std::to_string(columns) +
                          (columns == 1 ? " column is" : " columns is"));
}

void check_feature_columns(py::handle df, py::handle feature_cols, py::handle ret_cols, std::int64_t last_insample_ts,
                           py::handle training_params) {
    const std::size_t n_features = py::len(feature_cols);
    if (n_features == 0) {
        const std::size_t columns = py::len(df.attr("columns"));
        throw py::value_error(std::string(kTable) + " has no feature column, so a booster has nothing to learn from: " +
                              "a feature column is one whose name holds '|' (time|day_of_week), and " +
                              (columns == 1 ? std::string("the name of its one column does not")
                                            : "none of the names of its " + std::to_string(columns) + " columns does"));
    }
    for (py::handle column : feature_cols) check_feature_name(column);
    const std::size_t min_side = min_split_side(training_params);
    for (py::handle ret_col : ret_cols) {
        const std::vector<std::size_t> rows = label_rows(df, ret_col, last_insample_ts).train;
        // a label without in-sample rows is refused by check_labels, naming the split
        if (rows.empty()) continue;
        refuse_unusable(feature_values(df, feature_cols, rows, min_side), ret_col, n_features, rows.size(), min_side,
                        "");
    }
}

void check_scaled_features(py::handle X, py::handle ret_col, py::handle training_params) {
    py::list columns(X.attr("columns"));
    std::vector<std::size_t> rows(py::len(X));
    if (rows.empty() || columns.empty()) return;
    for (std::size_t k = 0; k < rows.size(); ++k) rows[k] = k;
    const std::size_t min_side = min_split_side(training_params);
    refuse_unusable(feature_values(X, columns, rows, min_side), ret_col, columns.size(), rows.size(), min_side,
                    " once scaled (X_scaler_sub_params)");
}

void check_dates_listed(py::handle df, py::handle ret_cols, std::int64_t last_insample_ts, py::handle weight) {
    if (!weights_read_dates(weight)) return;
    const std::vector<std::int64_t> ts = index_as_int64(df.attr("index").attr("get_level_values")(0));
    std::vector<char> weighed(ts.size(), 0);
    for (auto ret_col : ret_cols) {
        for (std::size_t row : label_rows(df, ret_col, last_insample_ts).train) weighed[row] = 1;
    }
    std::vector<std::int64_t> stamps;
    for (std::size_t row = 0; row < ts.size(); ++row) {
        if (weighed[row]) stamps.push_back(ts[row]);
    }
    std::vector<std::int64_t> days(stamps.size());
    core::weight::row_days(stamps.data(), stamps.size(), dump_ns(), days.data());
    std::sort(days.begin(), days.end());
    days.erase(std::unique(days.begin(), days.end()), days.end());
    py::list dates = run_dates();
    py::set listed(dates);
    for (std::int64_t day : days) {
        const std::string date = core::weight::day_text(day);
        if (listed.contains(py::str(date))) continue;
        throw py::value_error(std::string(kTable) + " has labelled in-sample rows of " + date +
                              ", a date DATES does not list (" + listed_dates(dates) +
                              "): training weighs each such row by the weight of its date among DATES");
    }
}

}  // namespace rq::bind::model
