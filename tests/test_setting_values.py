"""A 0-d array is the number it holds wherever a number is read: a whole one counts as its
integer, a 0-d bool array counts nothing."""
import numpy as np
import pytest

import ravelquist._ext as rq
from support import long_table as synth
from test_settings_before_tasks import EM, market_folder, started_tasks  # noqa: F401 - a fixture


# ---- the dataset run ------------------------------------------------------------------------------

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
