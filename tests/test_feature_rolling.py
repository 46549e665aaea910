"""Merged intervals and rolling statistics against their pandas formulation."""
import itertools
import re

import numpy as np
import pandas as pd
import pytest

import ravelquist._ext as rq
from oracles import features as oracle

F = rq.feature
NS = 10**9
STEP = 10 * NS


def table(values, first_interval, columns=None):
    values = np.asarray(values, dtype=float)
    if values.ndim == 1:
        values = values[:, None]
    index = pd.Index((np.arange(len(values), dtype=np.int64) + first_interval) * STEP, name="ts")
    return pd.DataFrame(values, index=index, columns=columns or [f"s{i}" for i in range(values.shape[1])])


def patterned(rows, first_interval, seed):
    """Columns: plain, leading NaN, a NaN run longer than any window, all NaN, ties with gaps, infinities."""
    rng = np.random.default_rng(seed)
    v = rng.normal(size=(rows, 6))
    v[:17, 1] = np.nan
    v[25:70, 2] = np.nan
    v[:, 3] = np.nan
    v[:, 4] = rng.integers(0, 3, rows)
    v[rng.random(rows) < 0.2, 4] = np.nan
    v[[5, 40], 5] = np.inf
    v[[20], 5] = -np.inf
    return table(v, first_interval)


def assert_same(ours, expected, exact):
    assert list(ours.columns) == list(expected.columns)
    assert ours.index.equals(expected.index)
    assert all(ours.dtypes == np.float64)
    a, b = ours.to_numpy(), expected.to_numpy(dtype=float)
    if exact:
        np.testing.assert_array_equal(a, b)
    else:
        np.testing.assert_allclose(a, b, rtol=1e-12, atol=0)


# --------------------------------------------------------------------------- merged intervals

MERGE_CASES = list(itertools.product(["first", "max", "min", "last", "sum"], [1, 3, 6], [601, 600, 602]))


@pytest.mark.parametrize("agg,merge_step,first_interval", MERGE_CASES)
def test_merged_tables_match_grouped_formulation(agg, merge_step, first_interval):
    cdf = patterned(90, first_interval, seed=merge_step)
    before = cdf.copy()
    new_df, new_cdf = F.MergedIntervalFeatureCalculator(agg, merge_step).calculate(cdf)
    exp_df, exp_cdf = oracle.merged(cdf, agg, merge_step)
    assert_same(new_df, exp_df, exact=True)
    assert_same(new_cdf, exp_cdf, exact=True)
    pd.testing.assert_frame_equal(cdf, before)


def test_merged_sum_worked_example():
    x = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0]
    cdf = table(x, 3 * 200 + 1)
    nc, cur = F.MergedIntervalFeatureCalculator("sum", 3).calculate(cdf)
    np.testing.assert_array_equal(nc["s0"], [np.nan, np.nan, 6, 6, 6, 15, 15])
    np.testing.assert_array_equal(cur["s0"], [1, 3, 6, 4, 9, 15, 7])


@pytest.mark.parametrize("agg,values,current,non_current", [
    ("sum", [1, 2, 3, 4, 5, np.nan, 7], [1, 3, 6, 4, 9, 9, 7], [np.nan, np.nan, 6, 6, 6, 9, 9]),
    ("sum", [1, 2, 3, np.nan, 5, 6, 7], [1, 3, 6, np.nan, 5, 11, 7], [np.nan, np.nan, 6, 6, 6, 11, 11]),
    ("sum", [1, 2, 3, np.nan, np.nan, np.nan, 7], [1, 3, 6, np.nan, np.nan, np.nan, 7],
     [np.nan, np.nan, 6, 6, 6, np.nan, np.nan]),
    ("first", [1, 2, 3, np.nan, 7, 8, 9], [1, 1, 1, np.nan, 7, 7, 9], [np.nan, np.nan, 1, 1, 1, 7, 7]),
    ("max", [1, 2, 3, 2, np.nan, 1, 9], [1, 2, 3, 2, 2, 2, 9], [np.nan, np.nan, 3, 3, 3, 2, 2]),
])
def test_merged_edge_cases(agg, values, current, non_current):
    nc, cur = F.MergedIntervalFeatureCalculator(agg, 3).calculate(table(values, 601))
    np.testing.assert_array_equal(cur["s0"], current)
    np.testing.assert_array_equal(nc["s0"], non_current)


