"""The stand-in expression engine (standin/qev) against plain pandas/numpy formulations of
each operation on small tables, row by row where the operation is defined row by row."""
import json
import math
import pathlib
import pickle
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from oracles.windows import Windows

EM = "Binance_LinearSwap"
REF = "Okex_Spot"
SYMBOL = "BTCUSDT"
D = 10
NS = 10**9
NAN = np.nan


@pytest.fixture(scope="module")
def qev(qev_engine):
    return qev_engine


def raw_table(columns, first_interval, em=EM):
    """A simulator input table: "ts" and one column per bare raw name."""
    n = len(next(iter(columns.values())))
    ts = (np.arange(n, dtype=np.int64) + first_interval) * D * NS
    named = {f"{em}_{SYMBOL}.{raw}_{D}s": np.asarray(v, dtype=float) for raw, v in columns.items()}
    return pd.DataFrame({"ts": ts, **named})


def make_plan(qev, features, merge_steps=(), symbols=(EM,), lookback_days=0):
    return qev.make_feature_plan(features=qev.FeatureFactory.exprs(features), base_interval_secs=D,
                                 symbols=list(symbols), merge_steps=list(merge_steps), lookback_days=lookback_days)


def simulate(qev, features, tables, merge_steps=(), symbols=(EM,)):
    plan = make_plan(qev, features, merge_steps, symbols)
    return qev.run_interval_sim(feature_plan=plan, data=tables).to_df()


def lit(qev, raw, seconds=D, em=EM):
    return qev.expr.Literal(f"{em}.{raw}_{seconds}s")


def assert_close(ours, expected):
    np.testing.assert_allclose(np.asarray(ours, float), np.asarray(expected, float), rtol=1e-12, atol=1e-12)


def sample(n, seed, nan_share=0.12, ties=False):
    rng = np.random.default_rng(seed)
    v = rng.normal(size=n)
    if ties:
        v = np.round(v)
    v[rng.random(n) < nan_share] = NAN
    return v


# --------------------------------------------------------------------------- element operations

X = np.array([1.5, NAN, 0.0, -2.0, 3.0, NAN, 4.0, -0.5])
Y = np.array([0.5, 2.0, 0.0, 0.0, NAN, 1.0, 4.0, 2.0])
FIRST = 8640 * 19000 + 1


def ts_values(n=len(X)):
    return (np.arange(n, dtype=np.int64) + FIRST) * D * NS


