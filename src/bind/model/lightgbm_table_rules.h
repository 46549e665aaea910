// The LightGBM settings judged on the user's table before LightGBM sees them: those that name its
// feature columns, those that name files, and a round count, which LightGBM's Python loop counts.
#pragma once

#include "bind/model/lightgbm_probe.h"

namespace rq::bind::model {

// A round count given in the training parameters (num_iterations, or any alias of it, which
// replaces num_boost_round in LightGBM) is read by num_boost_round's rule, an integer from 1 to
// 2147483647 (a whole float read as the integer it holds): ValueError, or TypeError for a value
// that is no number, "<setting> in training_sub_params is <value>: ...".
void check_round_counts(py::handle training_params);

// The settings of one value per feature column (monotone_constraints, feature_contri,
// max_bin_by_feature, the two cegb_penalty_feature lists) of the table's feature count and of
// items of their kind, the feature columns categorical_feature and interaction_constraints name
// by position among the table's (names after "name:" left to LightGBM), and the files forcedsplits_filename
// and forcedbins_filename name readable JSON, each under any of LightGBM's names, as LightGBM
// reads it: ValueError "<setting> in training_sub_params is <value>: LightGBM takes ...", naming
// the table's feature count or the file.
void check_table_settings(py::handle training_params, const TrialTable& table);

}  // namespace rq::bind::model