def test_merged_table_starting_at_or_inside_an_interval():
    nc, _ = F.MergedIntervalFeatureCalculator("sum", 3).calculate(table([1.0, 2, 3, 4], 600))
    np.testing.assert_array_equal(nc["s0"], [1, 1, 1, 9])
    nc, _ = F.MergedIntervalFeatureCalculator("sum", 3).calculate(table([1.0, 2, 3, 4], 602))
    np.testing.assert_array_equal(nc["s0"], [np.nan, 3, 3, 3])


def test_merged_step_one_returns_the_input():
    cdf = patterned(90, 601, seed=1)
    for agg in ("first", "sum"):
        nc, cur = F.MergedIntervalFeatureCalculator(agg, 1).calculate(cdf)
        np.testing.assert_array_equal(nc.to_numpy(), cdf.to_numpy())
        np.testing.assert_array_equal(cur.to_numpy(), cdf.to_numpy())


def test_merged_calculate_goes_through_the_object():
    class Doubled(F.MergedIntervalFeatureCalculator):
        def calculate_non_current_features(self, cdf):
            return super().calculate_non_current_features(cdf) * 2

    nc, cur = Doubled("sum", 3).calculate(table([1.0, 2, 3, 4], 601))
    np.testing.assert_array_equal(nc["s0"], [np.nan, np.nan, 12, 12])
    np.testing.assert_array_equal(cur["s0"], [1, 3, 12, 4])


def test_merged_reads_dump_interval_at_call_time():
    c = rq.tools.Constants
    saved = c.DUMP_TIME_INTERVAL
    try:
        c.DUMP_TIME_INTERVAL = 5
        idx = pd.Index((np.arange(4, dtype=np.int64) + 1201) * 5 * NS)
        nc, _ = F.MergedIntervalFeatureCalculator("sum", 3).calculate(pd.DataFrame({"a": [1.0, 2, 3, 4]}, index=idx))
        np.testing.assert_array_equal(nc["a"], [np.nan, np.nan, 6, 6])
    finally:
        c.DUMP_TIME_INTERVAL = saved


@pytest.mark.parametrize("index,message", [
    ([STEP * 600, STEP * 601, STEP * 603], "consecutive"),
    ([STEP * 600 + 5, STEP * 601 + 5, STEP * 602 + 5], "grid"),
])
def test_rows_off_the_grid_are_rejected(index, message):
    df = pd.DataFrame({"a": [1.0, 2.0, 3.0]}, index=pd.Index(index))
    with pytest.raises(ValueError, match=message):
        F.MergedIntervalFeatureCalculator("sum", 3).calculate(df)
    with pytest.raises(ValueError, match=message):
        F.RollingStatisticsCalculator("mean", 3, 2, True).calculate(df)


@pytest.mark.parametrize("merge_step", [0, -2])
def test_merge_step_below_one_is_rejected(merge_step):
    df = table([1.0, 2.0, 3.0], 601)
    with pytest.raises(ValueError, match="merge_step"):
        F.MergedIntervalFeatureCalculator("sum", merge_step).calculate(df)
    with pytest.raises(ValueError, match="merge_step"):
        F.RollingStatisticsCalculator("mean", merge_step, 2, True).calculate(df)


@pytest.mark.parametrize("merge_step, error, message", [
    (6.5, ValueError, "merge_step must be a whole number, got 6.5"),
    (float("inf"), ValueError, "merge_step must be a whole number, got inf"),
    ("6", TypeError, "merge_step must be a whole number, got '6'"),
    (2**63, ValueError, "merge_step must be a whole number within int64, got 9223372036854775808"),
])
def test_merge_step_that_is_not_a_whole_number_is_rejected(merge_step, error, message):
    df = table([1.0, 2.0, 3.0], 601)
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        F.RollingStatisticsCalculator("mean", merge_step, 2, True).calculate(df)


@pytest.mark.parametrize("merge_step", [3.0, np.int64(3), np.float32(3)])
def test_whole_merge_steps_of_other_types_count_as_integers(merge_step):
    df = table(np.arange(12.0), 601)
    want = F.RollingStatisticsCalculator("mean", 3, 2, True).calculate(df)
    pd.testing.assert_frame_equal(F.RollingStatisticsCalculator("mean", merge_step, 2, True).calculate(df), want)


