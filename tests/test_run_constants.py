"""The run constants as every call reads them: one bad value gets the same error at each call
that reads it, and a whole float interval counts as its whole number of seconds."""
import math
import re

import numpy as np
import pandas as pd
import pytest

import ravelquist._ext as rq
from oracles.labels import config, random_map

NS = 10**9
OWN = "Binance_LinearSwap"
RUN_DATE = "20240102"
MIDNIGHT = pd.Timestamp(RUN_DATE).value
DATE_S = MIDNIGHT // NS
SELECT_ALL = {"method": None, "patterns": []}
SAMPLER = {"recency_method": None, "recency_limit": 1, "is_move_shared": False, "trigger_mode": "any",
           "min_time": 600, "min_move": 40, "date": RUN_DATE}
WEIGHT = ("linear", 2, 1, None, (0.0, 1.0), True, True, False, False, True)


def grid_table(rows=12, step=10):
    idx = pd.Index(MIDNIGHT + np.arange(1, rows + 1, dtype=np.int64) * step * NS, name="ts")
    values = np.arange(rows * 2.0).reshape(rows, 2) + 1
    return pd.DataFrame(values, index=idx, columns=pd.Index(["AAAUSDT", "BBBUSDT"], name="symbol"))


def rescaled():
    t = grid_table()
    ts = pd.DataFrame(np.repeat(t.index.to_numpy()[:, None], 2, axis=1), index=t.index, columns=t.columns)
    return rq.feature.FeatureCalculator.adjust_cummulative_current_features(ts, int(t.index[0]), 6, [t])


# Every call that reads DUMP_TIME_INTERVAL as a number of seconds.
SECONDS_CALLS = {
    "day reader": lambda: rq.data.create_empty_dataframe(RUN_DATE, "Binance", "Spot", "ABCUSDT"),
    "family method": lambda: rq.feature.PYFeatureCalculator().add_rsi_features({}, 6, 14, OWN),
    "merged table": lambda: rq.feature.MergedIntervalFeatureCalculator("sum", 3).calculate(grid_table()),
    "feature step": lambda: rq.feature.add_features(
        {}, {}, {"features": {"time": [[]]}, "selector": SELECT_ALL, "is_validating": False, "date": RUN_DATE}),
    "label step": lambda: rq.label.calculate_return({}, {}, config()),
    "sampler": lambda: rq.sampler.sample_data({}, dict(SAMPLER)),
    "recency weight": lambda: rq.weight.WeightCalculator(*WEIGHT).calculate_recency_weight(
        np.array([MIDNIGHT + 10 * NS])),
}


def look_back(member, *args):
    return lambda: getattr(rq.feature.LookBackCalculator((DATE_S + 10) * NS), member)({}, *args)


# The calls that compute with the interval as the interpreter's number, taking it as set.
NUMBER_CALLS = {
    "look-back start": lambda: rq.feature.LookBackCalculator.calculate_start_time(DATE_S, 6, 3, True),
    "look-back member": look_back("add_rsi_look_back", 6, 14, OWN),
    "look-back fixed start": look_back("add_fixedstart_look_back", 6, OWN),
    "look-back window": look_back("add_volume_look_back", 6, 600, OWN),
    "merge-step check": lambda: rq.tools.check_merge_step(6),
    "rescaling": rescaled,
    "merged table names": lambda: rq.feature.PYFeatureCalculator().add_merged_interval_features({}, [3]),
    "expression twin": lambda: rq.feature.QEVFeatureCalculator().add_rsi_exprs({}, 6, 14, OWN),
    "expression daily step": lambda: rq.feature.QEVFeatureCalculator().add_features(
        {}, {"time": [[]]}, SELECT_ALL, False, 1, MIDNIGHT + 10 * NS, MIDNIGHT + 86400 * NS),
}
ALL_CALLS = {**SECONDS_CALLS, **NUMBER_CALLS}