ELEMENT_CASES = [
    ("log", lambda O, x, y, ts: O.log(x), lambda x, y, ts: np.log(x)),
    ("exp", lambda O, x, y, ts: O.exp(x), lambda x, y, ts: np.exp(x)),
    ("neg", lambda O, x, y, ts: O.neg(x), lambda x, y, ts: -x),
    ("abs", lambda O, x, y, ts: O.abs(x), lambda x, y, ts: np.abs(x)),
    ("cos", lambda O, x, y, ts: O.cos(x), lambda x, y, ts: np.cos(x)),
    ("sin", lambda O, x, y, ts: O.sin(x), lambda x, y, ts: np.sin(x)),
    ("ffill", lambda O, x, y, ts: O.ffill(x), lambda x, y, ts: pd.Series(x).ffill()),
    ("first", lambda O, x, y, ts: O.first(ts), lambda x, y, ts: np.full(len(ts), ts[0], dtype=float)),
    ("shift", lambda O, x, y, ts: O.shift(x, 2), lambda x, y, ts: pd.Series(x).shift(2)),
    ("shift0", lambda O, x, y, ts: O.shift(x, 0), lambda x, y, ts: x),
    ("ts", lambda O, x, y, ts: ts, lambda x, y, ts: ts.astype(float)),
    ("add", lambda O, x, y, ts: x + y, lambda x, y, ts: x + y),
    ("sub", lambda O, x, y, ts: x - y, lambda x, y, ts: x - y),
    ("mul", lambda O, x, y, ts: x * y, lambda x, y, ts: x * y),
    ("div", lambda O, x, y, ts: x / y, lambda x, y, ts: x / y),
    ("add_number", lambda O, x, y, ts: x + 2, lambda x, y, ts: x + 2),
    ("sub_number", lambda O, x, y, ts: x - 1, lambda x, y, ts: x - 1),
    ("mul_number", lambda O, x, y, ts: x * 3, lambda x, y, ts: x * 3),
    ("div_number", lambda O, x, y, ts: x / 2, lambda x, y, ts: x / 2),
    ("div_zero", lambda O, x, y, ts: x / 0, lambda x, y, ts: x / 0.0),
    ("number_add", lambda O, x, y, ts: 0 + x, lambda x, y, ts: x),
    ("number_sub", lambda O, x, y, ts: 1 - x, lambda x, y, ts: 1 - x),
    ("number_mul", lambda O, x, y, ts: 0.1 * x, lambda x, y, ts: 0.1 * x),
    ("number_neg", lambda O, x, y, ts: -1 * x, lambda x, y, ts: -x),
    ("number_div", lambda O, x, y, ts: 3 / x, lambda x, y, ts: 3 / x),
    ("floordiv", lambda O, x, y, ts: x // 1.5, lambda x, y, ts: np.floor_divide(x, 1.5)),
    ("mod", lambda O, x, y, ts: x % 1.5, lambda x, y, ts: np.mod(x, 1.5)),
    ("gt", lambda O, x, y, ts: x > y, lambda x, y, ts: (x > y).astype(float)),
    ("lt", lambda O, x, y, ts: x < y, lambda x, y, ts: (x < y).astype(float)),
    ("gt_number", lambda O, x, y, ts: x > 1.0, lambda x, y, ts: (x > 1.0).astype(float)),
    ("lt_number", lambda O, x, y, ts: x < 0, lambda x, y, ts: (x < 0).astype(float)),
    ("number_lt", lambda O, x, y, ts: 1.0 < x, lambda x, y, ts: (x > 1.0).astype(float)),
    ("factor", lambda O, x, y, ts: (x > y) * x, lambda x, y, ts: np.where(x > y, 1.0, 0.0) * x),
    ("day_of_week", lambda O, x, y, ts: ((ts / 1e9) / 86400 + 4) % 7, lambda x, y, ts: np.mod(ts / 1e9 / 86400 + 4, 7)),
    ("time_of_day", lambda O, x, y, ts: O.cos(((ts / 1e9) / 86400) * 2 * np.pi),
     lambda x, y, ts: np.cos(ts / 1e9 / 86400 * 2 * np.pi)),
]


@pytest.mark.parametrize("build,oracle", [c[1:] for c in ELEMENT_CASES], ids=[c[0] for c in ELEMENT_CASES])
@np.errstate(divide="ignore", invalid="ignore")
def test_element_operations_match_numpy(qev, build, oracle):
    x, y, ts = lit(qev, "open"), lit(qev, "close"), qev.expr.Literal("ts")
    out = simulate(qev, {"f|x|": build(qev.expr.Ops, x, y, ts)}, [raw_table({"open": X, "close": Y}, FIRST)])
    np.testing.assert_array_equal(out["f|x|"].to_numpy(), np.asarray(oracle(X, Y, ts_values()), dtype=float))


def test_time_expressions_at_the_epoch_and_noon(qev):
    # Rows ending at the epoch and twelve hours later.
    ts = qev.expr.Literal("ts")
    O = qev.expr.Ops
    features = {"day": ((ts / 1e9) / 86400 + 4) % 7, "tod": O.cos(((ts / 1e9) / 86400) * 2 * np.pi)}
    out = simulate(qev, features, [raw_table({"open": np.zeros(4321)}, 0)])
    assert out["day"].iloc[0] == 4.0 and out["tod"].iloc[0] == 1.0
    assert out["day"].iloc[4320] == 4.5 and out["tod"].iloc[4320] == pytest.approx(-1.0, abs=1e-15)


# --------------------------------------------------------------------------- input series

def test_filled_series_of_a_feed(qev):
    n = 8
    ts = (np.arange(n, dtype=np.int64) + FIRST) * D * NS
    mclose = [NAN, 2.0, NAN, NAN, 3.0, NAN, 4.0, NAN]
    rate = [NAN, NAN, 1e-4, NAN, 2e-4, NAN, NAN, NAN]
    index_price = [5.0, NAN, 6.0, NAN, NAN, 7.0, NAN, 8.0]
    next_funding = [ts[0] / NS - 60, ts[3] / NS, NAN, NAN, ts[7] / NS + 3600, NAN, NAN, NAN]
    table = raw_table({"mclose": mclose, "funding_rate": rate, "index_price": index_price,
                       "funding_time_sec": next_funding}, FIRST)
    L = qev.expr.Literal
    out = simulate(qev, {k: L(f"{EM}.{k}") for k in ("price", "funding_rate", "index_price", "funding_time")},
                   [table])
    np.testing.assert_array_equal(out["price"], pd.Series(mclose).ffill())
    np.testing.assert_array_equal(out["funding_rate"], pd.Series(rate).ffill())
    np.testing.assert_array_equal(out["index_price"], pd.Series(index_price).ffill())
    hours = (pd.Series(next_funding).ffill() - ts / 1e9) / 3600
    np.testing.assert_array_equal(out["funding_time"], hours.mask(hours < 0))
    # A passed funding time gives a missing value, the funding row itself 0.
    assert np.isnan(out["funding_time"].iloc[0]) and out["funding_time"].iloc[3] == 0.0


# Edge cases of merged and running values, merge step 3, the table starting one row after a
# boundary: boundary rows at positions 2 and 5.
MERGE_EXAMPLES = [
    ("bq", [1, 2, 3, 4, 5, 6, 7], [NAN, NAN, 6, 6, 6, 15, 15], [1, 3, 6, 4, 9, 15, 7]),
    ("bq", [1, 2, 3, 4, 5, NAN, 7], [NAN, NAN, 6, 6, 6, 9, 9], [1, 3, 6, 4, 9, 9, 7]),
    ("bq", [1, 2, 3, NAN, 5, 6, 7], [NAN, NAN, 6, 6, 6, 11, 11], [1, 3, 6, NAN, 5, 11, 7]),
    ("bq", [1, 2, 3, NAN, NAN, NAN, 7], [NAN, NAN, 6, 6, 6, NAN, NAN], [1, 3, 6, NAN, NAN, NAN, 7]),
    ("open", [1, 2, 3, NAN, 7, 8, 9], [NAN, NAN, 1, 1, 1, 7, 7], [1, 1, 1, NAN, 7, 7, 9]),
    ("mhigh", [1, 2, 3, 2, NAN, 1, 9], [NAN, NAN, 3, 3, 3, 2, 2], [1, 2, 3, 2, 2, 2, 9]),
    ("low", [3, 2, 1, NAN, 2, 4, 0], [NAN, NAN, 1, 1, 1, 2, 2], [3, 2, 1, NAN, 2, 2, 0]),
    ("mclose", [1, NAN, 3, 4, NAN, NAN, 7], [NAN, NAN, 3, 3, 3, 4, 4], [1, 1, 3, 4, 4, 4, 7]),
    ("ask_l15_pq", [1, 2, NAN, NAN, NAN, NAN, 7], [NAN, NAN, 2, 2, 2, NAN, NAN], [1, 2, 2, NAN, NAN, NAN, 7]),
]


@pytest.mark.parametrize("raw,values,merged,current", MERGE_EXAMPLES)
def test_merged_and_running_values_worked_examples(qev, raw, values, merged, current):
    out = simulate(qev, {"m": lit(qev, raw, 30), "c": lit(qev, "c" + raw, 30)},
                   [raw_table({raw: values}, 3 * 200 + 1)], merge_steps=[3])
    np.testing.assert_array_equal(out["m"], merged)
    np.testing.assert_array_equal(out["c"], current)


AGGREGATIONS = {"open": "first", "high": "max", "mlow": "min", "bid_p": "last", "sc": "sum", "bbo_mid_move": "sum"}


def merged_oracle(values, first_interval, merge_step, agg):
    """Row by row from the interval numbers: the completed interval's aggregate and the
    running aggregate of the open one (the completed aggregate on a boundary row)."""
    numbers = first_interval + np.arange(len(values))
    interval = (numbers - 1) // merge_step

    def aggregate(rows):
        present = [values[r] for r in rows if not np.isnan(values[r])]
        if not present:
            return NAN
        return {"first": present[0], "last": present[-1], "max": max(present), "min": min(present),
                "sum": math.fsum(present)}[agg]

    merged, current = [], []
    for p, n in enumerate(numbers):
        merged.append(aggregate([r for r in range(len(values)) if interval[r] == n // merge_step - 1]))
        so_far = [r for r in range(p + 1) if interval[r] == interval[p]]
        if n % merge_step == 0:
            current.append(merged[-1])
        elif agg == "sum" and np.isnan(values[p]):
            current.append(NAN)
        else:
            current.append(aggregate(so_far))
    return merged, current


@pytest.mark.parametrize("raw", list(AGGREGATIONS))
@pytest.mark.parametrize("merge_step,first_interval", [(1, 601), (3, 600), (3, 602), (6, 601), (6, 604)])
def test_merged_and_running_values_match_row_formulation(qev, raw, merge_step, first_interval):
    values = sample(40, seed=merge_step + first_interval, nan_share=0.3)
    s = merge_step * D
    out = simulate(qev, {"m": lit(qev, raw, s), "c": lit(qev, "c" + raw, s)},
                   [raw_table({raw: values}, first_interval)], merge_steps=[merge_step])
    merged, current = merged_oracle(values, first_interval, merge_step, AGGREGATIONS[raw])
    assert_close(out["m"], merged)
    assert_close(out["c"], current)


def test_interval_series_with_a_float_length_is_the_same_series(qev):
    values = sample(30, seed=3)
    out = simulate(qev, {"a": lit(qev, "cbq", "20.0"), "b": lit(qev, "cbq", 20)},
                   [raw_table({"bq": values}, 601)], merge_steps=[2.0])
    np.testing.assert_array_equal(out["a"], out["b"])


# --------------------------------------------------------------------------- windowed statistics

def pair_moments(win, a, b, ca, cb, interpolate):
    both, both_current = np.isnan(a) | np.isnan(b), np.isnan(ca) | np.isnan(cb)
    a, b = np.where(both, NAN, a), np.where(both, NAN, b)
    ca, cb = np.where(both_current, NAN, ca), np.where(both_current, NAN, cb)

    def mean(x, cx):
        return win.statistic(x, cx, "mean", interpolate)

    return mean(a, ca), mean(b, cb), mean(a * a, ca * ca), mean(b * b, cb * cb), mean(a * b, ca * cb)


@np.errstate(divide="ignore", invalid="ignore")
def window_oracle(op, win, a, ca, b, cb, interpolate):
    """The expected series of `op` with x = a (current ca) and, for two-series operations, the
    second series b (current cb)."""
    basic = {"merge_mean": "mean", "merge_ewm": "ewm", "merge_max": "max", "merge_min": "min"}
    if op in basic:
        return win.statistic(a, ca, basic[op], interpolate)
    if op.startswith("merge_quantile"):
        return win.statistic(a, ca, "quantile", interpolate, float(op.split("@")[1]))
    if op == "merge_std":
        mean, mean_sq = win.statistic(a, ca, "mean", interpolate), win.statistic(a * a, ca * ca, "mean", interpolate)
        return (mean_sq - mean * mean) ** 0.5
    if op in ("merge_maxtime", "merge_mintime"):
        return (win.labels - win.statistic(a, ca, op[6:], interpolate)) / 1e9
    if op in ("merge_corr", "merge_lr_slope", "merge_lr_intercept", "merge_lr_r2"):
        ma, mb, maa, mbb, mab = pair_moments(win, a, b, ca, cb, interpolate)
        slope = (mab - ma * mb) / (maa - ma * ma)
        return {"merge_corr": (mab - ma * mb) / ((maa - ma * ma) * (mbb - mb * mb)) ** 0.5,
                "merge_lr_slope": slope, "merge_lr_intercept": mb - slope * ma,
                "merge_lr_r2": (mab - ma * mb) ** 2 / ((maa - ma * ma) * (mbb - mb * mb))}[op]
    # merge_loc_max / merge_loc_min: the reference is b; the value a is read at its extreme.
    times = win.statistic(b, cb, op[10:] + "time", interpolate)
    position = {label: p for p, label in enumerate(win.labels)}
    out = []
    for p, t in enumerate(times):
        if np.isnan(t):
            out.append(NAN)
            continue
        at = position[int(t)]
        out.append(a[at] if not interpolate or p in win.boundaries else ca[at])
    return np.array(out)


def window_expression(qev, op, m, r, interpolate, a, ca, b, cb):
    O = qev.expr.Ops
    if op.startswith("merge_quantile"):
        return O.merge_quantile(a, m, r, float(op.split("@")[1]), interpolate, ca)
    if op in ("merge_maxtime", "merge_mintime"):
        return getattr(O, op)(a, m, r, interpolate, qev.expr.Literal("ts"), ca)
    if op in ("merge_corr", "merge_lr_slope", "merge_lr_intercept", "merge_lr_r2"):
        return getattr(O, op)(a, b, m, r, interpolate, ca, cb)
    if op in ("merge_loc_max", "merge_loc_min"):
        return getattr(O, op)(b, m, r, interpolate, a, cb, ca)
    return getattr(O, op)(a, m, r, interpolate, ca)


WINDOW_OPS = ["merge_mean", "merge_ewm", "merge_max", "merge_min", "merge_std", "merge_quantile@0.3",
              "merge_quantile@0", "merge_quantile@1", "merge_quantile@0.75", "merge_maxtime", "merge_mintime",
              "merge_corr", "merge_lr_slope", "merge_lr_intercept", "merge_lr_r2", "merge_loc_max",
              "merge_loc_min"]
EXTREME_OPS = ("merge_max", "merge_min", "merge_maxtime", "merge_mintime", "merge_loc_max", "merge_loc_min")
# merge step, window, first interval number of the table (boundary at, or 1 or 2 rows after, the start).
WINDOW_GRIDS = [(1, 3, 600), (3, 2, 601), (3, 4, 600), (6, 10, 602), (4, 1, 603)]


@pytest.mark.parametrize("m,r,first_interval", WINDOW_GRIDS, ids=[f"m{m}-r{r}-n{f}" for m, r, f in WINDOW_GRIDS])
@pytest.mark.parametrize("op", WINDOW_OPS)
def test_windowed_statistics_match_row_formulation(qev, op, m, r, first_interval):
    n = 90
    # Whole numbers make equal extremes common; the moment statistics get distinct values, as
    # a window of equal values leaves them a rounding residue over a rounding residue.
    ties = op in EXTREME_OPS
    a, ca = sample(n, 1, ties=ties), sample(n, 2, ties=ties)
    b, cb = sample(n, 3, ties=ties), sample(n, 4, ties=ties)
    table = raw_table({"open": a, "close": ca, "high": b, "low": cb}, first_interval)
    exprs = [lit(qev, raw) for raw in ("open", "close", "high", "low")]
    out = simulate(qev, {"f": window_expression(qev, op, m, r, True, *exprs)}, [table])
    expected = window_oracle(op, Windows.of_intervals(n, first_interval, m, r), a, ca, b, cb, True)
    assert_close(out["f"], expected)


@pytest.mark.parametrize("op", ["merge_mean", "merge_ewm", "merge_max", "merge_quantile@0.3", "merge_std",
                                "merge_mintime", "merge_corr", "merge_loc_max"])
def test_windowed_statistics_without_the_open_interval(qev, op):
    n, m, r, first_interval = 60, 3, 3, 601
    ties = op in EXTREME_OPS
    a, ca, b, cb = (sample(n, seed, ties=ties) for seed in (5, 6, 7, 8))
    table = raw_table({"open": a, "close": ca, "high": b, "low": cb}, first_interval)
    exprs = [lit(qev, raw) for raw in ("open", "close", "high", "low")]
    out = simulate(qev, {"f": window_expression(qev, op, m, r, False, *exprs)}, [table])
    assert_close(out["f"], window_oracle(op, Windows.of_intervals(n, first_interval, m, r), a, ca, b, cb, False))


def test_mean_and_ewm_without_current_series_use_the_series_itself(qev):
    a = sample(40, 9)
    x = lit(qev, "open")
    O = qev.expr.Ops
    out = simulate(qev, {"mean": O.merge_mean(x, 3, 2, True), "mean_c": O.merge_mean(x, 3, 2, True, x),
                         "ewm": O.merge_ewm(x, 3, 2, True), "ewm_c": O.merge_ewm(x, 3, 2, True, x)},
                   [raw_table({"open": a}, 601)])
    win = Windows.of_intervals(40, 601, 3, 2)
    assert_close(out["mean"], win.blended(a, a, "mean"))
    assert_close(out["ewm"], win.blended(a, a, "ewm"))
    np.testing.assert_array_equal(out["mean"], out["mean_c"])
    np.testing.assert_array_equal(out["ewm"], out["ewm_c"])


# Merge step 3, window 2, rows with interval numbers 7 to 17 (boundary rows 2, 5, 8), completed
# values 1, 4, 2 at the boundary rows and running values 4 and 2 at rows 6 and 7 only (missing
# running values elsewhere make the open-interval rows missing).
WORKED = {
    "merge_mean": [NAN] * 5 + [2.5, 3.0, 17 / 6, 3.0, NAN, NAN],
    "merge_ewm": [NAN, NAN, 1.0, NAN, NAN, 2.0, 2.0 * 8 / 9 + 4.0 / 9, 2.0, 2.0, NAN, NAN],
    "merge_quantile@0.5": [NAN] * 5 + [2.5, 3.0, 7 / 3, 3.0, NAN, NAN],
    "merge_max": [NAN] * 5 + [4.0, 4.0, 4.0, 4.0, NAN, NAN],
}


@pytest.mark.parametrize("op", list(WORKED))
def test_windowed_statistics_worked_example(qev, op):
    x = np.full(11, NAN)
    x[[2, 5, 8]] = [1.0, 4.0, 2.0]
    x[[3, 4]], x[[6, 7]], x[[9, 10]] = 1.0, 4.0, 2.0  # completed value carried over the interval
    cx = np.full(11, NAN)
    cx[[6, 7]] = [4.0, 2.0]
    exprs = [lit(qev, "open"), lit(qev, "close")] * 2
    out = simulate(qev, {"f": window_expression(qev, op, 3, 2, True, *exprs)},
                   [raw_table({"open": x, "close": cx}, 7)])
    assert_close(out["f"], WORKED[op])


def test_extreme_time_follows_a_new_running_extreme(qev):
    # Completed values 1, 4, 5; the open interval after the second reaches 3 then 5.
    x = np.array([NAN, NAN, 1, 1, 1, 4, 4, 4, 5, 5, 5], dtype=float)
    cx = np.array([NAN, NAN, 1, NAN, NAN, 4, 3, 5, 5, NAN, NAN], dtype=float)
    O, ts = qev.expr.Ops, qev.expr.Literal("ts")
    out = simulate(qev, {"max": O.merge_max(lit(qev, "open"), 3, 2, True, lit(qev, "close")),
                         "age": O.merge_maxtime(lit(qev, "open"), 3, 2, True, ts, lit(qev, "close"))},
                   [raw_table({"open": x, "close": cx}, 7)])
    np.testing.assert_array_equal(out["max"].iloc[5:8], [4.0, 4.0, 5.0])
    # Seconds since the extreme: row 6 still counts from row 5, row 7 from itself, row 8 from itself.
    np.testing.assert_array_equal(out["age"].iloc[5:9], [0.0, 10.0, 0.0, 0.0])


def test_located_extreme_takes_the_earliest_of_equal_extremes(qev):
    ref = np.array([5.0, 7.0, 7.0, 6.0])
    value = np.array([10.0, 20.0, 30.0, 40.0])
    O = qev.expr.Ops
    r, v = lit(qev, "high"), lit(qev, "open")
    out = simulate(qev, {"f": O.merge_loc_max(r, 1, 2, True, v, r, v)}, [raw_table({"high": ref, "open": value}, 600)])
    np.testing.assert_array_equal(out["f"], [NAN, 20.0, 20.0, 30.0])


# --------------------------------------------------------------------------- building expressions

BAD_EXPRESSIONS = [
    ("name_without_market", lambda E, O, x, y: E.Literal("price"), ValueError),
    ("unknown_raw_column", lambda E, O, x, y: E.Literal(f"{EM}.nosuch_60s"), ValueError),
    ("funding_source_not_interval", lambda E, O, x, y: E.Literal(f"{EM}.funding_time_sec_10s"), ValueError),
    ("interval_without_unit", lambda E, O, x, y: E.Literal(f"{EM}.open_60"), ValueError),
    ("name_not_text", lambda E, O, x, y: E.Literal(5), TypeError),
    ("floordiv_by_expression", lambda E, O, x, y: x // y, TypeError),
    ("mod_by_expression", lambda E, O, x, y: x % y, TypeError),
    ("number_floordiv", lambda E, O, x, y: 2 // x, TypeError),
    ("add_text", lambda E, O, x, y: x + "1", TypeError),
    ("mul_none", lambda E, O, x, y: x * None, TypeError),
    ("truth_value", lambda E, O, x, y: bool(x > y), TypeError),
    ("op_of_number", lambda E, O, x, y: O.log(3.0), TypeError),
    ("negative_shift", lambda E, O, x, y: O.shift(x, -1), ValueError),
    ("fractional_shift", lambda E, O, x, y: O.shift(x, 1.5), ValueError),
    ("merge_step_zero", lambda E, O, x, y: O.merge_mean(x, 0, 3, True, y), ValueError),
    ("window_zero", lambda E, O, x, y: O.merge_mean(x, 3, 0, True, y), ValueError),
    ("fractional_window", lambda E, O, x, y: O.merge_mean(x, 3, 2.5, True, y), ValueError),
    ("infinite_window", lambda E, O, x, y: O.merge_mean(x, 3, math.inf, True, y), ValueError),
    ("flag_not_bool", lambda E, O, x, y: O.merge_mean(x, 3, 2, 1, y), TypeError),
    ("current_not_expression", lambda E, O, x, y: O.merge_max(x, 3, 2, True, 1.0), TypeError),
    ("quantile_above_one", lambda E, O, x, y: O.merge_quantile(x, 3, 2, 1.5, True, y), ValueError),
    ("quantile_missing", lambda E, O, x, y: O.merge_quantile(x, 3, 2, None, True, y), ValueError),
    ("time_not_expression", lambda E, O, x, y: O.merge_maxtime(x, 3, 2, True, "ts", y), TypeError),
    ("located_value_missing", lambda E, O, x, y: O.merge_loc_max(x, 3, 2, True, None, x, y), TypeError),
]


@pytest.mark.parametrize("build,error", [c[1:] for c in BAD_EXPRESSIONS], ids=[c[0] for c in BAD_EXPRESSIONS])
def test_bad_expressions_are_refused_where_they_are_built(qev, build, error):
    with pytest.raises(error):
        build(qev.expr, qev.expr.Ops, lit(qev, "open"), lit(qev, "close"))


def test_series_names_and_parameters_in_every_form(qev):
    L = qev.expr.Literal
    for name in ["ts", f"{EM}.price", f"{EM}.funding_time", f"{EM}.cmclose_60s", f"{EM}.mc_60s",
                 f"{EM}.cbid_l5_pq_20.0s", f"{EM}.close_10s", f"{EM}.cclose_10s"]:
        assert L(name).name == name
    O = qev.expr.Ops
    x = L(f"{EM}.open_10s")
    # Integral floats and numpy integers count as whole numbers.
    O.merge_mean(x, 6.0, np.int64(3), True, x)
    O.shift(x, np.int64(2))


# --------------------------------------------------------------------------- plans

def test_feature_factory_refuses_what_is_not_a_map_of_expressions(qev):
    x = lit(qev, "open")
    with pytest.raises(TypeError):
        qev.FeatureFactory.exprs([("a", x)])
    with pytest.raises(TypeError, match="'a|b|'"):
        qev.FeatureFactory.exprs({"a|b|": 1.0})
    with pytest.raises(TypeError):
        qev.FeatureFactory.exprs({3: x})


PLAN_ERRORS = [
    (dict(features={}), TypeError),
    (dict(base_interval_secs=0), ValueError),
    (dict(symbols=[EM, EM]), ValueError),
    (dict(symbols=EM), TypeError),
    (dict(symbols=[REF]), ValueError),
    (dict(merge_steps=[6]), ValueError),
    (dict(merge_steps=[2.5]), ValueError),
    (dict(lookback_days=-1), ValueError),
    (dict(lookback_days=1.5), ValueError),
]


@pytest.mark.parametrize("change,error", PLAN_ERRORS)
def test_make_feature_plan_refuses_bad_arguments(qev, change, error):
    # The feature reads merge step 3 of EM.
    args = dict(features=qev.FeatureFactory.exprs({"f|": lit(qev, "mclose", 30)}), base_interval_secs=D,
                symbols=[EM], merge_steps=[3], lookback_days=1)
    qev.make_feature_plan(**args)
    args.update(change)
    with pytest.raises(error):
        qev.make_feature_plan(**args)


def test_make_feature_plan_takes_keywords_only(qev):
    with pytest.raises(TypeError):
        qev.make_feature_plan(qev.FeatureFactory.exprs({}), D, [EM], [], 0)


def test_sim_result_table_layout(qev):
    n = 30
    table = raw_table({"mclose": sample(n, 1), "bq": sample(n, 2)}, 601)
    O = qev.expr.Ops
    features = {"z|b|": O.log(lit(qev, "mclose", 30)), "a|a|": lit(qev, "cbq", 30), "m|m|": lit(qev, "bq")}
    out = simulate(qev, features, [table], merge_steps=[3])
    assert list(out.columns) == ["ts", "z|b|", "a|a|", "m|m|"]
    assert out.index.equals(pd.RangeIndex(n))
    assert out["ts"].dtype == np.int64
    np.testing.assert_array_equal(out["ts"], table["ts"])
    assert all(out[c].dtype == np.float64 for c in features)


def test_empty_feature_set_gives_only_the_time_column(qev):
    out = simulate(qev, {}, [raw_table({"mclose": [1.0, 2.0]}, 601)])
    assert list(out.columns) == ["ts"] and len(out) == 2


def test_two_markets_are_read_from_their_tables_in_plan_order(qev):
    n = 12
    own, ref = sample(n, 1, nan_share=0), sample(n, 2, nan_share=0)
    tables = [raw_table({"mclose": own}, 601), raw_table({"mclose": ref}, 601, em=REF)]
    features = {"d|": qev.expr.Literal(f"{EM}.price") - qev.expr.Literal(f"{REF}.price")}
    out = simulate(qev, features, tables, symbols=(EM, REF))
    np.testing.assert_array_equal(out["d|"], own - ref)
    # Tables given in another order than the plan's symbols do not match their markets.
    with pytest.raises(ValueError, match=REF):
        simulate(qev, features, tables[::-1], symbols=(EM, REF))


def test_run_refuses_bad_data(qev):
    plan = make_plan(qev, {"f|": qev.expr.Literal(f"{EM}.funding_rate")})
    good = raw_table({"funding_rate": [1.0, 2.0, 3.0]}, 601)
    run = qev.run_interval_sim
    with pytest.raises(TypeError):
        run(feature_plan=plan, data=good)
    with pytest.raises(ValueError, match="tables"):
        run(feature_plan=plan, data=[good, good])
    with pytest.raises(KeyError, match="ts"):
        run(feature_plan=plan, data=[good.drop(columns="ts")])
    with pytest.raises(ValueError, match="consecutive"):
        run(feature_plan=plan, data=[good.iloc[[0, 2]]])
    with pytest.raises(ValueError, match="consecutive"):
        run(feature_plan=plan, data=[good.assign(ts=good["ts"] + 1)])
    with pytest.raises(ValueError, match="rows"):
        run(feature_plan=plan, data=[good.iloc[:0]])
    with pytest.raises(TypeError):
        run(feature_plan={"f|": 1}, data=[good])
    with pytest.raises(ValueError, match="no tables"):
        run(feature_plan=make_plan(qev, {"t|": qev.expr.Literal("ts")}, symbols=()), data=[])
    # A market whose table lacks the raw column: the series is named.
    with pytest.raises(KeyError, match="funding_rate"):
        run(feature_plan=plan, data=[raw_table({"mclose": [1.0, 2.0, 3.0]}, 601)])
    # Columns of another market or of several symbols.
    with pytest.raises(ValueError, match="not"):
        run(feature_plan=plan, data=[raw_table({"funding_rate": [1.0, 2.0]}, 601, em=REF)])
    mixed = good.assign(**{f"{EM}_ETHUSDT.funding_rate_{D}s": 1.0})
    with pytest.raises(ValueError, match="several symbols"):
        run(feature_plan=plan, data=[mixed])


def test_plan_saves_its_node_table(qev, tmp_path):
    x = lit(qev, "mclose", 30)
    features = {"a|": qev.expr.Ops.log(x) * 2, "b|": x > 1}
    plan = make_plan(qev, features, merge_steps=[3], lookback_days=2)
    path = tmp_path / "feature_plan.json"
    assert plan.save_to_file(str(path)) is None
    saved = json.loads(path.read_text())
    name = f"{EM}.mclose_30s"
    assert saved == {
        "base_interval_secs": 10, "symbols": [EM], "merge_steps": [3], "lookback_days": 2,
        # The shared input is stored once.
        "nodes": [{"op": "literal", "inputs": [], "params": [name]},
                  {"op": "log", "inputs": [0], "params": []},
                  {"op": "const", "inputs": [], "params": [2.0]},
                  {"op": "mul", "inputs": [1, 2], "params": []},
                  {"op": "const", "inputs": [], "params": [1.0]},
                  {"op": "gt", "inputs": [0, 4], "params": []}],
        "features": {"a|": 3, "b|": 5},
    }


def test_plan_keeps_a_deep_expression(qev):
    total = lit(qev, "mclose")
    for _ in range(3000):
        total = total + 1
    plan = make_plan(qev, {"f|": total})
    copy = pickle.loads(pickle.dumps(plan))
    out = qev.run_interval_sim(feature_plan=copy, data=[raw_table({"mclose": [1.0, NAN]}, 601)]).to_df()
    np.testing.assert_array_equal(out["f|"], [3001.0, NAN])


CHILD = """
import pickle, sys
sys.path.insert(0, sys.argv[1])
with open(sys.argv[2], "rb") as f:
    plan, data = pickle.load(f)
from qev.feature import run_interval_sim
with open(sys.argv[3], "wb") as f:
    pickle.dump(run_interval_sim(feature_plan=plan, data=data).to_df(), f)
"""


def test_plan_pickles_by_value_into_another_process(qev, tmp_path):
    n = 40
    tables = [raw_table({"mclose": sample(n, 1), "bq": sample(n, 2)}, 601)]
    O = qev.expr.Ops
    x, cx = lit(qev, "mclose", 30), lit(qev, "cmclose", 30)
    features = {"q|": O.merge_quantile(x, 3, 4, 0.25, True, cx), "c|": O.merge_corr(x, lit(qev, "bq", 30), 3, 4, True,
                                                                                     cx, lit(qev, "cbq", 30))}
    plan = make_plan(qev, features, merge_steps=[3])
    expected = qev.run_interval_sim(feature_plan=plan, data=tables).to_df()
    (tmp_path / "plan.pkl").write_bytes(pickle.dumps((plan, tables)))
    standin = str(pathlib.Path(qev.__file__).resolve().parents[1])
    subprocess.run([sys.executable, "-c", CHILD, standin, str(tmp_path / "plan.pkl"), str(tmp_path / "out.pkl")],
                   check=True, timeout=120)
    pd.testing.assert_frame_equal(pickle.loads((tmp_path / "out.pkl").read_bytes()), expected)


def test_plan_building_and_running_leave_inputs_unchanged(qev):
    table = raw_table({"mclose": sample(20, 1), "bq": sample(20, 2)}, 601)
    before = table.copy()
    exprs_map = {"f|": qev.expr.Ops.merge_mean(lit(qev, "bq", 30), 3, 2, True, lit(qev, "cbq", 30))}
    plan = make_plan(qev, exprs_map, merge_steps=[3])
    qev.run_interval_sim(feature_plan=plan, data=[table])
    pd.testing.assert_frame_equal(table, before)
    assert list(exprs_map) == ["f|"]


@pytest.mark.parametrize("cells", [1, 7, 50])
def test_long_windows_laid_out_in_chunks_give_the_same_values(qev, monkeypatch, cells):
    rolling = sys.modules["qev.rolling"]
    n, m, r = 80, 2, 6
    a, ca = sample(n, 11, ties=True), sample(n, 12, ties=True)
    x, cx, ts = lit(qev, "open"), lit(qev, "close"), qev.expr.Literal("ts")
    O = qev.expr.Ops
    features = {"q": O.merge_quantile(x, m, r, 0.4, True, cx), "t": O.merge_mintime(x, m, r, True, ts, cx),
                "t1": O.merge_maxtime(x, 1, r, True, ts, cx)}
    tables = [raw_table({"open": a, "close": ca}, 601)]
    whole = simulate(qev, features, tables)
    monkeypatch.setattr(rolling, "CHUNK_CELLS", cells)
    pd.testing.assert_frame_equal(simulate(qev, features, tables), whole)


def test_raw_rows_of_another_length(qev):
    # Five-second rows: merge step 3 makes 15-second intervals; interval numbers count 5 s.
    seconds = 5
    ts = (np.arange(7, dtype=np.int64) + 3 * 400 + 1) * seconds * NS
    table = pd.DataFrame({"ts": ts, f"{EM}_{SYMBOL}.bq_{seconds}s": np.arange(1.0, 8.0)})
    x, cx = qev.expr.Literal(f"{EM}.bq_15s"), qev.expr.Literal(f"{EM}.cbq_15s")
    features = {"m": x, "c": cx, "mean": qev.expr.Ops.merge_mean(x, 3, 1, True, cx)}
    plan = qev.make_feature_plan(features=qev.FeatureFactory.exprs(features), base_interval_secs=seconds,
                                 symbols=[EM], merge_steps=[3], lookback_days=0)
    out = qev.run_interval_sim(feature_plan=plan, data=[table]).to_df()
    np.testing.assert_array_equal(out["m"], [NAN, NAN, 6, 6, 6, 15, 15])
    np.testing.assert_array_equal(out["c"], [1, 3, 6, 4, 9, 15, 7])
    # Window of one interval: the completed sum gives way to the running one by elapsed thirds.
    assert_close(out["mean"], [NAN, NAN, 6, 6 + (4 - 6) / 3, 6 + (9 - 6) * 2 / 3, 15, 15 + (7 - 15) / 3])
    # Columns of 10-second rows do not belong to a 5-second plan.
    ten = table.rename(columns={f"{EM}_{SYMBOL}.bq_{seconds}s": f"{EM}_{SYMBOL}.bq_10s"})
    with pytest.raises(ValueError, match="_5s"):
        qev.run_interval_sim(feature_plan=plan, data=[ten])
    # Nor rows of 10 seconds.
    with pytest.raises(ValueError, match="5-second"):
        qev.run_interval_sim(feature_plan=plan, data=[raw_table({"bq": np.arange(1.0, 8.0)}, 1201)])


# --------------------------------------------------------------------------- book levels

@pytest.mark.parametrize("level", ["5", "10", "5.0"])
def test_book_columns_of_any_level_text(qev, level):
    # named without complaint; a run whose data lacks the column names the series
    name = f"{EM}.cbid_l{level}_pq_60s"
    assert qev.expr.Literal(name).name == name
    plan = make_plan(qev, {"f|": qev.expr.Literal(name)}, merge_steps=[6])
    with pytest.raises(KeyError, match=f"bid_l{level}_pq"):
        qev.run_interval_sim(feature_plan=plan, data=[raw_table({"bid_l25_pq": np.arange(12.0)}, 601)])


# --------------------------------------------------------------------------- pair statistics far from the origin

@pytest.mark.parametrize("op", ["merge_corr", "merge_lr_slope", "merge_lr_r2"])
def test_pair_statistics_keep_their_precision_after_a_jump(qev, op):
    # Both series jump by far more than their spread halfway through: a window after the jump
    # holds a spread near 1 about a level near 2**20. Noise on a 2**-10 grid keeps the jumped
    # values and their differences exact, so the row formulation on the values less the jump
    # is the precise answer for those windows (and on the raw values for the others).
    n, m, r, first_interval, jump_row, offset = 60, 3, 4, 601, 30, 2.0**20
    a, ca, b, cb = (np.round(sample(n, seed, nan_share=0.05) * 1024) / 1024 for seed in (11, 12, 13, 14))
    after = np.arange(n) >= jump_row
    a, ca, b, cb = (x + offset * after for x in (a, ca, b, cb))
    table = raw_table({"open": a, "close": ca, "high": b, "low": cb}, first_interval)
    exprs = [lit(qev, raw) for raw in ("open", "close", "high", "low")]
    out = simulate(qev, {"f": window_expression(qev, op, m, r, True, *exprs)}, [table])
    win = Windows.of_intervals(n, first_interval, m, r)
    raw = window_oracle(op, win, a, ca, b, cb, True)
    less = window_oracle(op, win, *(x - offset * after for x in (a, ca, b, cb)), True)
    # rows whose window lies wholly after the jump
    settled = np.array([k is not None and win.window(k)[0] >= jump_row for k in map(win.last_boundary, range(n))])
    assert np.isfinite(less[settled]).mean() > 0.5
    assert_close(out["f"], np.where(settled, less, raw))
