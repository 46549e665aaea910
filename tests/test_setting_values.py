"""A number a run reads from a parameter dictionary (a count, a limit, a scale, a pair of them) is
refused before any task or booster as "<setting> in <dictionary> is <value>: <what is allowed>",
and a 0-d array is the number it holds wherever a number is read: a whole one counts as its
integer, a 0-d bool array counts nothing."""
import numpy as np
import pytest

import ravelquist._ext as rq
from support import long_table as synth
from support.errors import PAIR_TAKES
from test_settings_before_tasks import EM, market_folder, started_tasks  # noqa: F401 - a fixture
from test_training_settings_before_boosters import trained_boosters

NAN = float("nan")
DAYS = "a whole number of at least 0"
LEVELS = "a pair of quantile levels (fractions in [0, 1], 0.99 for the 99th percentile)"
LIMITS = "a pair of limits (real numbers other than NaN)"
MULTIPLES = "a pair of multiples of the horizon"


# ---- the dataset run ------------------------------------------------------------------------------

DATASET_REFUSED = [
    # the day counts, the day reader's as the run's
    ({"data": {"look_back_days": "1"}}, TypeError, f"look_back_days in data_params_dict is '1': {DAYS}"),
    ({"data": {"look_ahead_days": -1}}, ValueError, f"look_ahead_days in data_params_dict is -1: {DAYS}"),
    ({"data": {"look_back_days": 1.5}}, ValueError, f"look_back_days in data_params_dict is 1.5: {DAYS}"),
    # a 0-d array is its value: a bool one is no count, a fraction no whole number
    ({"data": {"look_back_days": np.array(True)}}, TypeError,
     f"look_back_days in data_params_dict is array(True): {DAYS}"),
    ({"data": {"look_ahead_days": np.array(1.5)}}, ValueError,
     f"look_ahead_days in data_params_dict is array(1.5): {DAYS}"),
    ({"data": {"dynamic_symbols": {"rule": "top_turnover", "count": "2"}}}, TypeError,
     f"count in dynamic_symbols of data_params_dict is '2': {DAYS}"),
    # the label's numbers
    ({"label": {"half_life": "600"}}, TypeError, "half_life in return_params_dict is '600': a number above 0, or None"),
    ({"label": {"half_life": -60}}, ValueError, "half_life in return_params_dict is -60: a number above 0, or None"),
    ({"label": {"target_time_selection_method": "first", "candidate_significance": NAN}}, ValueError,
     "candidate_significance in return_params_dict is nan: a real number other than NaN"),
    ({"label": {"target_time_selection_method": "first", "candidate_significance": "1"}}, TypeError,
     "candidate_significance in return_params_dict is '1': a real number other than NaN"),
    ({"label": {"return_type": "range", "merge_step": "2"}}, TypeError,
     "merge_step in return_params_dict is '2': a whole number of at least 1"),
    ({"label": {"return_type": "duration", "merge_step": 0}}, ValueError,
     "merge_step in return_params_dict is 0: a whole number of at least 1"),
    ({"label": {"n_multi": "2"}}, TypeError,
     "n_multi in return_params_dict is '2': a whole number of at least 1 (the number of sub-horizons)"),
    ({"label": {"n_multi": np.array(1.5)}}, ValueError,
     "n_multi in return_params_dict is array(1.5): a whole number of at least 1 (the number of sub-horizons)"),
    ({"label": {"multi_limits": [1, None]}}, TypeError,
     f"multi_limits in return_params_dict is [1, None]: {MULTIPLES} (finite numbers above 0)"),
    ({"label": {"return_type": "range", "horizon_limits": [0.5, NAN]}}, ValueError,
     f"horizon_limits in return_params_dict is [0.5, nan]: {MULTIPLES} (real numbers other than NaN)"),
    ({"label": {"return_type": "range", "direction": "backward", "horizon_limits": ["0.5", 2]}}, TypeError,
     f"horizon_limits in return_params_dict is ['0.5', 2]: {MULTIPLES} (real numbers other than NaN)"),
    ({"label": {"horizon_limits": [0.5]}}, TypeError,
     f"horizon_limits in return_params_dict is [0.5]: {MULTIPLES} ({PAIR_TAKES})"),
    ({"label": {"duration_handling_method": "clip", "duration_vlimits": [1, "2"]}}, TypeError,
     "duration_vlimits in return_params_dict is [1, '2']: a pair of factors of the horizon (real numbers; a NaN end "
     "limits nothing)"),
    ({"label": {"duration_handling_method": "drop", "duration_qlimits": [0.1, 99]}}, ValueError,
     f"duration_qlimits in return_params_dict is [0.1, 99]: {LEVELS}"),
    ({"label": {"pred_horizons": [60, "300"]}}, TypeError,
     "pred_horizons in return_params_dict must be an ordered collection of horizons (numbers), but holds str '300'"),
    # the sampler's: its date weights' limit is not the training weights'
    ({"sampler": {"recency_limit": "2"}}, TypeError, "recency_limit in sampler_params_dict is '2': a finite number "
                                                     "above 0"),
    ({"sampler": {"recency_limit": -1}}, ValueError, "recency_limit in sampler_params_dict is -1: a finite number "
                                                     "above 0"),
    ({"sampler": {"min_time": "300"}}, TypeError, "min_time in sampler_params_dict is '300': a real number"),
    ({"sampler": {"min_move": None}}, TypeError, "min_move in sampler_params_dict is None: a real number"),
]


