"""Settings that would quietly empty the dataset or give non-finite numbers are refused with a
ValueError naming them; a date whose table still comes out empty leaves a record saying why."""
import math
import re

import numpy as np
import pandas as pd
import pytest

import ravelquist._ext as rq
from oracles.labels import config, random_map
from support.pipeline_params import run_params

NAN = float("nan")


# ---- date weights ------------------------------------------------------------------------------

@pytest.fixture
def three_dates(restore_constants):
    restore_constants.DATES = ["20240101", "20240102", "20240103"]


@pytest.mark.parametrize("method, limit", [
    ("linear", -1), ("linear", -0.5), ("linear", 0), ("linear", NAN), ("linear", math.inf),
    ("exponential", 0), ("exponential", -2.0), ("exponential", NAN),
])
def test_date_weight_refuses_a_limit_that_is_not_a_positive_number(three_dates, method, limit):
    with pytest.raises(ValueError, match="recency_limit"):
        rq.tools.calculate_date_weight(method, limit)


@pytest.mark.parametrize("method, limit, expected", [
    ("linear", 3, [0.5, 1.0, 1.5]),
    ("linear", 0.25, [1 / 0.625, 0.625 / 0.625, 0.25 / 0.625]),
    ("exponential", 4, [3 / 7, 6 / 7, 12 / 7]),
    (None, NAN, [1.0, 1.0, 1.0]),  # without a method the limit is not read
])
def test_date_weight_keeps_positive_limits(three_dates, method, limit, expected):
    w = rq.tools.calculate_date_weight(method, limit)
    np.testing.assert_allclose(w.to_numpy(), expected, rtol=1e-15)


def test_date_weight_of_an_unknown_method_keeps_its_message(three_dates):
    with pytest.raises(ValueError, match="only support linear and exponential"):
        rq.tools.calculate_date_weight("cubic", NAN)


# ---- the label step ----------------------------------------------------------------------------

def label(**over):
    return rq.label.calculate_return(dict(random_map(3)), {}, config(**over))


@pytest.mark.parametrize("over, name", [
    ({"half_life": NAN}, "half_life"),
    ({"half_life": -60}, "half_life"),
    ({"half_life": 1e-300}, "half_life"),
    ({"half_life": 0.001}, "half_life"),  # a target one 10-second row away weighs 2**-10000 = 0
    ({"multi_limits": [NAN, NAN]}, "multi_limits"),
    ({"multi_limits": [-1, 1], "n_multi": 3}, "multi_limits"),
    ({"multi_limits": [0, 1], "n_multi": 2}, "multi_limits"),
    ({"multi_limits": [0.5, NAN], "n_multi": 2}, "multi_limits"),
    ({"pred_horizons": [0]}, "pred_horizons"),
    ({"pred_horizons": [60, -60]}, "pred_horizons"),
    ({"pred_horizons": [NAN]}, "pred_horizons"),
])
def test_label_settings_that_would_empty_every_label_are_refused(over, name):
    with pytest.raises(ValueError, match=name):
        label(**over)


def test_label_settings_at_the_edge_of_the_defined_ones_are_kept():
    # a falsy half-life and an infinite one weigh the sub-horizons alike
    plain, _ = label(n_multi=3, multi_limits=[0.5, 1.5], half_life=0)
    endless, _ = label(n_multi=3, multi_limits=[0.5, 1.5], half_life=math.inf)
    pd.testing.assert_frame_equal(plain["ret-60"], endless["ret-60"])
    assert plain["ret-60"].notna().to_numpy().any()
    # a short half-life that still weighs a row away keeps its labels
    short, _ = label(n_multi=3, multi_limits=[0.5, 1.5], half_life=1.0)
    assert short["ret-60"].notna().to_numpy().any()


# ---- sampler and scaler ------------------------------------------------------------------------

def test_sampler_with_a_nan_recency_limit_is_refused(restore_constants):
    restore_constants.DATES = ["20240101", "20240102"]
    day = pd.Index(pd.Timestamp("2024-01-02").value + np.arange(1, 10, dtype=np.int64) * 10**10, name="ts")
    table = pd.DataFrame(1.0, index=day, columns=pd.Index(["AAA"], name="symbol"))
    fmap = {"price": table, "move": table, "funding_rate": table * 0, "funding_time": table * 0,
            "ret-60": table.copy()}
    params = {"recency_method": "linear", "recency_limit": NAN, "is_move_shared": False, "trigger_mode": "any",
              "min_time": 600, "min_move": 40, "date": "20240102"}
    with pytest.raises(ValueError, match="recency_limit"):
        rq.sampler.sample_data(fmap, params)


SCALER = {"name": "clip", "vlimits": None, "qlimits": (0.1, 0.9), "is_limits_shared": False, "inner_scale": 1.0,
          "outer_scale": 1.0}
SCALED = pd.DataFrame({"f": [-4.0, 2.0, 3.0]},
                      index=pd.MultiIndex.from_product([[1, 2, 3], ["A"]], names=["ts", "symbol"]))


@pytest.mark.parametrize("name", ["clip", "tanh"])
@pytest.mark.parametrize("over, message", [
    ({"qlimits": (0.9, 0.1)}, "qlimits: the lower level 0.9 is above the upper level 0.1"),
    ({"vlimits": (5, -5)}, "vlimits: the lower limit 5 is above the upper limit -5"),
    ({"vlimits": (0.25, 0.125)}, "vlimits: the lower limit 0.25 is above the upper limit 0.125"),
    ({"vlimits": (NAN, 5)}, "vlimits: the lower limit is NaN"),
    ({"vlimits": [-5, np.float64("nan")]}, "vlimits: the upper limit is NaN"),
])
def test_scaler_limits_that_cross_or_hold_a_nan_are_refused(name, over, message):
    # crossed limits give every value the same bound, a NaN limit a NaN in every cell of tanh
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        rq.scaler.setup_scaler({**SCALER, "name": name, **over})