def test_merged_empty_table():
    empty = table(np.empty((0, 2)), 601)
    calc = F.MergedIntervalFeatureCalculator("sum", 3)
    assert calc.calculate_non_current_features(empty).shape == (0, 2)
    with pytest.raises(IndexError):
        calc.calculate(empty)


def test_datetime_index_is_accepted():
    df = table(np.arange(9.0), 601)
    dt = df.set_axis(pd.to_datetime(df.index), axis=0)
    nc, _ = F.MergedIntervalFeatureCalculator("last", 3).calculate(dt)
    assert nc.index.equals(dt.index)
    np.testing.assert_array_equal(nc["s0"], [np.nan, np.nan, 2, 2, 2, 5, 5, 5, 8])


# --------------------------------------------------------------------------- rolling statistics

BASIC = ["ewm", "mean", "max", "min", "quantile", "maxtime", "mintime"]
EXACT = {"max", "min", "quantile", "maxtime", "mintime"}
ROLL_CASES = list(itertools.product(BASIC, [1, 3, 6], [1, 2, 5], [False, True], [601, 600, 602]))


def stat_pair(merge_step, first_interval, seed):
    df = patterned(84, first_interval, seed)
    rng = np.random.default_rng(seed + 100)
    cdf = df + rng.normal(scale=0.3, size=df.shape)
    cdf.iloc[rng.random(len(cdf)) < 0.15, 0] = np.nan
    return df, cdf


@pytest.mark.parametrize("stat,merge_step,window,interpolate,first_interval", ROLL_CASES)
def test_basic_statistic_matches_pandas(stat, merge_step, window, interpolate, first_interval):
    df, cdf = stat_pair(merge_step, first_interval, seed=window)
    q = 0.3 if stat == "quantile" else None
    ours = F.RollingStatisticsCalculator(stat, merge_step, window, interpolate, q=q).calculate(df, cdf)
    expected = oracle.basic(df, cdf, stat, merge_step, window, interpolate, q=q)
    assert_same(ours, expected, exact=stat in EXACT)


@pytest.mark.parametrize("q", [0.0, 0.5, 1.0, 0.95])
def test_quantile_levels(q):
    df, cdf = stat_pair(4, 601, seed=7)
    ours = F.RollingStatisticsCalculator("quantile", 4, 6, True, q=q).calculate(df, cdf)
    assert_same(ours, oracle.basic(df, cdf, "quantile", 4, 6, True, q=q), exact=True)


@pytest.mark.parametrize("merge_step,window,q", [(6, 70, 0.9), (7, 150, 0.37), (5, 40, 0.5)])
def test_long_window_quantile_is_exact(merge_step, window, q):
    # long windows take the sums of the weights across many binades
    rng = np.random.default_rng(window)
    df = table(rng.normal(size=(merge_step * (window + 30), 2)), 601)
    df.iloc[::17, 1] = np.nan
    df.iloc[::5, 0] = np.round(df.iloc[::5, 0], 1)
    cdf = df + rng.normal(scale=0.5, size=df.shape)
    ours = F.RollingStatisticsCalculator("quantile", merge_step, window, True, q=q).calculate(df, cdf)
    assert_same(ours, oracle.basic(df, cdf, "quantile", merge_step, window, True, q=q), exact=True)