@pytest.mark.parametrize("changes, error, message", DATASET_REFUSED)
def test_a_number_the_dataset_run_would_refuse_is_named_in_its_dictionary_before_any_task(
        market_folder, monkeypatch, changes, error, message):  # noqa: F811 - the fixture
    started, refused = started_tasks(monkeypatch, market_folder, changes)
    assert started == []
    assert type(refused) is error and str(refused) == message


DATASET_TAKEN = [
    {"data": {"look_back_days": np.array(1.0), "look_ahead_days": np.array(0.0)}},
    {"data": {"dynamic_symbols": {"rule": "top_turnover", "count": np.array(0.0)}}},
    {"label": {"n_multi": np.array(2.0), "multi_limits": [1, 2]}},
    {"label": {"return_type": "range", "merge_step": np.array(2.0)}},
    {"feature": {"features": {"rsi": [[np.array(6.0), np.array(14.0), EM]]}}},
    {"n_jobs": np.array(1.0)},
]


@pytest.mark.parametrize("changes", DATASET_TAKEN)
def test_a_0d_array_of_a_whole_number_starts_the_tasks(market_folder, monkeypatch, changes):  # noqa: F811
    assert started_tasks(monkeypatch, market_folder, changes) == (["20240103"], None)


# ---- the training run -----------------------------------------------------------------------------

def tanh(**changes):
    return {"X_scaler_sub_params.name": "tanh", **{f"X_scaler_sub_params.{k}": v for k, v in changes.items()}}


def weights(**changes):
    return {f"weight_sub_params.{k}": v for k, v in changes.items()}


