// The training run: its settings and the checks made before any training, one label column's
// run after another (run_label.cpp), and the dump.
#include "bind/model/report.h"
#include "bind/model/run_label.h"
#include "bind/calls.h"
#include "bind/own.h"
#include "bind/folders/results_folder.h"
#include "bind/shapes.h"

#include "core/model/gather.h"
#include "core/model/names.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace rq::bind::model {

namespace {

constexpr const char* kOverall = "overall";
constexpr std::array<double, 6> kStandardPercentiles = {0.01, 0.05, 0.1, 0.9, 0.95, 0.99};
constexpr const char* kDumpFolder = "/dump";
constexpr const char* kDumpFile = "/full_features.feather";

constexpr const char* kModelParams = "model_params_dict";

// The training run's lists and dictionaries; its counts are read by check_training_settings,
// its names by the steps, and each dictionary's keys by the step that reads it.
constexpr std::array<SettingShape, 8> kModelShapes = {{
    {"stats_percentiles", Shape::List, kPercentileItems, Items::Fraction},
    {"num_iterations", Shape::List, "iteration counts"},
    {"signal_idxs", Shape::ListOrFalsy, "signal indexes"},
    {"X_scaler_sub_params", Shape::Map, "the scaler's settings"},
    {"y_scaler_sub_params", Shape::Map, "the scaler's settings"},
    {"loss_sub_params", Shape::Map, "the loss's settings"},
    {"weight_sub_params", Shape::Map, "the sample weights' settings"},
    {"training_sub_params", Shape::Map, "LightGBM's parameters"},
}};

// A list setting of model_params_dict as a list: a tuple is read as the list it lists.
py::object as_list(py::object value, const char* key, const char* items) {
    return read_list(value, {key, kModelParams}, items);
}

// A list's items, each whole float as the integer it holds (100.0 names "ni100", as 100 does);
// the list itself when it holds none, so that the report keeps the caller's list.
py::object whole_items(py::object items) {
    py::list out;
    bool changed = false;
    for (auto item : items) {
        py::object read = whole_as_int(item);
        changed = changed || !read.is(item);
        out.append(read);
    }
    return changed ? py::object(out) : items;
}

Params read_params(py::handle p) {
    check_shapes(p, kModelParams, kModelShapes);
    Params out;
    out.split_date = param_value(p, "sample_split_date", kModelParams);
    out.stats_percentiles = param_value(p, "stats_percentiles", kModelParams);
    out.num_boost_round = whole_as_int(param_value(p, "num_boost_round", kModelParams));
    out.log_period = whole_as_int(param_value(p, "log_evaluation_period", kModelParams));
    out.num_iterations = param_value(p, "num_iterations", kModelParams);
    out.signal_idxs = param_value(p, "signal_idxs", kModelParams);
    out.neutralization = param_value(p, "neutralization_method", kModelParams);
    out.x_scaler = param_value(p, "X_scaler_sub_params", kModelParams);
    out.y_scaler = param_value(p, "y_scaler_sub_params", kModelParams);
    out.loss = param_value(p, "loss_sub_params", kModelParams);
    out.weight = param_value(p, "weight_sub_params", kModelParams);
    out.training = param_value(p, "training_sub_params", kModelParams);
    out.stats_percentiles = as_list(out.stats_percentiles, "stats_percentiles", kPercentileItems);
    out.num_iterations = whole_items(as_list(out.num_iterations, "num_iterations", "iteration counts"));
    // falsy: every signal of the loss
    if (is_given(out.signal_idxs, "signal_idxs in model_params_dict"))
        out.signal_idxs = whole_items(as_list(out.signal_idxs, "signal_idxs", "signal indexes"));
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

// "overall" followed by the evaluated symbols.
py::list symbol_keys(py::handle evaluated) {
    py::list out;
    out.append(kOverall);
    for (auto s : evaluated) out.append(s);
    return out;
}

// setup_scaler names a missing key with its own parameter, scaler_sub_params: looked up here
// first, so that the message tells X_scaler_sub_params from y_scaler_sub_params.
void require_scaler_keys(py::handle scaler_params, const char* name) {
    for (const char* key : calls::kScalerSettings) param_value(scaler_params, key, name);
}

// Whether scaler limits or initial scores are fitted per symbol.
bool per_symbol_fits(const Params& p) {
    auto truthy = [](py::handle params, const char* key, const char* name) {
        return flag_setting(param_value(params, key, name), std::string(key) + " in " + name);
    };
    const bool per_symbol_limits = (truthy(p.x_scaler, "name", "X_scaler_sub_params") &&
                                    !truthy(p.x_scaler, "is_limits_shared", "X_scaler_sub_params")) ||
                                   (truthy(p.y_scaler, "name", "y_scaler_sub_params") &&
                                    !truthy(p.y_scaler, "is_limits_shared", "y_scaler_sub_params"));
    // A built-in objective always fits its initial score; a custom loss only with a method.
    const bool per_symbol_init =
        !truthy(p.loss, "is_init_score_shared", "loss_sub_params") &&
        (!truthy(p.loss, "name", "loss_sub_params") ||
         is_given(param_value(p.loss, "init_method", "loss_sub_params"), "init_method in loss_sub_params"));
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
        // a whole float is read as its integer before; a fraction or a bool selects no signal
        if (!is_integer(i)) {
            throw py::value_error(
                held + ", but a signal index must be an integer (int, numpy integer or whole float, not bool)");
        }
        if (labels.contains(i)) continue;
        throw py::value_error(held + ", but the loss's signal indexes run from 0 to " +
                              py::str(signal_count - py::int_(1)).cast<std::string>());
    }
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
                 const bool dumping = flag_setting(is_dumping, "is_dumping");
                 check_run_arguments(full_features_df, model_params_dict);
                 check_shapes(model_params_dict, kModelParams, kModelShapes);
                 check_run_target(output_dir, model_name, dumping);
                 // A folder another writer holds is refused before training; the lock itself is held
                 // only while the dump is written, so that loads of the folder go on meanwhile.
                 if (dumping) lock_model_folder(output_dir, model_name);
                 Context c;
                 c.df = py::reinterpret_borrow<py::object>(full_features_df);
                 c.p = read_params(model_params_dict);
                 check_step_settings(c.p);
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
                 check_lightgbm_parameters(setup["training_params"], setup["feval"],
                                           trial_table(c.df, c.feature_cols, ret_cols, c.last_ts));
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