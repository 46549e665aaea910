// The training run: per label column, preparation and training, feature and label
// statistics, and the evaluation at every requested iteration count.
#include "bind/model/report.h"
#include "bind/model/run.h"
#include "bind/calls.h"
#include "bind/own.h"
#include "bind/results_folder.h"
#include "bind/shapes.h"

#include "core/model/describe.h"
#include "core/model/gather.h"
#include "core/model/model_text.h"
#include "core/model/names.h"
#include "core/model/scores.h"

#include <array>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

namespace rq::bind::model {

namespace {

constexpr const char* kOverall = "overall";
constexpr std::array<const char*, 2> kSets = {"insample", "outsample"};
constexpr std::array<double, 6> kStandardPercentiles = {0.01, 0.05, 0.1, 0.9, 0.95, 0.99};
constexpr const char* kBanner = "====================";
constexpr const char* kDumpFolder = "/dump";
constexpr const char* kDumpFile = "/full_features.feather";
constexpr std::array<const char*, 10> kDetailKeys = {
    "full_features_stats",    "X_scaler_stats", "y_scaler_stats", "raw_model", "init_score", "model",
    "metric_over_iterations", "importance",     "insample",       "outsample"};

using RowsPerSymbol = std::vector<std::vector<std::size_t>>;

struct Params {
    py::object split_date, stats_percentiles, num_boost_round, log_period, num_iterations, signal_idxs, neutralization,
        x_scaler, y_scaler, loss, weight, training;
};

constexpr const char* kModelParams = "model_params_dict";

// The training run's lists and dictionaries; its counts are read by check_training_settings,
// its names by the steps, and each dictionary's keys by the step that reads it.
constexpr std::array<SettingShape, 8> kModelShapes = {{
    {"stats_percentiles", Shape::List, kPercentileItems, Items::Fraction},
    {"num_iterations", Shape::List, "iteration counts"},
    {"signal_idxs", Shape::ListOrNone, "signal indexes"},
    {"X_scaler_sub_params", Shape::Map, "the scaler's settings"},
    {"y_scaler_sub_params", Shape::Map, "the scaler's settings"},
    {"loss_sub_params", Shape::Map, "the loss's settings"},
    {"weight_sub_params", Shape::Map, "the sample weights' settings"},
    {"training_sub_params", Shape::Map, "LightGBM's parameters"},
}};

// A list setting of model_params_dict as a list: a tuple is read as the list it lists.
py::object as_list(py::object value, const char* key, const char* items) {
    if (value.is_none()) return value;
    return read_list(value, {key, kModelParams}, items);
}

Params read_params(py::handle p) {
    check_shapes(p, kModelParams, kModelShapes);
    Params out;
    out.split_date = param_value(p, "sample_split_date", kModelParams);
    out.stats_percentiles = param_value(p, "stats_percentiles", kModelParams);
    out.num_boost_round = param_value(p, "num_boost_round", kModelParams);
    out.log_period = param_value(p, "log_evaluation_period", kModelParams);
    out.num_iterations = param_value(p, "num_iterations", kModelParams);
    out.signal_idxs = param_value(p, "signal_idxs", kModelParams);
    out.neutralization = param_value(p, "neutralization_method", kModelParams);
    out.x_scaler = param_value(p, "X_scaler_sub_params", kModelParams);
    out.y_scaler = param_value(p, "y_scaler_sub_params", kModelParams);
    out.loss = param_value(p, "loss_sub_params", kModelParams);
    out.weight = param_value(p, "weight_sub_params", kModelParams);
    out.training = param_value(p, "training_sub_params", kModelParams);
    out.stats_percentiles = as_list(out.stats_percentiles, "stats_percentiles", kPercentileItems);
    out.num_iterations = as_list(out.num_iterations, "num_iterations", "iteration counts");
    out.signal_idxs = as_list(out.signal_idxs, "signal_idxs", "signal indexes");
    return out;
}

// The caller's percentiles with the standard ones, each once, ascending.
py::list percentile_union(py::handle given) {
    py::list standard;
    for (double p : kStandardPercentiles) standard.append(p);
    py::object joined = given + standard;
    return py::list(builtin("sorted")(builtin("set")(joined)));
}

// The dump's file, checked to lie inside the model folder.
py::str dump_path(py::handle output_dir, py::handle model_name) {
    return model_path(output_dir, model_name, {py::str(kDumpFolder), py::str(kDumpFile)});
}

// Where the run will write, checked before anything is trained: the model name, and when
// dumping, the dump's file and its folder, which the caller makes.
void check_run_target(py::handle output_dir, py::handle model_name, bool dumping) {
    check_model_name(model_name);
    if (!dumping) return;
    dump_path(output_dir, model_name);
    check_writable_folder(model_path(output_dir, model_name, {py::str(kDumpFolder)}));
}

// Whether `error` is one the table's conversion to Arrow columns raises for what it holds.
bool conversion_error(py::error_already_set& error) {
    return error.matches(PyExc_ValueError) || error.matches(PyExc_TypeError);
}

// The dump writes the table as Arrow columns, which take neither a repeated name nor a column
// mixing kinds of values (text among numbers): such a table is refused before anything is
// trained, naming the first column the dump could not write. A writer of the driver's own may
// take it.
void check_dump_table(py::handle df) {
    if (!own_function("_tools", "save_data")) return;
    py::object schema_of = py::module_::import("pyarrow").attr("Schema").attr("from_pandas");
    try {
        schema_of(df);
    } catch (py::error_already_set& e) {
        if (!conversion_error(e)) throw;
        py::object columns = df.attr("columns");
        py::object iloc = df.attr("iloc");
        for (std::size_t i = 0; i < py::len(columns); ++i) {
            py::list one;
            one.append(py::int_(i));
            try {
                schema_of(iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), one)],
                          py::arg("preserve_index") = false);
            } catch (py::error_already_set& column_error) {
                if (!conversion_error(column_error)) throw;
                raise_in_context(column_error, "is_dumping: the dump cannot write column " +
                                                   py::repr(columns[py::int_(i)]).cast<std::string>() +
                                                   " of full_features_df");
            }
        }
        raise_in_context(e, "is_dumping: the dump cannot write full_features_df");
    }
}