@pytest.mark.parametrize("call", ALL_CALLS)
@pytest.mark.parametrize("value, error", [
    (True, TypeError), (False, TypeError), (np.True_, TypeError), ("10", TypeError), (None, TypeError),
    (10.5, ValueError), (math.nan, ValueError), (math.inf, ValueError), (np.float64(0.5), ValueError),
])
def test_an_interval_that_is_no_whole_number_gets_one_error_at_every_call(three_dates, qev_engine, call, value,
                                                                          error):
    three_dates.DUMP_TIME_INTERVAL = value
    with pytest.raises(error, match=f"^DUMP_TIME_INTERVAL must be a whole number, got {re.escape(repr(value))}$"):
        ALL_CALLS[call]()


# A zero interval too: the one range error, never a division by zero in some calls only.
@pytest.mark.parametrize("call", ALL_CALLS)
@pytest.mark.parametrize("value", [0, 0.0, -10, -10.0, np.int64(0), 86401, 86401.0, 90000, 10**10])
def test_an_interval_outside_one_second_to_a_day_gets_one_error_at_every_call(three_dates, qev_engine, call,
                                                                             value):
    three_dates.DUMP_TIME_INTERVAL = value
    with pytest.raises(ValueError,
                       match=f"^DUMP_TIME_INTERVAL must be between 1 and 86400 seconds, got {re.escape(repr(value))}$"):
        ALL_CALLS[call]()


def test_an_interval_of_a_whole_day_gives_the_day_one_row(three_dates):
    three_dates.DUMP_TIME_INTERVAL = 86400
    day = rq.data.create_empty_dataframe(RUN_DATE, "Binance", "Spot", "ABCUSDT")
    assert day["ts"].tolist() == [MIDNIGHT + 86400 * NS]


def twin_nodes(interval, merge_step):
    """The expression twin's graph of a plan with the interval and merge step given: its nodes,
    each (op, inputs, params)."""
    from qev import graph
    rq.tools.set_constants({"DUMP_TIME_INTERVAL": interval})
    calc = rq.feature.QEVFeatureCalculator()
    exprs = calc.add_volume_exprs({}, merge_step, 600, OWN)
    exprs = calc.add_rsi_exprs(exprs, merge_step, 14, OWN)
    return graph.flatten(exprs)[0]


# A numpy float32 would carry its own precision into the rescaling's nanoseconds.
@pytest.mark.parametrize("interval, merge_step", [(np.float32(10), 6), (10, np.float32(6)),
                                                  (np.float64(10), np.float16(6))])
def test_a_whole_float_interval_and_merge_step_give_the_twin_the_graph_of_the_integers(qev_engine, restore_constants,
                                                                                      interval, merge_step):
    assert twin_nodes(interval, merge_step) == twin_nodes(10, 6)


def outputs_with(constants, interval):
    constants.DUMP_TIME_INTERVAL = interval
    labels, _ = rq.label.calculate_return(dict(random_map(3)), {}, config())
    return {
        "day": rq.data.create_empty_dataframe(RUN_DATE, "Binance", "Spot", "ABCUSDT"),
        "weight": rq.weight.WeightCalculator(*WEIGHT).calculate_recency_weight(
            MIDNIGHT + np.array([10, 86400, 86410]) * NS),
        "start": rq.feature.LookBackCalculator.calculate_start_time(DATE_S, 6, 3, True),
        "label": labels["ret-60"],
    }


@pytest.mark.parametrize("interval", [10.0, np.float32(10)])
def test_a_whole_float_interval_is_read_as_its_integer_and_named_as_given(three_dates, interval):
    whole = outputs_with(three_dates, 10)
    floating = outputs_with(three_dates, interval)
    np.testing.assert_array_equal(floating["weight"], whole["weight"])
    pd.testing.assert_frame_equal(floating["label"], whole["label"])
    assert floating["start"] == whole["start"] and type(floating["start"]) is int
    # the raw names carry the interval's own text, open_10.0s
    pd.testing.assert_frame_equal(floating["day"], whole["day"].rename(columns=lambda c: c.replace("_10s", "_10.0s")))