@pytest.mark.parametrize("merge_step,window,q,first_interval", [
    (6, 40, 0.9, 601), (3, 5, 0.5, 602), (30, 12, 0.1, 600), (7, 150, 0.37, 601), (4, 2, 1.0, 601),
    (6, 22, 0.75, 601), (6, 23, 0.75, 602), (6, 64, 0.2, 601), (6, 65, 0.2, 600), (30, 8, 0.6, 601),
])
def test_interpolated_quantile_equals_the_engine_kernel(merge_step, window, q, first_interval):
    rng = np.random.default_rng(merge_step * window)
    df = table(np.round(rng.normal(size=(merge_step * (window + 20), 3)), 2), first_interval)
    df.iloc[::11, 1] = np.nan
    df.iloc[:, 2] = np.nan
    cdf = df + np.round(rng.normal(scale=0.5, size=df.shape), 2)
    cdf.iloc[::7, 0] = np.nan
    start = oracle.first_boundary(df.index, merge_step)
    expected = rq.engine.calculate_rolling_weighted_quantile(df.to_numpy(), cdf.to_numpy(), merge_step, window, q,
                                                             oracle.min_periods(window), start)
    expected[start::merge_step] = oracle.plain(df, "quantile", merge_step, window, q=q).to_numpy()[start::merge_step]
    ours = F.RollingStatisticsCalculator("quantile", merge_step, window, True, q=q).calculate(df, cdf)
    np.testing.assert_array_equal(ours.to_numpy(), expected)


@pytest.mark.parametrize("stat", BASIC)
def test_long_windows_and_nan_limit_from_constants(stat):
    df, cdf = stat_pair(3, 601, seed=3)
    c = rq.tools.Constants
    saved = c.ROLLING_WINDOW_NAN_LIMIT
    try:
        c.ROLLING_WINDOW_NAN_LIMIT = 0.5
        q = 0.7 if stat == "quantile" else None
        ours = F.RollingStatisticsCalculator(stat, 3, 12, True, q).calculate(df, cdf)
        assert_same(ours, oracle.basic(df, cdf, stat, 3, 12, True, q=q, limit=0.5), exact=stat in EXACT)
    finally:
        c.ROLLING_WINDOW_NAN_LIMIT = saved


def test_mean_of_a_long_noisy_series():
    rng = np.random.default_rng(5)
    df = table(rng.normal(1e4, 50, size=(3000, 2)), 601)
    cdf = df + rng.normal(size=df.shape)
    ours = F.RollingStatisticsCalculator("mean", 6, 40, True).calculate(df, cdf)
    assert_same(ours, oracle.basic(df, cdf, "mean", 6, 40, True), exact=False)


def worked_tables():
    df = table([np.nan] * 11, 7)
    df.iloc[[2, 5, 8], 0] = [1.0, 4.0, 2.0]
    return df


def test_plain_worked_example():
    df = worked_tables()
    labels = df.index.to_numpy().astype(float)
    calc = lambda stat: F.RollingStatisticsCalculator(stat, 3, 2, False).calculate(df)["s0"].to_numpy()
    nan5 = [np.nan] * 5
    np.testing.assert_array_equal(calc("mean"), nan5 + [2.5] * 3 + [3.0] * 3)
    np.testing.assert_array_equal(calc("max"), nan5 + [4.0] * 6)
    np.testing.assert_array_equal(calc("maxtime"), nan5 + [labels[5]] * 6)
    np.testing.assert_array_equal(calc("mintime"), nan5 + [labels[2]] * 3 + [labels[8]] * 3)
    np.testing.assert_array_equal(calc("ewm"), [np.nan] * 2 + [1.0] * 3 + [2.0] * 6)


def test_interpolated_worked_example():
    df = worked_tables()
    cdf = table([np.nan] * 11, 7)
    cdf.iloc[[6, 7], 0] = [4.0, 2.0]
    calc = lambda stat, **kw: F.RollingStatisticsCalculator(stat, 3, 2, True, **kw).calculate(df, cdf)["s0"]
    mean = calc("mean")
    np.testing.assert_allclose(mean.iloc[5:9], [2.5, 3.0, 2.8333333333333335, 3.0], rtol=1e-15)
    assert mean.iloc[3:5].isna().all()
    ewm = calc("ewm")
    np.testing.assert_allclose(ewm.iloc[6:8], [2.2222222222222223, 2.0], rtol=1e-15)
    quantile = calc("quantile", q=0.5)
    np.testing.assert_allclose(quantile.iloc[6:8], [3.0, 2.3333333333333335], rtol=1e-15)
    assert quantile.iloc[3:5].isna().all()


