// The training run's bindings: resolution helpers, data preparation, folding of initial
// scores, predictions, statistics and scores, and the run itself.
#pragma once

#include "bind/common.h"
#include "bind/frame.h"
#include "bind/groups.h"
#include "bind/interop.h"
#include "bind/model/lightgbm_probe.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace rq::bind::model {

void define_resolution(Body& body);
void define_folding(Body& body);
void define_statistics(Body& body);
void define_scores(Body& body);
void define_predictions(Body& body);
void define_preparation(Body& body);
void define_run_model(Body& body);

// ---- shared conversions ---------------------------------------------------------------

// Row positions of a long table whose label is present, split at the last in-sample
// timestamp; each part keeps the table's row order.
struct LabelRows {
    std::vector<std::size_t> train;
    std::vector<std::size_t> test;
};
LabelRows label_rows(py::handle table, py::handle ret_col, std::int64_t last_insample_ts);

// Refuses a label column whose rows leave a part empty (nothing to train on, or an empty
// validation set, which the booster library rejects; `split_note` closes that message) or,
// when `per_symbol` (per-symbol scaler limits or initial scores), that has a symbol with rows
// only out of sample.
void check_label_rows(py::handle index, const LabelRows& rows, py::handle ret_col, bool per_symbol,
                      const std::string& split_note = {});
// The error for a symbol without per-symbol limits or initial scores.
[[noreturn]] void raise_unfitted_symbol(py::handle symbol, py::handle ret_col);

// One label column's rows split at the last in-sample instant, the index of each part, the
// symbols of both parts (in-sample ones first) and those of the out-of-sample part.
struct LabelSplit {
    LabelRows rows;
    py::object train_index, test_index;
    py::list symbols, test_symbols;
};
LabelSplit split_label(py::handle df, py::handle ret_col, std::int64_t last_insample_ts);

// The label of one column as training reads it: its raw and scaled parts and the label
// scaler's statistics.
struct LabelParts {
    py::object stats, train_raw, test_raw, train, test;
};
LabelParts scale_label(py::handle df, py::handle ret_col, const LabelSplit& split, py::handle stats_y,
                       py::handle scaled_y);

// What a booster starts from: the scaled in-sample labels' values, their weights and the
// initial scores (a ValueError of either names the column).
struct LabelStart {
    py::object values, weight, init_score_dict;
};
LabelStart start_label(py::handle ret_col, const LabelParts& y, py::handle calculate_weight,
                       py::handle calculate_init_score);

// The multiplier text of a decay column: "ret_decay-300,0.5" gives "0.5"; ValueError for a
// column that names none.
py::str multiplier_text(py::handle column);

// ---- checks made before any training --------------------------------------------------

// The settings training reads as whole numbers: num_boost_round from 1, log_evaluation_period,
// and each count of the list num_iterations, given as integers (their text names keys and
// files), counts within LightGBM's C int.
void check_training_settings(py::handle num_boost_round, py::handle log_evaluation_period, py::handle num_iterations);

// The training parameters with a thread count above the cores this process may use lowered to
// them (LightGBM fails hard on counts far above the cores), `said` on the console; the caller's
// dictionary stays as it is.
py::dict within_thread_budget(py::handle training_params, bool said);

// LightGBM's own check of its parameters (its verbosity too), made quietly on a booster of a few
// rows of the user's table, `table` (lightgbm_probe.h), after the settings judged on the table
// itself (lightgbm_table_rules.h: a round count, the settings naming feature columns or files)
// and the numbers LightGBM would read otherwise than given (an integer it would wrap, a real
// setting that is not finite): a value it refuses raised as a ValueError "<setting> in
// training_sub_params is <value>: LightGBM takes <what it takes>" (taken_words), a value it
// cannot hand over as a parameter (a function) as a TypeError "... LightGBM takes a parameter as
// text, a number, ..., not <type>", settings it refuses together as "training_sub_params:
// <LightGBM's words>"; and, with a built-in objective (`feval` None), a metric name it does not
// know, which it would pass over in silence, alone (leaving the evaluation no history) or beside
// names it knows, each of which is asked about alone, and a name with a blank inside.
void check_lightgbm_parameters(py::handle training_params, py::handle feval, const TrialTable& table);

// Refuses the LightGBM settings that would fail only once a booster is trained, or spoil its
// history: a random forest `boosting` (it takes no initial score); a `metric` of class scores
// for a model of one output; with a built-in objective (`feval` None), `reg_sqrt` (the
// prediction is squared, past the initial score) and a `metric` LightGBM reads as no metric
// (the evaluation needs the metric history); with the custom loss `loss_name`, a `metric` it
// cannot record beside its own.
void check_lightgbm_settings(py::handle training_params, py::handle feval, py::handle loss_name);

// The metric setting as given ("metric 'foo'"), for an error about the metric history.
std::string metric_setting_text(py::handle training_params);

// Refuses initial scores that are not finite: the booster would predict nothing usable.
void check_init_scores(py::handle ret_col, py::handle init_score_dict);