TRAINING_REFUSED = [
    # the scalers' pairs: vlimits where given, else qlimits, whose levels are fractions
    ({"X_scaler_sub_params.qlimits": None}, None, TypeError,
     f"qlimits in X_scaler_sub_params is None: a pair of quantile levels ({PAIR_TAKES})"),
    ({"y_scaler_sub_params.qlimits": (0.01, 99)}, None, ValueError,
     f"qlimits in y_scaler_sub_params is (0.01, 99): {LEVELS}, the lower first"),
    ({"X_scaler_sub_params.qlimits": [0.9, 0.1]}, None, ValueError,
     f"qlimits in X_scaler_sub_params is [0.9, 0.1]: {LEVELS}, the lower first"),
    ({"y_scaler_sub_params.vlimits": (-1, "1")}, None, TypeError,
     f"vlimits in y_scaler_sub_params is (-1, '1'): {LIMITS}, the lower first"),
    ({"X_scaler_sub_params.vlimits": (-1, NAN)}, None, ValueError,
     f"vlimits in X_scaler_sub_params is (-1, nan): {LIMITS}, the lower first"),
    (tanh(inner_scale="1"), None, TypeError, "inner_scale in X_scaler_sub_params is '1': a finite number other than 0"),
    (tanh(outer_scale=0), None, ValueError, "outer_scale in X_scaler_sub_params is 0: a finite number other than 0"),
    # the weights': the date weights' limit is not the sampler's
    (weights(recency_method="linear", recency_limit="2"), None, TypeError,
     "recency_limit in weight_sub_params is '2': a finite number above 0"),
    (weights(recency_method="exponential", recency_limit=0), None, ValueError,
     "recency_limit in weight_sub_params is 0: a finite number above 0"),
    (weights(max_min_ratio="2"), None, TypeError, "max_min_ratio in weight_sub_params is '2': a real number other "
                                                  "than NaN"),
    (weights(max_min_ratio=NAN), None, ValueError, "max_min_ratio in weight_sub_params is nan: a real number other "
                                                   "than NaN"),
    (weights(max_min_ratio=2, qlimits=None), None, TypeError,
     f"qlimits in weight_sub_params is None: a pair of quantile levels ({PAIR_TAKES})"),
    (weights(max_min_ratio=2, qlimits=(0.1, 99)), None, ValueError,
     f"qlimits in weight_sub_params is (0.1, 99): {LEVELS}"),
    (weights(max_min_ratio=2, vlimits=(0.1, NAN)), None, ValueError,
     f"vlimits in weight_sub_params is (0.1, nan): {LIMITS}"),
    # the custom loss's, each read by the losses that use it
    ({"loss_sub_params.dof": "5"}, "t_nll", TypeError, "dof in loss_sub_params is '5': a finite number above 0"),
    ({"loss_sub_params.dof": 0}, "t_nll", ValueError, "dof in loss_sub_params is 0: a finite number above 0"),
    ({"loss_sub_params.fee": -0.1}, "pnl", ValueError, "fee in loss_sub_params is -0.1: a finite number of at least 0"),
    ({"loss_sub_params.fee": None}, "normalized_pnl", TypeError,
     "fee in loss_sub_params is None: a finite number of at least 0"),
    ({"loss_sub_params.sensitivity": "2"}, "soft_pnl", TypeError,
     "sensitivity in loss_sub_params is '2': a finite number above 0"),
    ({"loss_sub_params.sensitivity": -2.0}, "normalized_pnl", ValueError,
     "sensitivity in loss_sub_params is -2.0: a finite number above 0"),
    ({"stats_percentiles": [0.25, "0.5"]}, None, TypeError,
     "stats_percentiles in model_params_dict must be an ordered collection of percentiles (fractions in [0, 1], 0.25 "
     "for the 25th), but holds str '0.5'"),
]


@pytest.mark.parametrize("changes, loss, error, message", TRAINING_REFUSED)
def test_a_number_training_would_refuse_is_named_in_its_dictionary_before_any_booster(
        long_table_dates, monkeypatch, tmp_path, changes, loss, error, message):
    started, refused = trained_boosters(monkeypatch, tmp_path, changes, loss)
    assert started == []
    assert type(refused) is error and str(refused) == message
    assert list(tmp_path.iterdir()) == []


# The check before training divides as the loss does: a sensitivity of 0 keeps its division error.
def test_a_zero_sensitivity_keeps_its_division_error_before_any_booster(long_table_dates, monkeypatch, tmp_path):
    started, refused = trained_boosters(monkeypatch, tmp_path, {"loss_sub_params.sensitivity": 0}, "soft_pnl")
    assert started == [] and type(refused) is ZeroDivisionError


def evaluations(**settings):
    df = synth.make_long_table(n_ts=300, horizons=(60,))
    return rq.model.run_model("unused", "m", False, df, synth.model_params("normal_nll", **settings))


@pytest.mark.parametrize("key, plain, array", [
    ("num_boost_round", 4, np.array(4.0)),
    ("log_evaluation_period", 0, np.array(0.0)),
], ids=["num_boost_round", "log_evaluation_period"])
def test_a_0d_array_of_a_whole_number_trains_as_its_value(long_table_dates, key, plain, array):
    runs = [evaluations(num_iterations=[2], **{key: value}) for value in (plain, array)]
    assert runs[0]["basic"] == runs[1]["basic"]
    details = [run["details"]["ret-60"] for run in runs]
    assert details[0]["raw_model"].model_to_string() == details[1]["raw_model"].model_to_string()
    for part in ("full_features_stats", "metric_over_iterations", "importance"):
        assert details[0][part] == details[1][part]
    for signal in ("s0", "s1"):
        np.testing.assert_array_equal(details[0]["outsample"]["y_pred"]["ni2"][signal],
                                      details[1]["outsample"]["y_pred"]["ni2"][signal])