py::str key(const char* prefix, py::handle number) { return py::str(prefix) + py::str(number); }

// "overall" followed by the evaluated symbols.
py::list symbol_keys(py::handle evaluated) {
    py::list out;
    out.append(kOverall);
    for (auto s : evaluated) out.append(s);
    return out;
}

py::object values_of(py::handle series) {
    return root_global("np").attr("ascontiguousarray")(series.attr("to_numpy")(py::arg("dtype") = "float64"));
}

// setup_scaler names a missing key with its own parameter, scaler_sub_params: looked up here
// first, so that the message tells X_scaler_sub_params from y_scaler_sub_params.
void require_scaler_keys(py::handle scaler_params, const char* name) {
    for (const char* key : calls::kScalerSettings) param_value(scaler_params, key, name);
}

// Whether scaler limits or initial scores are fitted per symbol.
bool per_symbol_fits(const Params& p) {
    auto truthy = [](py::handle params, const char* key, const char* name) {
        return is_truthy(param_value(params, key, name));
    };
    const bool per_symbol_limits = (truthy(p.x_scaler, "name", "X_scaler_sub_params") &&
                                    !truthy(p.x_scaler, "is_limits_shared", "X_scaler_sub_params")) ||
                                   (truthy(p.y_scaler, "name", "y_scaler_sub_params") &&
                                    !truthy(p.y_scaler, "is_limits_shared", "y_scaler_sub_params"));
    // A built-in objective always fits its initial score; a custom loss only with a method.
    const bool per_symbol_init =
        !truthy(p.loss, "is_init_score_shared", "loss_sub_params") &&
        (!truthy(p.loss, "name", "loss_sub_params") || truthy(p.loss, "init_method", "loss_sub_params"));
    return per_symbol_limits || per_symbol_init;
}

// One row per (timestamp, symbol): a repeated row would count twice in training and in every
// statistic, and its signals could not be neutralized once the booster is trained.
void check_unique_rows(py::handle index) {
    const Groups ts = level_groups(index, 0);
    const Groups symbols = level_groups(index, 1);
    const auto row = core::model::first_repeated_row(ts.codes, symbols.codes, ts.count(), symbols.count());
    if (!row) return;
    const py::int_ at(*row);
    throw py::value_error("the table has more than one row of ts " +
                          py::str(index.attr("get_level_values")(0)[at]).cast<std::string>() + " and symbol " +
                          py::repr(index.attr("get_level_values")(1)[at]).cast<std::string>() +
                          ": each (ts, symbol) must have one row");
}