def test_interpolated_max_and_maxtime_example():
    df = table([np.nan] * 11, 7)
    df.iloc[[2, 5, 8], 0] = [1.0, 4.0, 5.0]
    cdf = table([np.nan] * 11, 7)
    cdf.iloc[[6, 7], 0] = [3.0, 5.0]
    labels = df.index.to_numpy().astype(float)
    mx = F.RollingStatisticsCalculator("max", 3, 2, True).calculate(df, cdf)["s0"]
    np.testing.assert_array_equal(mx.iloc[5:8], [4.0, 4.0, 5.0])
    mt = F.RollingStatisticsCalculator("maxtime", 3, 2, True).calculate(df, cdf)["s0"]
    np.testing.assert_array_equal(mt.iloc[5:9], [labels[5], labels[5], labels[7], labels[8]])


def test_maxtime_ties_go_to_the_earliest_interval():
    df = table([5.0, 7.0, 7.0], 600)
    t = F.RollingStatisticsCalculator("maxtime", 1, 2, False).calculate(df)["s0"].to_numpy()
    np.testing.assert_array_equal(t, [np.nan, df.index[1], df.index[1]])


@pytest.mark.parametrize("stat", BASIC)
def test_step_methods_compose_to_calculate(stat):
    df, cdf = stat_pair(3, 601, seed=11)
    calc = F.RollingStatisticsCalculator(stat, 3, 4, True, 0.4)
    plain = calc.calculate_without_interpolate(df)
    assert_same(plain, oracle.plain(df, stat, 3, 4, q=0.4), exact=stat in EXACT)
    blended = calc.calculate_with_interpolate(df, cdf, plain)
    assert_same(blended, calc.calculate(df, cdf), exact=True)
    assert_same(calc.calculate_basic_statistics(df, cdf), blended, exact=True)


def test_calculate_defaults_cdf_to_df_and_ignores_ref_for_basic_types():
    df, cdf = stat_pair(3, 601, seed=2)
    calc = F.RollingStatisticsCalculator("mean", 3, 4, True)
    assert_same(calc.calculate(df), calc.calculate(df, df), exact=True)
    assert_same(calc.calculate(df, cdf, ref_df=cdf * 7), calc.calculate(df, cdf), exact=True)


@pytest.mark.parametrize("values,window,mp,sign,expected", [
    ([], 3, 2, 1, []),
    ([np.nan, np.nan], 2, 1, 1, [-1, -1]),
    ([1.0, 3.0, 3.0, 2.0], 2, 2, 1, [-1, 1, 1, 2]),
    ([1.0, np.nan, 0.5, 2.0], 3, 2, -1, [-1, -1, 2, 2]),
])
def test_find_rolling_extreme_position(values, window, mp, sign, expected):
    out = F.RollingStatisticsCalculator.find_rolling_extreme_position(np.array(values, dtype=float), window, mp, sign)
    assert out.dtype == np.int64
    np.testing.assert_array_equal(out, expected)


def test_get_sign():
    assert F.RollingStatisticsCalculator.get_sign("maxtime") == 1
    assert F.RollingStatisticsCalculator.get_sign("mintime") == -1
    assert F.RollingStatisticsCalculator.get_sign("mean") == -1


# --------------------------------------------------------------------------- derived statistics

DERIVED_CASES = list(itertools.product(["std", "lr", "corr", "maxref", "minref"], [1, 3], [2, 5], [False, True],
                                       [601, 602]))


@pytest.mark.parametrize("stat,merge_step,window,interpolate,first_interval", DERIVED_CASES)
def test_derived_statistic_matches_pandas(stat, merge_step, window, interpolate, first_interval):
    df, cdf = stat_pair(merge_step, first_interval, seed=window)
    ref_df, ref_cdf = stat_pair(merge_step, first_interval, seed=window + 50)
    df, cdf = df.iloc[:, [0, 1, 2, 4]], cdf.iloc[:, [0, 1, 2, 4]]
    ref_df, ref_cdf = ref_df.iloc[:, [0, 1, 2, 4]], ref_cdf.iloc[:, [0, 1, 2, 4]]
    calc = F.RollingStatisticsCalculator(stat, merge_step, window, interpolate)
    ours = calc.calculate(df, cdf, ref_df, ref_cdf)
    expected = oracle.derived(df, cdf, ref_df, ref_cdf, stat, merge_step, window, interpolate)
    if stat == "lr":
        assert isinstance(ours, tuple) and len(ours) == 3
        for a, b in zip(ours, expected):
            assert_same(a, b, exact=False)
    else:
        assert_same(ours, expected, exact=stat in ("maxref", "minref"))