@pytest.mark.parametrize("setting", ["inner_scale", "outer_scale"])
@pytest.mark.parametrize("value", [0, -0.0, NAN, math.inf, -math.inf, np.float32(0)])
def test_tanh_scales_that_are_zero_or_not_finite_are_refused(setting, value):
    # a zero scale makes every value 0, a non-finite one every value +-1, +-inf or NaN
    with pytest.raises(ValueError, match=f"^{setting} must be a finite number other than 0, got "):
        rq.scaler.setup_scaler({**SCALER, "name": "tanh", setting: value})


def test_scalers_built_directly_are_refused_alike():
    with pytest.raises(ValueError, match="^vlimits: the lower limit 5 is above"):
        rq.scaler.ClipScaler((5, -5), (0.1, 0.9), True)
    with pytest.raises(ValueError, match="^qlimits: the lower level 0.9 is above"):
        rq.scaler.LowerUpperScaler(None, (0.9, 0.1), True)
    with pytest.raises(ValueError, match="^outer_scale must be a finite number other than 0, got 0$"):
        rq.scaler.TanhScaler((-1, 1), (0.1, 0.9), True, 1.0, 0)


@pytest.mark.parametrize("over, limits, scaled", [
    ({"qlimits": (0.5, 0.5)}, (2.0, 2.0), [2.0, 2.0, 2.0]),  # equal levels: one value, as asked
    ({"vlimits": (3, 3)}, (3, 3), [3.0, 3.0, 3.0]),
    ({"vlimits": (-math.inf, 2.5)}, (-math.inf, 2.5), [-4.0, 2.0, 2.5]),  # an infinite limit clips one side
    ({"vlimits": (-1, 1), "qlimits": (0.9, 0.1)}, (-1, 1), [-1.0, 1.0, 1.0]),  # levels unread with fixed limits
    ({"inner_scale": 0, "outer_scale": NAN}, (-4.0, 3.0), [-4.0, 2.0, 3.0]),  # clip reads no scale
    ({"name": "tanh", "vlimits": (-1, 1), "outer_scale": -2.0}, (-1, 1), list(-2.0 * np.tanh([-2.0, 1.0, 1.5]))),
    ({"name": "tanh", "vlimits": (-math.inf, math.inf)}, (-math.inf, math.inf), [-0.0, 0.0, 0.0]),
])
def test_scaler_settings_at_the_edge_of_the_sound_ones_are_kept(over, limits, scaled):
    fit, scale = rq.scaler.setup_scaler({**SCALER, **over})
    stats = fit(SCALED)
    assert (stats["lower"]["A"]["f"], stats["upper"]["A"]["f"]) == limits
    train, _ = scale(stats, SCALED, SCALED)
    np.testing.assert_allclose(train.to_numpy(), scaled, rtol=1e-15, atol=0)


# ---- the dataset run ---------------------------------------------------------------------------

def never_called(*args):
    raise AssertionError("no task may run")


def test_a_date_listed_twice_is_refused_before_any_task(market_data, tmp_path, restore_constants):
    restore_constants.DATES = ["20240102", "20240103", "20240102"]
    params = run_params({"data_dir": str(tmp_path), "trade_symbols": ["AAA"]})
    with pytest.raises(ValueError, match="DATES lists '20240102' more than once"):
        rq.parallel.prepare_full_features_df(None, never_called, *params, 1)


@pytest.fixture(scope="module")
def small_market(tmp_path_factory, market_data):
    return market_data.make_market_data(str(tmp_path_factory.mktemp("md")), symbols=2, days=3, seed=5)


@pytest.mark.parametrize("ret, sampler, reason", [
    ({"pred_horizons": [20 * 86400]}, {}, "no row carries a label after the label step"),
    ({}, {"min_time": 10**9, "min_move": 10**9}, "the sampler kept no label"),
])
def test_an_emptied_day_leaves_a_record_saying_why(small_market, restore_constants, ret, sampler, reason):
    date = small_market["dates"][1]
    restore_constants.DATES = small_market["dates"]
    data, feature, ret_params, samp = (dict(p, date=date) for p in run_params(small_market))
    feature["features"] = {"time": [[]]}
    feature["is_validating"] = False
    ret_params.update(ret)
    samp.update(sampler)
    table, _, _, issues, _ = rq.parallel.prepare_daily_full_features_df_impl(data, feature, ret_params, samp)
    assert len(table) == 0
    sort_key, message = issues["all_symbols"][-1]
    assert sort_key == (3, 0, 0) and message.startswith("DataInsufficientWarning: The day's dataset is empty: ")
    assert reason in message


def test_a_day_with_rows_has_no_empty_day_record(small_market, restore_constants):
    date = small_market["dates"][1]
    restore_constants.DATES = small_market["dates"]
    data, feature, ret_params, samp = (dict(p, date=date) for p in run_params(small_market))
    feature["features"] = {"time": [[]]}
    feature["is_validating"] = False
    table, _, _, issues, _ = rq.parallel.prepare_daily_full_features_df_impl(data, feature, ret_params, samp)
    assert len(table) > 0
    assert not any("dataset is empty" in m for entries in issues.values() for _, m in entries)