// The signal indexes pick columns of the loss's signal table by label, 0 to the signal count
// less one: any other would fail only once the first booster is trained.
void check_signal_idxs(py::handle signal_idxs, py::handle signal_count) {
    py::object labels = root_global("pd").attr("RangeIndex")(signal_count);
    for (auto i : signal_idxs) {
        const std::string held = "signal_idxs holds " + py::repr(i).cast<std::string>();
        // 1.0 would select signal 1 but name its keys and files "s1.0"
        if (!is_integer(i)) {
            throw py::value_error(held + ", but a signal index must be an integer (int or numpy integer, not bool)");
        }
        if (labels.contains(i)) continue;
        throw py::value_error(held + ", but the loss's signal indexes run from 0 to " +
                              py::str(signal_count - py::int_(1)).cast<std::string>());
    }
}

// Everything the statistics of one set need: its rows per evaluated symbol and the
// scaled label the scores compare with.
struct SetData {
    std::vector<std::int64_t> codes;  // position of each row's symbol among the evaluated ones, or -1
    RowsPerSymbol groups;
    py::object y;         // scaled label series
    py::object y_values;  // its float64 values
    std::size_t rows = 0;
};

SetData set_data(py::handle y, py::handle evaluated) {
    SetData out;
    out.y = py::reinterpret_borrow<py::object>(y);
    out.y_values = values_of(y);
    out.rows = py::len(y);
    out.codes = listed_codes(y.attr("index").attr("get_level_values")(1), evaluated);
    out.groups = core::model::group_rows(out.codes, py::len(evaluated));
    return out;
}

std::size_t count_of(const SetData& set, std::size_t g) { return g == 0 ? set.rows : set.groups[g - 1].size(); }

void add_scores(py::dict& entry, const core::model::Scores& s, bool empty, bool prediction) {
    auto put = [&](const char* name, double v) { entry[name] = empty ? py::object(py::none()) : py::float_(v); };
    if (prediction) {
        put("mse", s.mse);
        put("mae", s.mae);
    }
    put("corr", s.corr);
    put("cos", s.cos);
}

struct Context {
    py::object df;
    Params p;
    py::list percentiles_list;
    Percentiles percentiles;
    py::list feature_cols, evaluated, symbols;
    py::object signal_idxs, calculate_signals, calculate_loss;
    std::int64_t last_ts = 0;
};

// feature -> symbol key -> set -> statistics and "corr", "cos".
py::dict feature_statistics(const Context& c, const std::array<py::object, 2>& X_raw,
                            const std::array<SetData, 2>& sets) {
    const std::size_t n_features = py::len(c.feature_cols), n_keys = py::len(c.symbols);
    const std::size_t n_stats = core::model::stat_count(c.percentiles.values.size());
    py::dict out;
    std::array<std::vector<double>, 2> stats;
    std::array<std::vector<core::model::Scores>, 2> scores;
    for (std::size_t k = 0; k < kSets.size(); ++k) {
        HeldView view = column_major_values(X_raw[k]);
        stats[k] = core::model::describe_groups(view.data, view.rows, view.cols, sets[k].codes, sets[k].groups.size(),
                                                c.percentiles.values);
        auto y = c_array<double>(sets[k].y_values);
        scores[k] =
            core::model::score_groups(y.data(), view.data, view.rows, view.cols, sets[k].codes, sets[k].groups.size());
    }
    for (std::size_t f = 0; f < n_features; ++f) {
        py::dict per_symbol;
        for (std::size_t g = 0; g < n_keys; ++g) {
            py::dict per_set;
            for (std::size_t k = 0; k < kSets.size(); ++k) {
                py::dict entry = stats_dict(stats[k].data() + (g * n_features + f) * n_stats, c.percentiles);
                add_scores(entry, scores[k][g * n_features + f], count_of(sets[k], g) == 0, false);
                per_set[kSets[k]] = entry;
            }
            per_symbol[c.symbols[g]] = per_set;
        }
        out[c.feature_cols[f]] = per_symbol;
    }
    return out;
}

