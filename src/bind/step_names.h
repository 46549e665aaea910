// The names the steps take for a setting, and the words each step refuses any other with: one
// list each for the step that reads the name and for the checks made before any work (the dataset
// run's, the training run's), which give the step's words after "<setting> in <dictionary> is
// <value>: " (read_name, shapes.h).
#pragma once

#include "core/common/setting_check.h"

#include <array>
#include <string_view>

namespace rq::bind::step_names {

// The date weights' recency_method (the sampler's and the training weights').
inline constexpr std::array<std::string_view, 2> kRecencyMethods = {"linear", "exponential"};
inline constexpr std::string_view kRecencyWords = "only support linear and exponential";
// The last date's weight relative to the first, read with a method: a NaN, zero or negative one
// gives infinite, NaN or negative weights.
inline constexpr core::common::Bound kRecencyLimitBound = core::common::Bound::Positive;

// A scaler's name.
inline constexpr std::array<std::string_view, 2> kScalers = {"clip", "tanh"};
inline constexpr std::string_view kScalerWords = "only support clip and tanh";

// A custom loss's name, and the method fitting its initial score.
inline constexpr std::array<std::string_view, 5> kLosses = {"normal_nll", "t_nll", "pnl", "soft_pnl", "normalized_pnl"};
inline constexpr std::string_view kLossWords = "only support normal_nll, t_nll, pnl, soft_pnl and normalized_pnl";
inline constexpr std::array<std::string_view, 2> kInitMethods = {"analytical", "numerical"};
inline constexpr std::string_view kInitMethodWords = "only support analytical and numerical";

// LightGBM's objectives whose initial score the built-in loss fits, in any case.
inline constexpr std::array<std::string_view, 15> kBuiltinObjectives = {"regression",
                                                                        "regression_l2",
                                                                        "l2",
                                                                        "mean_squared_error",
                                                                        "mse",
                                                                        "l2_root",
                                                                        "root_mean_squared_error",
                                                                        "rmse",
                                                                        "huber",
                                                                        "fair",
                                                                        "regression_l1",
                                                                        "l1",
                                                                        "mean_absolute_error",
                                                                        "mae",
                                                                        "quantile"};
inline constexpr std::string_view kBuiltinObjectiveWords =
    "only support regression, regression_l2, l2, mean_squared_error, mse, l2_root, root_mean_squared_error, rmse, "
    "huber, fair, regression_l1, l1, mean_absolute_error, mae and quantile";

}  // namespace rq::bind::step_names
