// What the training run checks before any booster is trained: its whole-number settings, the
// names and flags its steps read, the LightGBM settings that the run cannot use and those
// LightGBM itself refuses, and every label column as training will take it and as the evaluation
// will neutralize its predictions.
#include "bind/model/run.h"
#include "bind/model/run_label.h"
#include "bind/model/lightgbm_params.h"
#include "bind/model/lightgbm_probe.h"
#include "bind/model/lightgbm_table_rules.h"
#include "bind/calls.h"
#include "bind/own.h"
#include "bind/shapes.h"
#include "bind/step_names.h"

#include "core/common/text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rq::bind::model {

namespace {

// LightGBM reads iteration counts as C ints: a larger count would wrap around silently.
constexpr std::int64_t kLargestIterationCount = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kSmallestIterationCount = std::numeric_limits<std::int32_t>::min();

std::string repr_of(py::handle value) { return py::repr(value).cast<std::string>(); }

std::string timestamp_text(std::int64_t ns) {
    return py::str(root_global("pd").attr("Timestamp")(ns)).cast<std::string>();
}

constexpr std::array<const char*, 2> kSetNames = {"in-sample", "out-of-sample"};

// A neutralization of this many symbols fails only for a method it does not know.
constexpr std::size_t kProbeSymbols = 2;

void neutralize_probe(py::handle method, std::size_t n_symbols) {
    py::object probe = make_dataframe(std::vector<double>(n_symbols, 0.0), 1, n_symbols, py::none(), py::none());
    calls::calculate_cross_sectional_neutralization(probe, method, true);
}

// A method the neutralization does not know is named with those it knows, whatever the
// symbols of the sets.
void check_neutralization_method(py::handle method) {
    in_context("neutralization_method " + repr_of(method) + " in model_params_dict",
               [&] { neutralize_probe(method, kProbeSymbols); });
}

// The evaluation neutralizes each set's predictions as one table of its timestamps by its
// symbols: the neutralization is asked here about a table of one row and that many symbols,
// so that a method it refuses, or too few symbols, fails before any booster is trained.
void check_neutralized_sets(py::handle ret_col, const LabelSplit& split, py::handle method) {
    const std::string label = py::str(ret_col);
    const std::array<py::handle, 2> indexes = {split.train_index, split.test_index};
    for (std::size_t k = 0; k < indexes.size(); ++k) {
        const std::size_t n_symbols = py::len(distinct_symbols(indexes[k]));
        in_context(label + ": neutralization_method " + repr_of(method) + " cannot neutralize the " + kSetNames[k] +
                       " predictions, whose rows hold " + std::to_string(n_symbols) +
                       (n_symbols == 1 ? " symbol" : " symbols"),
                   [&] { neutralize_probe(method, n_symbols); });
    }
}

}  // namespace

void check_run_arguments(py::handle full_features_df, py::handle model_params_dict) {
    if (!py::isinstance(full_features_df, root_global("pd").attr("DataFrame")))
        refuse_type("full_features_df", "a pandas DataFrame indexed by (ts, symbol)", full_features_df);
    read_param_dict(model_params_dict, "model_params_dict");
}

void check_training_settings(py::handle num_boost_round, py::handle log_evaluation_period, py::handle num_iterations) {
    const auto rounds = whole_number(num_boost_round, "num_boost_round", WholeForm::Integer);
    if (rounds < 1 || rounds > kLargestIterationCount) {
        throw py::value_error("num_boost_round must be from 1 to " + std::to_string(kLargestIterationCount) + ", got " +
                              repr_of(num_boost_round));
    }
    whole_number(log_evaluation_period, "log_evaluation_period", WholeForm::Integer);
    for (auto n : num_iterations) {
        const auto count = whole_number(n, "each count of num_iterations", WholeForm::Integer);
        if (count < kSmallestIterationCount || count > kLargestIterationCount) {
            throw py::value_error("each count of num_iterations must lie from " +
                                  std::to_string(kSmallestIterationCount) + " to " +
                                  std::to_string(kLargestIterationCount) + ", got " + repr_of(n));
        }
    }
}