// Statistics of one series per symbol key, for each set: result[k][g].
std::array<std::vector<py::dict>, 2> series_statistics(const Context& c, const std::array<py::object, 2>& values,
                                                       const std::array<SetData, 2>& sets) {
    const std::size_t n_stats = core::model::stat_count(c.percentiles.values.size());
    std::array<std::vector<py::dict>, 2> out;
    for (std::size_t k = 0; k < kSets.size(); ++k) {
        auto v = c_array<double>(values[k]);
        auto stats = core::model::describe_groups(v.data(), static_cast<std::size_t>(v.size()), 1, sets[k].codes,
                                                  sets[k].groups.size(), c.percentiles.values);
        for (std::size_t g = 0; g < py::len(c.symbols); ++g)
            out[k].push_back(stats_dict(stats.data() + g * n_stats, c.percentiles));
    }
    return out;
}

// The loss value of a group's raw predictions against the scaled label.
py::object group_loss(const Context& c, const SetData& set, py::handle raw, std::size_t g) {
    if (count_of(set, g) == 0) return py::none();
    if (g == 0) return c.calculate_loss(raw, loss_dataset(set.y_values));
    py::array rows = positions_array(set.groups[g - 1]);
    return c.calculate_loss(raw.attr("take")(rows, py::arg("axis") = 0), loss_dataset(set.y_values.attr("take")(rows)));
}

// Writes one prediction column into the caller's table: each labelled row takes its
// set's signal, every other row NaN.
void write_prediction_column(const Context& c, py::handle name, const LabelRows& rows,
                             const std::array<py::object, 2>& signals) {
    py::object np = root_global("np");
    const std::array<const std::vector<std::size_t>*, 2> positions = {&rows.train, &rows.test};
    bool aligned = true;
    for (std::size_t k = 0; k < kSets.size(); ++k) aligned = aligned && py::len(signals[k]) == positions[k]->size();
    if (!aligned) {
        py::list parts;
        for (const auto& s : signals) parts.append(s);
        c.df.attr("__setitem__")(name, root_global("pd").attr("concat")(parts));
        return;
    }
    py::object column = np.attr("full")(py::len(c.df.attr("index")), np.attr("nan"));
    for (std::size_t k = 0; k < kSets.size(); ++k) {
        column.attr("__setitem__")(positions_array(*positions[k]), values_of(signals[k]));
    }
    c.df.attr("__setitem__")(name, column);
}

struct LabelRecords {
    py::dict importance, prediction_stats, insample, outsample;
};

void evaluate_iterations(const Context& c, py::handle ret_col, py::handle num_iterations, py::handle raw_model,
                         py::handle init_score_dict, const std::array<py::object, 2>& X,
                         const std::array<SetData, 2>& sets, const LabelRows& rows, LabelRecords& r) {
    const std::size_t n_keys = py::len(c.symbols);
    const std::size_t n_stats = core::model::stat_count(c.percentiles.values.size());
    const std::array<py::dict*, 2> samples = {&r.insample, &r.outsample};
    py::object print = builtin("print");
    for (auto n : num_iterations) {
        py::str ni = key("ni", n);
        print(py::str("evaluate ") + py::str(ret_col) + py::str(" ") + ni);
        py::object gain =
            raw_model.attr("feature_importance")(py::arg("importance_type") = "gain", py::arg("iteration") = n);
        py::object split =
            raw_model.attr("feature_importance")(py::arg("importance_type") = "split", py::arg("iteration") = n);
        py::dict importance;
        for (std::size_t f = 0; f < py::len(c.feature_cols); ++f) {
            py::dict pair;
            pair["gain"] = py::float_(py::cast<double>(gain[py::int_(f)]));
            pair["split"] = py::int_(py::cast<long long>(split[py::int_(f)]));
            importance[c.feature_cols[f]] = pair;
        }
        r.importance[ni] = importance;
        std::array<py::object, 2> raw, preds;
        for (std::size_t k = 0; k < kSets.size(); ++k) {
            py::tuple result = calls::calculate_predictions(raw_model, init_score_dict, X[k], n, c.calculate_signals,
                                                            c.p.neutralization);
            raw[k] = result[0];
            preds[k] = result[1];
        }
        for (auto i : c.signal_idxs) {
            py::str si = key("s", i);
            std::array<py::object, 2> signal;
            for (std::size_t k = 0; k < kSets.size(); ++k) signal[k] = preds[k].attr("__getitem__")(i);
            write_prediction_column(c, py::str("y_pred_") + py::str(ret_col) + py::str("_") + ni + py::str("_") + si,
                                    rows, signal);
            for (std::size_t k = 0; k < kSets.size(); ++k) {
                py::object values = values_of(signal[k]);
                auto v = c_array<double>(values);
                auto y = c_array<double>(sets[k].y_values);
                const auto len = static_cast<std::size_t>(v.size());
                auto stats = core::model::describe_groups(v.data(), len, 1, sets[k].codes, sets[k].groups.size(),
                                                          c.percentiles.values);
                auto scores =
                    core::model::score_groups(y.data(), v.data(), len, 1, sets[k].codes, sets[k].groups.size());
                py::object stored = signal[k].attr("copy")();
                stored.attr("name") = "y_pred";
                (*samples[k])["y_pred"][ni][si] = stored;
                for (std::size_t g = 0; g < n_keys; ++g) {
                    py::dict entry = stats_dict(stats.data() + g * n_stats, c.percentiles);
                    entry["loss"] = group_loss(c, sets[k], raw[k], g);
                    add_scores(entry, scores[g], count_of(sets[k], g) == 0, true);
                    r.prediction_stats[ni][si][c.symbols[g]][kSets[k]] = entry;
                    (*samples[k])["y_pred_stats"][ni][si][c.symbols[g]] = entry.attr("copy")();
                }
            }
        }
    }
}