def market_pair(merge_step, rows, seed):
    """Merged tables of prices near 30000 on a 0.1 tick with small moves (runs of equal
    values) and of volumes from 1e3 to 1e6 with idle rows and a gap: the window moments of
    the price agree in their first 8 to 9 digits, so their differences keep only the
    last few and any change in the order of the arithmetic shows far above 1e-12."""
    rng = np.random.default_rng(seed)
    price = np.round(30000 + np.cumsum(rng.normal(scale=1.5, size=(rows, 3)), axis=0), 1)
    volume = np.round(np.exp(rng.uniform(np.log(1e3), np.log(1e6), size=(rows, 3))), 3)
    volume[rng.random((rows, 3)) < 0.1] = 0.0
    price[40:70, 2] = np.nan
    volume[40:70, 2] = np.nan
    merged = lambda v, agg: F.MergedIntervalFeatureCalculator(agg, merge_step).calculate(table(v, 601))
    return merged(price, "last"), merged(volume, "sum")


MARKET_CASES = list(itertools.product(["std", "lr", "corr"], [(1, 30), (6, 12), (6, 60), (30, 24)], [False, True]))


@pytest.mark.parametrize("stat,steps,interpolate", MARKET_CASES)
def test_derived_statistic_on_market_levels_matches_pandas(stat, steps, interpolate):
    merge_step, window = steps
    (df, cdf), (ref_df, ref_cdf) = market_pair(merge_step, merge_step * (window + 40), seed=window)
    ours = F.RollingStatisticsCalculator(stat, merge_step, window, interpolate).calculate(df, cdf, ref_df, ref_cdf)
    expected = oracle.derived(df, cdf, ref_df, ref_cdf, stat, merge_step, window, interpolate)
    for a, b in zip(ours if stat == "lr" else [ours], expected if stat == "lr" else [expected]):
        assert_same(a, b, exact=False)


def test_std_of_a_constant_series_is_never_negative():
    df = table(np.full((60, 2), 0.1), 601)
    std = F.RollingStatisticsCalculator("std", 3, 5, True).calculate(df).to_numpy()
    assert not (std < 0).any()


def test_derived_without_reference():
    df = table(np.arange(12.0), 601)
    with pytest.raises(ValueError, match="needs ref_df"):
        F.RollingStatisticsCalculator("corr", 3, 2, True).calculate(df)


@pytest.mark.parametrize("name", ["Mean", "mean ", "median", ""])
def test_unknown_types(name):
    df = table(np.arange(12.0), 601)
    with pytest.raises(ValueError) as err:
        F.RollingStatisticsCalculator(name, 3, 2, True).calculate(df)
    assert str(err.value) == ("only support ewm, mean, max, min, quantile, maxtime, mintime, std, lr, corr, "
                              "maxref and minref")


@pytest.mark.parametrize("stat,window,q,message", [
    ("maxtime", 0, None, "rolling_step"),
    ("maxref", 0, None, "rolling_step"),
    ("quantile", 0, 0.5, "rolling_step"),
    ("quantile", 3, None, "level q"),
    ("quantile", 3, 1.5, "level q"),
    ("mean", -1, None, "rolling_step"),
])
def test_arguments_that_cannot_run_are_rejected(stat, window, q, message):
    df = table(np.arange(12.0), 601)
    with pytest.raises(ValueError, match=message):
        F.RollingStatisticsCalculator(stat, 3, window, True, q).calculate(df, df, df, df)


def test_window_zero_mean_is_all_missing():
    df = table(np.arange(12.0), 601)
    assert F.RollingStatisticsCalculator("mean", 3, 0, True).calculate(df).isna().all().all()
    with pytest.raises(ValueError, match="rolling_step"):
        F.RollingStatisticsCalculator.find_rolling_extreme_position(np.arange(3.0), 0, 0, 1)


def test_mismatched_tables_are_rejected():
    df = table(np.arange(12.0), 601)
    with pytest.raises(ValueError, match="cdf"):
        F.RollingStatisticsCalculator("mean", 3, 2, True).calculate(df, df.iloc[:6])
    with pytest.raises(ValueError, match="ref_df"):
        F.RollingStatisticsCalculator("corr", 3, 2, True).calculate(df, df, df.rename(columns={"s0": "x"}))