namespace {

// A scaler's name, and the flag its fit reads where it has one.
void check_scaler_settings(py::handle scaler, const char* dictionary) {
    if (!read_name(param_value(scaler, "name", dictionary), {"name", dictionary}, step_names::kScalers,
                   step_names::kScalerWords, true))
        return;
    flag_setting(param_value(scaler, "is_limits_shared", dictionary), std::string("is_limits_shared in ") + dictionary);
    calls::check_scaler_numbers(scaler, dictionary);
}

constexpr const char* kLossParams = "loss_sub_params";
constexpr const char* kTrainingParams = "training_sub_params";

// The custom loss's name and its initial score's method, or the built-in loss's objective, which
// it reads in any case (a custom loss replaces it, so that any text is taken there).
void check_loss_settings(py::handle loss, py::handle training) {
    py::object name = param_value(loss, "name", kLossParams);
    if (read_name(name, {"name", kLossParams}, step_names::kLosses, step_names::kLossWords, true)) {
        read_name(param_value(loss, "init_method", kLossParams), {"init_method", kLossParams}, step_names::kInitMethods,
                  step_names::kInitMethodWords, true);
        read_text(param_value(training, "objective", kTrainingParams), {"objective", kTrainingParams});
        return;
    }
    // LightGBM reads an objective in any case
    py::object objective = param_value(training, "objective", kTrainingParams);
    const bool known =
        PyUnicode_Check(objective.ptr()) != 0 &&
        std::ranges::find(step_names::kBuiltinObjectives, py::str(objective.attr("lower")()).cast<std::string>()) !=
            step_names::kBuiltinObjectives.end();
    if (!known) refuse_name(objective, {"objective", kTrainingParams}, step_names::kBuiltinObjectiveWords);
}

constexpr const char* kWeightParams = "weight_sub_params";

// The date weights' method, and the flags the factors read, each where it is read.
void check_weight_settings(py::handle weight) {
    auto setting = [&](const char* key) { return param_value(weight, key, kWeightParams); };
    auto flag = [&](const char* key) { return flag_setting(setting(key), std::string(key) + " in " + kWeightParams); };
    read_name(setting("recency_method"), {"recency_method", kWeightParams}, step_names::kRecencyMethods,
              step_names::kRecencyWords, true);
    // the max/min factor, on above a ratio of 1 (its number is the factor's to refuse)
    py::object ratio = setting("max_min_ratio");
    const bool number = PyNumber_Check(ratio.ptr()) != 0 && PyComplex_Check(ratio.ptr()) == 0 &&
                        PyUnicode_Check(ratio.ptr()) == 0 && !is_bool(ratio);
    if (number && ratio > py::int_(1)) {
        if (!is_given(setting("vlimits"), "vlimits in weight_sub_params")) flag("is_qlimits_shared");
        flag("is_clipped");
    }
    if (flag("is_sign_balanced")) {
        flag("is_scale_adjusting");
        flag("is_pos_neg_shared");
    }
}

// Whether the library's own class `name` of the namespace binding `binding` is the one called, with
// every method as loading made it.
bool own_step_class(const char* binding, const char* name) {
    return own_function(binding, name) && own_class(calls::current(binding, name), name);
}

}  // namespace

void check_step_settings(const Params& p) {
    // a step the caller replaced reads its dictionary itself
    if (own_function("_scaler", "setup_scaler")) {
        check_scaler_settings(p.x_scaler, "X_scaler_sub_params");
        check_scaler_settings(p.y_scaler, "y_scaler_sub_params");
    }
    if (own_function("_loss", "setup_loss") && own_step_class("_loss", "BuiltinLoss")) {
        check_loss_settings(p.loss, p.training);
        calls::check_loss_numbers(p.loss);
    }
    if (own_function("_weight", "setup_weight") && own_step_class("_weight", "WeightCalculator") &&
        own_function("_tools", "calculate_date_weight")) {
        check_weight_settings(p.weight);
        calls::check_weight_numbers(p.weight);
    }
}