// {"ni" + N: {"s" + i: leaf()}} for every count and signal.
template <class Leaf>
py::dict per_iteration_signal(const Context& c, py::handle num_iterations, Leaf leaf) {
    py::dict out;
    for (auto n : num_iterations) {
        py::dict per_signal;
        for (auto i : c.signal_idxs) per_signal[key("s", i)] = leaf();
        out[key("ni", n)] = per_signal;
    }
    return out;
}

py::dict none_per_symbol(const Context& c) {
    py::dict out;
    for (auto s : c.symbols) out[s] = py::none();
    return out;
}

// The history position of an iteration count: count N is iteration N, and a count of 0 or
// less, or beyond the trees trained, means them all.
std::size_t history_position(py::handle count, std::size_t length) {
    const auto n = py::cast<long long>(count);
    return n > 0 && static_cast<std::size_t>(n) < length ? static_cast<std::size_t>(n) - 1 : length - 1;
}

// A booster with a leaf that is not finite (its own, or once an initial score is folded in),
// or a metric that is not finite at one of the evaluated counts, predicts nothing usable:
// the run stops rather than report it.
void check_trained(py::handle ret_col, py::handle raw_model, py::handle init_score_dict, py::handle history,
                   py::handle num_iterations) {
    const std::string label = py::str(ret_col);
    const auto text = py::cast<std::string>(raw_model.attr("model_to_string")());
    if (auto tree = core::model::first_non_finite_tree(text)) {
        throw py::value_error(label + ": the trained booster has a leaf value that is not finite (tree " +
                              std::to_string(*tree) + "), so it predicts nothing usable");
    }
    check_init_scores(ret_col, init_score_dict);
    for (auto set : py::reinterpret_borrow<py::dict>(history)) {
        for (auto metric : py::reinterpret_borrow<py::dict>(set.second)) {
            const py::list values = builtin("list")(metric.second);
            if (values.empty()) continue;
            for (auto n : num_iterations) {
                const std::size_t at = history_position(n, values.size());
                const double v = py::cast<double>(values[at]);
                if (std::isfinite(v)) continue;
                throw py::value_error(label + ": the " + py::str(set.first).cast<std::string>() + " metric " +
                                      py::str(metric.first).cast<std::string>() + " is " +
                                      py::str(values[at]).cast<std::string>() + " at iteration " +
                                      std::to_string(at + 1) + ", so the booster predicts nothing usable");
            }
        }
    }
}