# --------------------------------------------------------------------------- sizes past the table

HUGE = [2**30, 2**31 - 1, 2**62, 2**63 - 1]
ALL_TYPES = ["ewm", "mean", "max", "min", "quantile", "maxtime", "mintime", "std", "lr", "corr", "maxref", "minref"]


@pytest.mark.parametrize("stat", ALL_TYPES)
@pytest.mark.parametrize("window", HUGE)
@pytest.mark.parametrize("merge_step", [1, 3] + HUGE)
def test_windows_past_the_table_are_missing_not_huge(stat, window, merge_step):
    # windows far longer than the table never fill: no value, no allocation of the window's size
    df = table([[1.0, 2.0], [3.0, np.nan], [2.0, 5.0]], 601)
    q = 0.5 if stat == "quantile" else None
    out = F.RollingStatisticsCalculator(stat, merge_step, window, True, q).calculate(df, df, df, df)
    for t in out if isinstance(out, tuple) else (out,):
        assert t.shape == df.shape
        if stat != "ewm":
            assert t.isna().all().all()


@pytest.mark.parametrize("merge_step", HUGE)
def test_ewm_with_a_merge_step_past_the_table_is_the_blended_formulation(merge_step):
    df = table([[1.0, 2.0], [3.0, np.nan], [2.0, 5.0]], 601)
    out = F.RollingStatisticsCalculator("ewm", merge_step, 3, True).calculate(df, df * 2)
    assert out.isna().all().all()  # no interval closes inside three rows


@pytest.mark.parametrize("merge_step", HUGE)
def test_merged_tables_with_a_merge_step_past_the_table(merge_step):
    df = table([[1.0, 2.0], [3.0, np.nan], [2.0, 5.0]], 601)
    done, running = F.MergedIntervalFeatureCalculator("sum", merge_step).calculate(df)
    assert done.isna().all().all()
    pd.testing.assert_frame_equal(running, df.cumsum())


@pytest.mark.parametrize("window", HUGE)
def test_extreme_position_window_past_the_values(window):
    values = np.array([1.0, 3.0, np.nan, 2.0, 3.0])
    got = F.RollingStatisticsCalculator.find_rolling_extreme_position(values, window, 1, 1)
    np.testing.assert_array_equal(got, F.RollingStatisticsCalculator.find_rolling_extreme_position(values, 5, 1, 1))
    np.testing.assert_array_equal(got, [0, 1, 1, 1, 1])


@pytest.mark.parametrize("labels,message", [
    ([-(2**63) + 10 * NS, 2**63 - 8 * 10 * NS], "consecutive"),      # the step would overflow
    ([2**63 - 10 * NS - 2**63 % (10 * NS), -(2**63) + 2**63 % (10 * NS)], "consecutive"),
])
def test_labels_at_the_ends_of_int64_are_rejected_clearly(labels, message):
    labels = [l - l % STEP for l in labels]
    df = pd.DataFrame({"s0": [1.0, 2.0]}, index=pd.Index(np.array(labels, dtype=np.int64)))
    with pytest.raises(ValueError, match=message):
        F.MergedIntervalFeatureCalculator("sum", 2).calculate(df)
    with pytest.raises(ValueError, match=message):
        F.RollingStatisticsCalculator("maxref", 2, 2, True).calculate(df, df, df, df)


@pytest.mark.parametrize("stat", ["maxtime", "maxref", "minref"])
def test_extreme_times_next_to_the_largest_label(stat):
    # the last labels int64 can hold: times and positions stay exact
    last = (2**63 - 1) // STEP
    df = table([[1.0], [4.0], [2.0], [3.0], [np.nan], [5.0]], last - 5)
    ref = table([[2.0], [1.0], [6.0], [0.0], [1.0], [np.nan]], last - 5)
    got = F.RollingStatisticsCalculator(stat, 2, 2, True).calculate(df, df, ref, ref)
    assert got.index[-1] == last * STEP
    first = 600 + (last - 5) % 2  # same place in the merged intervals
    base = table(df.to_numpy(), first)
    base_ref = table(ref.to_numpy(), first)
    expected = F.RollingStatisticsCalculator(stat, 2, 2, True).calculate(base, base, base_ref, base_ref)
    if stat == "maxtime":
        shift = (last - 5 - first) * STEP
        np.testing.assert_array_equal(got.to_numpy(), expected.to_numpy() + shift)
    else:
        np.testing.assert_array_equal(got.to_numpy(), expected.to_numpy())


