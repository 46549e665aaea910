// One label column's run, as the training run (run_model.cpp) hands it over: the settings it
// reads and the run's state shared by every label column.
#pragma once

#include "bind/model/run.h"

#include <cstdint>

namespace rq::bind::model {

// The settings of model_params_dict the run reads.
struct Params {
    py::object split_date, stats_percentiles, num_boost_round, log_period, num_iterations, signal_idxs, neutralization,
        x_scaler, y_scaler, loss, weight, training;
};

// The names the training steps read and the flags and numbers they read, each where its step
// reads it, refused as "<setting> in <dictionary> is <value>: <the step's words>" (a flag as
// flag_setting refuses it): the scalers' names, limits and scales, the custom loss's name,
// initial-score method and numbers, the built-in loss's objective, the date weights' method and
// limit, and the weight factors' ratio, limits and flags.
void check_step_settings(const Params& p);

// What every label column's run shares: the table, the settings as resolved, the percentiles,
// the columns and symbols, the loss's steps and the last in-sample instant.
struct Context {
    py::object df;
    Params p;
    py::list percentiles_list;
    Percentiles percentiles;
    py::list feature_cols, evaluated, symbols;
    py::object signal_idxs, calculate_signals, calculate_loss;
    std::int64_t last_ts = 0;
};

// Trains one label column's booster, checks it, evaluates it at every iteration count (feature,
// label and prediction statistics, scores, prediction columns written into the table) and returns
// its details for the report.
py::object run_label(Context& c, py::handle ret_col, py::handle decay_cols, py::handle setup);

}  // namespace rq::bind::model