py::object run_label(Context& c, py::handle ret_col, py::handle decay_cols, py::handle setup) {
    py::object print = builtin("print");
    print(py::str(kBanner) + py::str("run ") + py::str(ret_col) + py::str(" model") + py::str(kBanner));
    py::dict details;
    for (const char* k : kDetailKeys) details[k] = py::none();
    py::list multipliers;
    for (auto col : decay_cols) multipliers.append(multiplier_text(col));

    py::tuple r = calls::prepare_data_and_models(
        c.df, c.feature_cols, ret_col, decay_cols, setup["last"], setup["first"], c.p.num_boost_round, c.p.log_period,
        setup["training_params"], setup["stats_X"], setup["scaled_X"], setup["stats_y"], setup["scaled_y"],
        setup["init"], setup["weight"], setup["feval"]);
    if (py::len(r) != 16)
        throw py::value_error("prepare_data_and_models gave " + std::to_string(py::len(r)) + " values");
    py::object raw_model = r[2], init_score_dict = r[3], model_dict = r[4];
    check_trained(ret_col, raw_model, init_score_dict, r[5], c.p.num_iterations);
    const std::array<py::object, 2> X_raw = {r[6], r[11]}, y_raw = {r[7], r[12]}, y_decay = {r[8], r[13]},
                                    X = {r[9], r[14]}, y = {r[10], r[15]};
    const std::array<SetData, 2> sets = {set_data(y[0], c.evaluated), set_data(y[1], c.evaluated)};
    const LabelRows rows = label_rows(c.df, ret_col, c.last_ts);

    py::dict full_stats;
    full_stats["feature"] = py::none();
    full_stats["label"] = py::none();
    full_stats["prediction"] = py::none();
    py::dict feature_stats = feature_statistics(c, X_raw, sets);
    auto label = series_statistics(c, {values_of(y_raw[0]), values_of(y_raw[1])}, sets);
    py::dict label_stats;
    for (std::size_t g = 0; g < py::len(c.symbols); ++g) {
        py::dict per_set;
        for (std::size_t k = 0; k < kSets.size(); ++k) per_set[kSets[k]] = label[k][g];
        label_stats[c.symbols[g]] = per_set;
    }
    LabelRecords rec;
    rec.prediction_stats = per_iteration_signal(c, c.p.num_iterations, [&] {
        py::dict per_symbol;
        for (auto s : c.symbols) {
            py::dict per_set;
            for (const char* k : kSets) per_set[k] = py::none();
            per_symbol[s] = per_set;
        }
        return per_symbol;
    });
    py::object aligned_models = calls::align_to_symbols(model_dict, c.symbols);
    for (auto n : c.p.num_iterations) rec.importance[key("ni", n)] = py::none();
    const std::array<py::dict*, 2> samples = {&rec.insample, &rec.outsample};
    for (std::size_t k = 0; k < kSets.size(); ++k) {
        py::dict& sample = *samples[k];
        sample["y_true"] = y_raw[k].attr("rename")("y_true");
        sample["y_true_decay"] = y_decay[k].attr("set_axis")(
            py::list(builtin("map")(py::str("y_true_decay-").attr("__add__"), multipliers)), py::arg("axis") = 1);
        py::dict true_stats;
        for (std::size_t g = 0; g < py::len(c.symbols); ++g) true_stats[c.symbols[g]] = label[k][g].attr("copy")();
        sample["y_true_stats"] = true_stats;
        sample["y_pred"] = per_iteration_signal(c, c.p.num_iterations, [] { return py::none(); });
        sample["y_pred_stats"] = per_iteration_signal(c, c.p.num_iterations, [&] { return none_per_symbol(c); });
    }
    evaluate_iterations(c, ret_col, c.p.num_iterations, raw_model, init_score_dict, X, sets, rows, rec);

    full_stats["feature"] = feature_stats;
    full_stats["label"] = label_stats;
    full_stats["prediction"] = rec.prediction_stats;
    details["full_features_stats"] = full_stats;
    details["X_scaler_stats"] = r[0];
    details["y_scaler_stats"] = r[1];
    details["raw_model"] = raw_model;
    details["init_score"] = init_score_dict;
    details["model"] = aligned_models;
    details["metric_over_iterations"] = r[5];
    details["importance"] = rec.importance;
    details["insample"] = rec.insample;
    details["outsample"] = rec.outsample;
    return details;
}

}  // namespace

py::str multiplier_text(py::handle column) {
    const std::string name = py::str(column);
    const std::vector<std::string_view> parts = core::model::label_field_parts(name);
    if (parts.size() < 2) {
        throw py::value_error("decay column '" + name + "' names no multiplier: decay columns are named " +
                              "ret_decay-<horizon>,<multiplier>");
    }
    return py::str(parts[1].data(), parts[1].size());
}