# --------------------------------------------------------------------------- threads and memory layouts

def wide_tables(merge_step, seed, rows=6000, cols=64):
    """A table large enough to be split over threads, with the patterned gaps and infinities."""
    rng = np.random.default_rng(seed)
    raw = np.cumsum(rng.normal(size=(rows, cols)), axis=0)
    raw[:300, :5] = np.nan
    raw[rng.random(rows) < 0.1, 5:12] = np.nan
    raw[:, 12] = np.nan
    raw[:, 13] = rng.integers(0, 3, rows)
    raw[[50, 4000], 14] = np.inf
    raw[[70], 14] = -np.inf
    df, cdf = F.MergedIntervalFeatureCalculator("last", merge_step).calculate(table(raw, 601))
    return df, cdf


def in_layout(frame, layout):
    values = np.asfortranarray(frame.to_numpy()) if layout == "F" else np.ascontiguousarray(frame.to_numpy())
    out = pd.DataFrame(values, index=frame.index, columns=frame.columns, copy=False)
    assert np.isfortran(out.to_numpy()) == (layout == "F")
    return out


def as_tuple(result):
    return result if isinstance(result, tuple) else (result,)


@pytest.mark.parametrize("stat", ALL_TYPES)
@pytest.mark.parametrize("merge_step,interpolate", [(1, False), (6, True), (30, True)])
def test_results_do_not_depend_on_threads_or_layout(stat, merge_step, interpolate):
    # the whole table runs on several threads, a single column on the calling thread; the
    # row-major table is read in place, the column-major one as columns: all bit for bit
    tables = [*wide_tables(merge_step, 1), *wide_tables(merge_step, 2)]
    calc = F.RollingStatisticsCalculator(stat, merge_step, 60, interpolate, 0.9 if stat == "quantile" else None)
    by_layout = {layout: as_tuple(calc.calculate(*[in_layout(t, layout) for t in tables])) for layout in "FC"}
    for a, b in zip(by_layout["F"], by_layout["C"]):
        np.testing.assert_array_equal(a.to_numpy(), b.to_numpy())
    for j in range(tables[0].shape[1]):
        alone = as_tuple(calc.calculate(*[t.iloc[:, [j]] for t in tables]))
        for whole, one in zip(by_layout["C"], alone):
            np.testing.assert_array_equal(whole.iloc[:, j].to_numpy(), one.iloc[:, 0].to_numpy())


@pytest.mark.parametrize("layout", ["F", "C"])
@pytest.mark.parametrize("stat", ["mean", "quantile"])
def test_step_methods_read_both_layouts(stat, layout):
    df, cdf = wide_tables(6, 3)
    q = 0.9 if stat == "quantile" else None
    calc = F.RollingStatisticsCalculator(stat, 6, 60, True, q)
    new_df = calc.calculate_without_interpolate(in_layout(df, layout))
    blended = calc.calculate_with_interpolate(in_layout(df, layout), in_layout(cdf, layout), in_layout(new_df, layout))
    np.testing.assert_array_equal(blended.to_numpy(), calc.calculate(df, cdf).to_numpy())


@pytest.mark.parametrize("agg", ["first", "max", "sum"])
def test_merged_tables_do_not_depend_on_threads(agg):
    raw = table(np.cumsum(np.random.default_rng(4).normal(size=(6000, 64)), axis=0), 601)
    done, running = F.MergedIntervalFeatureCalculator(agg, 6).calculate(raw)
    for j in (0, 31, 63):
        one_done, one_running = F.MergedIntervalFeatureCalculator(agg, 6).calculate(raw.iloc[:, [j]])
        np.testing.assert_array_equal(done.iloc[:, j].to_numpy(), one_done.iloc[:, 0].to_numpy())
        np.testing.assert_array_equal(running.iloc[:, j].to_numpy(), one_running.iloc[:, 0].to_numpy())