// The kinds of run_model's arguments, before anything reads them: the table a DataFrame
// (TypeError "full_features_df must be a pandas DataFrame indexed by (ts, symbol), not <type>")
// and the settings a mapping (read_map's TypeError naming model_params_dict).
void check_run_arguments(py::handle full_features_df, py::handle model_params_dict);

// The long table's index as the dataset run builds it: two levels, ts (int64 nanoseconds)
// then symbol, and rows in ts order; ValueError naming the rule the table breaks.
void check_long_table(py::handle df);

// A table that gives training something: at least one row and one label column (ret-<h>);
// without either the run would train nothing and the report write meta files of nothing.
void check_something_to_train(py::handle df, py::handle ret_cols);

// Feature columns training can use (a feature column is one whose name holds '|'): at least one,
// each named with UTF-8 text, as LightGBM takes feature names, and for each label of `ret_cols`
// one that holds a number in the label's in-sample rows and varies there enough for LightGBM to
// keep it (`training_params`' min_data_in_leaf rows on each side of a split, while its
// feature_pre_filter is on); ValueError otherwise, before LightGBM sees the table.
void check_feature_columns(py::handle df, py::handle feature_cols, py::handle ret_cols, std::int64_t last_insample_ts,
                           py::handle training_params);

// The same rule on a label's scaled in-sample features `X`, just before LightGBM sees them: a
// scaler that clips can leave a column too few values of its own.
void check_scaled_features(py::handle X, py::handle ret_col, py::handle training_params);

// With the library's own `weight` (which looks each row's date up in DATES), DATES must list
// the date of every row that carries a label of `ret_cols` in sample; ValueError otherwise.
void check_dates_listed(py::handle df, py::handle ret_cols, std::int64_t last_insample_ts, py::handle weight);

// The label steps of the run's operations, and the neutralization method the evaluation
// applies to the predictions (None when it neutralizes nothing).
struct LabelSteps {
    py::object stats_y, scaled_y, weight, init_score, neutralization;
};

// The neutralization method the evaluation applies: the setting when it is truthy, some
// iteration count is evaluated and the predictions are the library's own, otherwise None.
py::object evaluated_neutralization(py::handle neutralization_method, py::handle num_iterations);

// Every label column taken as training will take it, so that what would fail for one
// column fails before the first booster is trained: its rows (check_label_rows, an empty part
// naming sample_split_date and the instant it is read as), its decay columns read as numbers
// and naming their multipliers, its scaled label, weights and initial scores, which must be
// finite, and the neutralization of each set's predictions (the ValueError it would raise,
// after the label, the setting, the set and its symbol count: one symbol gives "only support
// multiple symbols").
void check_labels(py::handle df, py::handle ret_cols, py::handle decay_dict, py::handle split_date,
                  std::int64_t last_insample_ts, bool per_symbol, const LabelSteps& steps);

// A column of a table as float64 values in their own stride; ValueError for a column name
// the table repeats.
HeldView table_column(py::handle table, py::handle column);

// A float64 table of `columns` of `table` at `rows`, column-major, with `index`.
py::object gather_frame(py::handle table, py::handle columns, const std::vector<std::size_t>& rows, py::handle index);
// A float64 series of column `column` of `table` at `rows`, named after the column.
py::object gather_series(py::handle table, py::handle column, const std::vector<std::size_t>& rows, py::handle index);
// The rows' positions as an int64 array (for the table library's `take`).
py::array positions_array(const std::vector<std::size_t>& rows);

// The rows grouped by an index level's values, sorted (groups.h); ValueError for a missing value.
Groups level_groups(py::handle index, int level);

// The rows grouped by symbol (index level 1), in order of first appearance (groups.h).
Groups first_seen_symbols(py::handle index);

// A per-symbol score dictionary as per-row scores: `score_dict[s]` for each symbol s of
// `symbols` (first_seen_symbols), and each row's position among them.
struct SymbolScores {
    py::list per_symbol;
    std::vector<std::int64_t> codes;
};
SymbolScores symbol_scores(py::handle score_dict, Groups&& symbols);

// Distinct symbols of index level 1, in order of first occurrence, as a list.
py::list distinct_symbols(py::handle index);

// A float for a number, none for NaN.
py::object number_or_none(double value);

// What stats_percentiles lists, as its messages say.
inline constexpr const char* kPercentileItems = "percentiles (fractions in [0, 1], 0.25 for the 25th)";

// The percentile list of a summary and the keys of its statistics, in order.
struct Percentiles {
    std::vector<double> values;
    std::vector<py::str> keys;
};
Percentiles percentiles_of(py::handle stats_percentiles);

// {statistic: value} of one summary laid out as the core writes it.
py::dict stats_dict(const double* stats, const Percentiles& percentiles);

// The dataset the loss value reads: label `y_true`, unit weights, no feature data.
py::object loss_dataset(py::handle y_true);

}  // namespace rq::bind::model