FLOAT_INTERVAL = ("DUMP_TIME_INTERVAL must be an integer (an int or numpy integer) to read the day files, whose folders "
                  "and columns carry its digits (10s/, open_10s), got ")


# Every entry that reads the day files, before any is looked for: the files' folders and columns
# carry the integer's digits, which a float's text does not.
@pytest.mark.parametrize("entry", ["reader", "feed reader", "daily entry"])
@pytest.mark.parametrize("interval", [10.0, np.float64(20)])
def test_an_entry_reading_the_day_files_refuses_a_float_interval(tmp_path, restore_constants, entry, interval):
    from support.pipeline_params import run_params
    params = [dict(p, date=RUN_DATE) for p in run_params({"data_dir": str(tmp_path), "trade_symbols": ["ABCUSDT"]})]
    calls = {
        "reader": lambda: rq.data.read_data_to_features_map(params[0]),
        "feed reader": lambda: rq.data.read_raw_features(str(tmp_path), ["main"], False, "Binance", "LinearSwap",
                                                         "ABCUSDT", [RUN_DATE], {}),
        "daily entry": lambda: rq.parallel.prepare_daily_full_features_df_impl(*params),
    }
    restore_constants.DUMP_TIME_INTERVAL = interval
    with pytest.raises(TypeError) as refused:
        calls[entry]()
    assert str(refused.value) == FLOAT_INTERVAL + repr(interval)
    assert list(tmp_path.iterdir()) == []


# ---- ROLLING_WINDOW_NAN_LIMIT ---------------------------------------------------------------

def rolling_statistic():
    t = grid_table(rows=40)
    return rq.feature.RollingStatisticsCalculator("mean", 3, 4, True, None).calculate(t, t)


NAN_LIMIT_CALLS = {
    "rolling statistic": rolling_statistic,
    "family method": lambda: rq.feature.PYFeatureCalculator().add_rsi_features({}, 6, 14, OWN),
    # the time family reads no window: the limit is still refused before anything is computed
    "daily entry": lambda: rq.feature.PYFeatureCalculator().add_features(
        {}, {"time": [[]]}, SELECT_ALL, MIDNIGHT + 10 * NS, MIDNIGHT + 86400 * NS),
}


# A number outside [0, 1) is a wrong value; what is no number (a bool neither) a wrong type, as
# every number a user sets is read.
@pytest.mark.parametrize("call", NAN_LIMIT_CALLS)
@pytest.mark.parametrize("value, error", [
    *[(value, ValueError) for value in (-1, -0.0001, 1, 1.0, 1.5, math.nan, math.inf)],
    *[(value, TypeError) for value in ("0.1", True, np.False_, None, 1j)],
])
def test_a_nan_limit_outside_zero_to_one_is_refused_before_anything_is_computed(restore_constants, call, value,
                                                                                error):
    restore_constants.ROLLING_WINDOW_NAN_LIMIT = value
    with pytest.raises(error, match="^ROLLING_WINDOW_NAN_LIMIT must be"):
        NAN_LIMIT_CALLS[call]()


@pytest.mark.parametrize("value, least", [(0, 4), (np.float32(0.5), 2), (0.999, 1)])
def test_nan_limits_from_zero_to_below_one_are_kept(restore_constants, value, least):
    restore_constants.ROLLING_WINDOW_NAN_LIMIT = value
    t = grid_table(rows=40)
    t.iloc[2::9] = np.nan  # one merged interval of three rows in three left without a value
    got = rq.feature.RollingStatisticsCalculator("mean", 3, 4, False, None).calculate(t, t)
    # a window of four merged values holds three present ones: kept exactly when that is enough
    assert got.notna().to_numpy().any() == (least <= 3)