void check_init_scores(py::handle ret_col, py::handle init_score_dict) {
    for (auto item : py::reinterpret_borrow<py::dict>(init_score_dict)) {
        for (auto score : item.second) {
            if (std::isfinite(py::cast<double>(builtin("float")(score)))) continue;
            throw py::value_error(py::str(ret_col).cast<std::string>() + ": the initial score of " +
                                  py::str(item.first).cast<std::string>() + " is " +
                                  py::str(score).cast<std::string>() + ", so the booster predicts nothing usable");
        }
    }
}

void check_labels(py::handle df, py::handle ret_cols, py::handle decay_dict, py::handle split_date,
                  std::int64_t last_insample_ts, bool per_symbol, const LabelSteps& steps) {
    py::object index = df.attr("index");
    // An empty part may come of a date read otherwise than meant (20240103 as nanoseconds).
    const std::string read_as =
        " (sample_split_date " + repr_of(split_date) + " is read as " + timestamp_text(last_insample_ts) + ")";
    if (!steps.neutralization.is_none()) check_neutralization_method(steps.neutralization);
    for (auto ret_col : ret_cols) {
        const LabelSplit split = split_label(df, ret_col, last_insample_ts);
        check_label_rows(index, split.rows, ret_col, per_symbol, read_as);
        // read as training gathers them: a column that is no number fails here
        for (auto decay : decay_dict[ret_col]) {
            table_column(df, decay);
            multiplier_text(decay);  // names the decay label's keys in the evaluation
        }
        const LabelParts y = scale_label(df, ret_col, split, steps.stats_y, steps.scaled_y);
        check_init_scores(ret_col, start_label(ret_col, y, steps.weight, steps.init_score).init_score_dict);
        if (!steps.neutralization.is_none()) check_neutralized_sets(ret_col, split, steps.neutralization);
    }
}

py::object evaluated_neutralization(py::handle neutralization_method, py::handle num_iterations) {
    // without an iteration count nothing is predicted, a falsy method neutralizes nothing,
    // and predictions of the driver's own may not neutralize at all
    const bool neutralizes = py::len(num_iterations) > 0 &&
                             is_given(neutralization_method, "neutralization_method in model_params_dict") &&
                             own_function("_model", "calculate_predictions");
    return neutralizes ? py::reinterpret_borrow<py::object>(neutralization_method) : py::object(py::none());
}