void define_run_model(Body& body) {
    body.def("run_model(output_dir, model_name, is_dumping, full_features_df, model_params_dict)",
             [](py::handle output_dir, py::handle model_name, py::handle is_dumping, py::handle full_features_df,
                py::handle model_params_dict) {
                 const bool dumping = is_truthy(is_dumping);
                 check_run_arguments(full_features_df, model_params_dict);
                 check_shapes(model_params_dict, kModelParams, kModelShapes);
                 check_run_target(output_dir, model_name, dumping);
                 // A folder another writer holds is refused before training; the lock itself is held
                 // only while the dump is written, so that loads of the folder go on meanwhile.
                 if (dumping) lock_model_folder(output_dir, model_name);
                 Context c;
                 c.df = py::reinterpret_borrow<py::object>(full_features_df);
                 c.p = read_params(model_params_dict);
                 py::tuple bounds = calls::resolve_sample_ts(c.p.split_date);
                 c.percentiles_list = percentile_union(c.p.stats_percentiles);
                 c.percentiles = percentiles_of(c.percentiles_list);
                 py::tuple cols = calls::resolve_model_cols(c.df);
                 c.feature_cols = py::list(cols[0]);
                 py::object ret_cols = cols[1], decay_dict = cols[2];
                 check_something_to_train(c.df, ret_cols);
                 // each label column names a folder of the report
                 for (auto ret_col : ret_cols) check_path_part(ret_col, "label column");
                 check_long_table(c.df);
                 check_feature_columns(c.df, c.feature_cols, ret_cols, py::cast<std::int64_t>(bounds[0]), c.p.training);
                 if (dumping) check_dump_table(c.df);
                 py::tuple resolved =
                     calls::resolve_symbols(c.df, bounds[0], bounds[1], c.p.x_scaler, c.p.y_scaler, c.p.loss);
                 c.p.x_scaler = resolved[0];
                 c.p.y_scaler = resolved[1];
                 c.p.loss = resolved[2];
                 c.evaluated = py::list(resolved[3]);
                 c.symbols = symbol_keys(c.evaluated);
                 c.last_ts = py::cast<std::int64_t>(bounds[0]);

                 py::dict setup;
                 setup["last"] = bounds[0];
                 setup["first"] = bounds[1];
                 require_scaler_keys(c.p.x_scaler, "X_scaler_sub_params");
                 require_scaler_keys(c.p.y_scaler, "y_scaler_sub_params");
                 py::tuple scaler_X = calls::setup_scaler(c.p.x_scaler);
                 py::tuple scaler_y = calls::setup_scaler(c.p.y_scaler);
                 py::tuple loss = calls::setup_loss(c.p.training, c.p.loss);
                 setup["stats_X"] = scaler_X[0];
                 setup["scaled_X"] = scaler_X[1];
                 setup["stats_y"] = scaler_y[0];
                 setup["scaled_y"] = scaler_y[1];
                 setup["training_params"] = loss[0];
                 setup["init"] = loss[2];
                 setup["feval"] = loss[3];
                 c.calculate_loss = loss[4];
                 c.calculate_signals = loss[5];
                 setup["weight"] = calls::setup_weight(c.p.weight);
                 c.signal_idxs = calls::get_signal_idxs(c.p.signal_idxs, loss[1]);
                 check_training_settings(c.p.num_boost_round, c.p.log_period, c.p.num_iterations);
                 check_lightgbm_settings(setup["training_params"], setup["feval"],
                                         param_value(c.p.loss, "name", "loss_sub_params"));
                 check_signal_idxs(c.signal_idxs, loss[1]);
                 check_unique_rows(c.df.attr("index"));
                 check_dates_listed(c.df, ret_cols, c.last_ts, setup["weight"]);
                 check_labels(c.df, ret_cols, decay_dict, c.p.split_date, c.last_ts, per_symbol_fits(c.p),
                              {setup["stats_y"], setup["scaled_y"], setup["weight"], setup["init"],
                               evaluated_neutralization(c.p.neutralization, c.p.num_iterations)});

                 py::dict basic;
                 basic["ret_cols"] = ret_cols;
                 basic["num_iterations"] = c.p.num_iterations;
                 basic["signal_idxs"] = c.signal_idxs;
                 basic["evaluated_symbols"] = c.evaluated;
                 py::dict details;
                 for (auto ret_col : ret_cols) details[ret_col] = py::none();
                 py::dict evaluations;
                 evaluations["basic"] = basic;
                 evaluations["details"] = details;
                 for (auto ret_col : ret_cols) details[ret_col] = run_label(c, ret_col, decay_dict[ret_col], setup);

                 if (dumping) {
                     const WriteLock lock = lock_model_folder(output_dir, model_name);
                     const TargetScope target(output_dir, model_name);
                     calls::save_data(c.df, py::str("full features"), "dataframe", dump_path(output_dir, model_name));
                 }
                 return evaluations;
             });
}

}  // namespace rq::bind::model