namespace {

// LightGBM's names of a setting, in the order it prefers them when several are given.
constexpr std::array<const char*, 3> kMetricKeys = {"metric", "metrics", "metric_types"};
constexpr std::array<const char*, 3> kBoostingKeys = {"boosting", "boost", "boosting_type"};
// The words LightGBM reads as no metric; an empty name between commas is none either.
constexpr std::array<std::string_view, 4> kNoMetricWords = {"none", "null", "na", "custom"};
// LightGBM's metrics of class scores, aliases included: it pairs them with an objective of
// several outputs only, and reads the label as a class.
constexpr std::array<std::string_view, 9> kClassMetrics = {
    "multi_logloss", "multiclass", "softmax", "multiclassova", "multiclass_ova", "ova", "ovr", "multi_error", "auc_mu"};
// LightGBM's names of l2, which every custom loss records itself.
constexpr std::array<std::string_view, 5> kL2Names = {"l2", "mean_squared_error", "mse", "regression", "regression_l2"};
// Random forests: LightGBM refuses an initial score for them, once training starts.
constexpr std::array<std::string_view, 2> kForestBoostings = {"rf", "random_forest"};
constexpr std::array<const char*, 1> kSqrtKeys = {"reg_sqrt"};
// LightGBM's words for a true switch.
constexpr std::array<std::string_view, 2> kTrueWords = {"true", "+"};
// A setting as LightGBM reads it: the key given, its value, and the text LightGBM takes from it as
// the run hands it over (a list's items joined by commas, metric names parted at blanks too, up to
// the first blank, in lower case).
struct GivenSetting {
    std::string key;
    py::object value;
    std::string read, given;  // `given` before the lower case
};

template <std::size_t N>
std::optional<GivenSetting> lightgbm_setting(py::handle params, const std::array<const char*, N>& keys) {
    for (const char* key : keys) {
        py::object value = params.attr("get")(key);
        if (value.is_none()) continue;  // LightGBM's Python side leaves a None out
        py::dict alone;
        alone[key] = value;
        const py::object handed = lightgbm_params(alone)[key];
        const std::string given = lightgbm_text(handed);
        std::string read = given;
        std::ranges::transform(read, read.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return GivenSetting{key, value, read, given};
    }
    return std::nullopt;
}

// Whether LightGBM reads the metric text as no metric at all (an empty text means the
// objective's own metric).
bool names_no_metric(std::string_view read) {
    if (read.empty()) return false;
    for (const std::string_view name : core::common::split(read, ',')) {
        if (!name.empty() && std::ranges::find(kNoMetricWords, name) == kNoMetricWords.end()) return false;
    }
    return true;
}

template <std::size_t N>
bool is_one_of(std::string_view name, const std::array<std::string_view, N>& names) {
    return std::ranges::find(names, name) != names.end();
}

// A metric a custom loss cannot record beside its own, refused before training. The likelihood
// losses give two outputs, a mean and a spread, that no metric of LightGBM measures (it would
// take them for class scores); a loss of one output already records l2.
void check_custom_loss_metric(const GivenSetting& metric, py::handle loss_name, bool two_outputs) {
    if (metric.read.empty() || names_no_metric(metric.read)) return;
    const std::string loss = py::str(loss_name).cast<std::string>();
    const std::string head = metric.key + " " + repr_of(metric.value) + " in training_sub_params: ";
    if (two_outputs) {
        throw py::value_error(head + loss + " gives two outputs, which no metric of LightGBM measures, and records " +
                              "its own metrics, " + loss + " and l2: leave " + metric.key +
                              " out, or give one of None, none, null, na and custom");
    }
    for (const std::string_view name : core::common::split(metric.read, ',')) {
        if (is_one_of(name, kL2Names)) {
            throw py::value_error(head + loss + " records l2 itself, and LightGBM's '" + std::string(name) +
                                  "' beside it would mix two histories under one name: leave it out");
        }
    }
}

// A metric of class scores with a model of one output: LightGBM refuses the pair only once
// training starts.
void check_one_output_metric(const GivenSetting& metric) {
    for (const std::string_view name : core::common::split(metric.read, ',')) {
        if (!is_one_of(name, kClassMetrics)) continue;
        throw py::value_error(metric.key + " " + repr_of(metric.value) + " in training_sub_params: '" +
                              std::string(name) +
                              "' measures the class scores of a model of several outputs, and this loss gives "
                              "one: name a metric of one output, or leave " +
                              metric.key + " out");
    }
}

}  // namespace

void check_lightgbm_settings(py::handle training_params, py::handle feval, py::handle loss_name) {
    if (const auto boosting = lightgbm_setting(training_params, kBoostingKeys);
        boosting && std::ranges::find(kForestBoostings, boosting->read) != kForestBoostings.end()) {
        throw py::value_error(boosting->key + " " + repr_of(boosting->value) +
                              " is a random forest, which LightGBM trains without an initial score, and every "
                              "booster here starts from one: choose gbdt or dart");
    }
    const auto metric = lightgbm_setting(training_params, kMetricKeys);
    const bool two_outputs = py::int_(1).not_equal(training_params.attr("get")("num_class", 1));
    if (metric && !two_outputs) check_one_output_metric(*metric);
    // a custom objective has neither LightGBM's square root nor its metric
    if (!feval.is_none()) {
        if (metric) check_custom_loss_metric(*metric, loss_name, two_outputs);
        return;
    }
    if (const auto sqrt = lightgbm_setting(training_params, kSqrtKeys);
        sqrt && std::ranges::find(kTrueWords, sqrt->read) != kTrueWords.end()) {
        throw py::value_error(
            sqrt->key + " " + repr_of(sqrt->value) +
            " squares the booster's raw output, so that its prediction cannot carry the initial score as a "
            "sum: leave " +
            sqrt->key + " out");
    }
    if (metric && names_no_metric(metric->read)) {
        throw py::value_error(metric->key + " " + repr_of(metric->value) +
                              " leaves LightGBM no metric to record, and the evaluation needs the metric history "
                              "of the built-in objective: name a metric or leave " +
                              metric->key + " out");
    }
}

namespace {

// The run's objective and output count, which LightGBM reads beside every other parameter.
constexpr std::array<const char*, 2> kModelKeys = {"objective", "num_class"};

bool is_model_key(py::handle key) {
    return std::ranges::find(kModelKeys, py::str(key).cast<std::string>()) != kModelKeys.end();
}

// The setting of `training_params` under `key` with the run's objective and output count beside it.
py::dict with_model_keys(py::handle training_params, py::handle key) {
    py::dict alone;
    for (const char* kept : kModelKeys) {
        if (training_params.contains(kept)) alone[kept] = training_params[py::str(kept)];
    }
    if (!key.is_none()) alone[key] = training_params[key];
    return alone;
}

// A parameter LightGBM refuses on its own beside the run's objective and output count: its key,
// and its error, LightGBM's or its Python package's TypeError for a value it cannot write as a
// parameter (a function, a pandas Index).
struct Refused {
    py::object key;
    std::string words;
    bool type_error;
};

// LightGBM's error raised by a probe of `params`, or none.
std::optional<Refused> probe_refusal(py::handle key, py::dict params, const TrialTable& table) {
    try {
        probe_booster(within_thread_budget(params, false), table);
    } catch (py::error_already_set& e) {
        const bool type_error = e.matches(PyExc_TypeError);
        if (!type_error && !is_lightgbm_error(e)) throw;
        return Refused{py::reinterpret_borrow<py::object>(key), py::str(e.value()).cast<std::string>(), type_error};
    }
    return std::nullopt;
}

// The first key of `training_params` that LightGBM refuses on its own beside the run's objective
// and output count (which the loss's set-up gives), else none (it refuses them together).
std::optional<Refused> refused_key(py::handle training_params, const TrialTable& table) {
    for (py::handle key : training_params) {
        if (is_model_key(key)) continue;
        if (auto refused = probe_refusal(key, with_model_keys(training_params, key), table)) return refused;
    }
    return std::nullopt;
}

[[noreturn]] void raise_from(py::error_already_set& cause, PyObject* type, const std::string& message) {
    py::raise_from(cause, type, message.c_str());
    throw py::error_already_set();
}

// LightGBM's refusal `e` of the run's parameters raised naming the setting and what LightGBM takes.
[[noreturn]] void raise_refused(py::handle training_params, py::error_already_set& e, const TrialTable& table) {
    // a table LightGBM refuses whatever the settings (a feature name it cannot take) blames none of them
    if (const auto table_refused = probe_refusal(py::none(), with_model_keys(training_params, py::none()), table);
        table_refused && !table_refused->type_error) {
        raise_from(e, PyExc_ValueError,
                   "LightGBM refuses the feature columns of full_features_df: " + lightgbm_words(table_refused->words));
    }
    const std::optional<Refused> refused = refused_key(training_params, table);
    if (!refused) {
        if (e.matches(PyExc_TypeError)) throw;
        raise_from(e, PyExc_ValueError,
                   "training_sub_params: " + lightgbm_words(py::str(e.value()).cast<std::string>()));
    }
    py::object value = training_params[refused->key];
    const std::string head =
        py::str(refused->key).cast<std::string>() + " in training_sub_params is " + shown_repr(value) + ": ";
    if (refused->type_error) {
        raise_from(e, PyExc_TypeError,
                   head +
                       "LightGBM takes a parameter as text, a number, or a list, tuple, set or one-dimensional "
                       "array of them, not " +
                       Py_TYPE(value.ptr())->tp_name);
    }
    raise_from(e, PyExc_ValueError,
               head + taken_words(with_model_keys(training_params, py::none()), refused->key, refused->words, table));
}

// With a built-in objective, every metric name of the setting must be one LightGBM knows: it passes
// over one it does not in silence, recording the others, if any. `booster` is the probe of the whole
// setting, whose history holds what LightGBM knows of it.
void check_metric_names(py::handle training_params, py::handle booster, const TrialTable& table) {
    const auto metric = lightgbm_setting(training_params, kMetricKeys);
    const std::string named =
        metric ? metric->key + " in training_sub_params is " + repr_of(metric->value) : "training_sub_params";
    const std::string read_text = metric ? metric->read : std::string();
    const std::vector<std::string_view> read = core::common::split(read_text, ',');
    // the place of each name's first mention, a word of no metric left out
    std::vector<std::size_t> asked;
    for (std::size_t k = 0; k < read.size(); ++k) {
        if (read[k].empty() || is_one_of(read[k], kNoMetricWords)) continue;
        if (std::ranges::none_of(asked, [&](std::size_t j) { return read[j] == read[k]; })) asked.push_back(k);
    }
    // of several names, each asked about alone (one name is known when the history holds anything)
    for (std::size_t k : asked) {
        if (asked.size() < 2) break;
        py::dict params = builtin("dict")(training_params);
        params[py::str(metric->key)] = py::str(read[k].data(), read[k].size());
        if (py::len(probe_booster(within_thread_budget(params, false), table).attr("eval_train")()) > 0) continue;
        const std::string_view given = core::common::split(metric->given, ',')[k];
        throw py::value_error(named + ": LightGBM knows no metric " + repr_of(py::str(given.data(), given.size())) +
                              ", and would leave it out in silence: name only metrics LightGBM knows");
    }
    if (py::len(booster.attr("eval_train")()) > 0) return;
    throw py::value_error(named +
                          ": LightGBM knows no metric of that name, and the evaluation needs the metric history: "
                          "name a metric LightGBM knows");
}

}  // namespace

namespace {

// A number LightGBM would read otherwise than given (an integer it would wrap, a real setting that is
// not finite), named with what LightGBM takes, before LightGBM sees it.
void check_misread_numbers(py::handle training_params, const TrialTable& table) {
    const py::dict base = with_model_keys(training_params, py::none());
    for (auto item : training_params.attr("items")()) {
        py::object key = item[py::int_(0)], value = item[py::int_(1)];
        if (is_model_key(key)) continue;
        const auto words = misread_number_words(base, key, value, table);
        if (!words) continue;
        throw py::value_error(py::str(key).cast<std::string>() + " in training_sub_params is " + shown_repr(value) +
                              ": " + *words);
    }
}

}  // namespace

void check_lightgbm_parameters(py::handle training_params, py::handle feval, const TrialTable& table) {
    check_round_counts(training_params);
    check_table_settings(training_params, table);
    // a table without a labelled row is refused with its labels' own words
    if (py::len(table.label) == 0) return;
    // a check prints nothing of its own trials
    quietly([&] {
        // a thread count is lowered to the cores, however large
        check_misread_numbers(within_thread_budget(training_params, false), table);
        py::object booster;
        try {
            booster = probe_booster(within_thread_budget(training_params, false), table);
        } catch (py::error_already_set& e) {
            if (!is_lightgbm_error(e) && !e.matches(PyExc_TypeError)) throw;
            raise_refused(training_params, e, table);
        }
        // a built-in objective's history is LightGBM's metrics alone, and it passes over a name it
        // does not know in silence
        if (feval.is_none()) check_metric_names(training_params, booster, table);
    });
}

std::string metric_setting_text(py::handle training_params) {
    const auto metric = lightgbm_setting(training_params, kMetricKeys);
    return metric ? metric->key + " " + repr_of(metric->value) : std::string("no metric setting");
}

}  // namespace rq::bind::model
