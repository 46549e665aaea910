"""Descriptive statistics, one symbol's rows and scores of the training run, against the plain
pandas/numpy formulation."""
import lightgbm as lgb
import numpy as np
import pandas as pd
import pytest

import ravelquist._ext as rq

from oracles.summary import assert_described, described

RTOL = 1e-12


def assert_stats_equal(got, expected):
    assert_described(got, expected, rel=RTOL, abs_tol=1e-13)


def long_index(n_ts, symbols):
    return pd.MultiIndex.from_product([np.arange(n_ts, dtype=np.int64) * 10, symbols], names=["ts", "symbol"])


@pytest.mark.parametrize("values", [
    np.random.default_rng(1).normal(size=200),
    np.random.default_rng(2).standard_t(3, size=57) * 1e3 + 5,
    np.r_[np.random.default_rng(3).exponential(size=30), np.nan, np.nan],  # missing values are skipped
    np.array([1.5, 1.5, 1.5, 1.5, 1.5]),  # all equal: skew and kurt 0
    np.array([2.0, 7.0, -1.0]),  # too few for kurt
    np.array([4.0]),  # one value: no std, skew, kurt
    np.array([np.nan, np.nan]),  # no value at all
    np.array([]),
])
@pytest.mark.parametrize("percentiles", [[0.01, 0.99], [0.25, 0.5, 0.75], [0.125, 0.9, 0.05], [0.0, 1.0]])
def test_series_statistics_match_pandas(values, percentiles):
    series = pd.Series(values, dtype="float64")
    got = rq.model.calculate_descriptive_stats(series, percentiles)
    assert_stats_equal(got, described(series, percentiles))


def test_table_statistics_per_column_in_table_order():
    rng = np.random.default_rng(4)
    df = pd.DataFrame(rng.normal(size=(40, 3)), columns=["b|x", "a|x", "c|x"], index=long_index(20, ["A", "B"]))
    df.iloc[::7, 1] = np.nan
    got = rq.model.calculate_descriptive_stats(df, [0.1])
    assert list(got) == ["b|x", "a|x", "c|x"]
    for column in df.columns:
        assert_stats_equal(got[column], described(df[column], [0.1]))


@pytest.mark.parametrize("percentiles,labels", [
    ([0.01, 0.99], ["1%", "50%", "99%"]),
    ([0.25], ["25%", "50%"]),
    ([0.125, 0.5], ["12.5%", "50%"]),
    ([0.001, 0.5, 0.999], ["0.1%", "50%", "99.9%"]),
    ([0.3333], ["33.3%", "50%"]),
    ([0.3333, 0.3334], ["33.33%", "33.34%", "50%"]),
])
def test_percentile_labels(percentiles, labels):
    got = rq.model.calculate_descriptive_stats(pd.Series([1.0, 2.0, 3.0]), percentiles)
    assert list(got)[4:-3] == labels
    expected = pd.Series([1.0, 2.0, 3.0]).describe(percentiles=percentiles).index[4:-1]
    assert list(expected) == labels


@pytest.mark.parametrize("percentiles", [[1.5], [-0.1], [0.2, 0.2]])
def test_bad_percentiles_are_refused(percentiles):
    with pytest.raises(ValueError):
        rq.model.calculate_descriptive_stats(pd.Series([1.0, 2.0]), percentiles)


def test_nearly_constant_values_have_zero_skew_and_kurt():
    # Moment sums below floating-point noise count as zero, as pandas treats them.
    series = pd.Series([0.1 + 1e-17 * k for k in range(10)])
    got = rq.model.calculate_descriptive_stats(series, [])
    assert got["skew"] == series.skew() == 0
    assert got["kurt"] == series.kurt() == 0


# --- one symbol's rows -------------------------------------------------------------------------
@pytest.fixture
def table():
    rng = np.random.default_rng(5)
    index = pd.MultiIndex.from_tuples([(10, "A"), (10, "B"), (20, "A"), (20, "C"), (30, "A")], names=["ts", "symbol"])
    return pd.DataFrame(rng.normal(size=(5, 2)), index=index, columns=["y_true", "y_pred"])


@pytest.mark.parametrize("symbol", ["A", "B", "C"])
def test_slice_of_a_table_keeps_both_levels_and_all_columns(table, symbol):
    got = rq.model.slice_symbol_data(table, symbol)
    expected = table.loc[(slice(None), symbol), :]
    pd.testing.assert_frame_equal(got, expected)  # one row stays a one-row table


@pytest.mark.parametrize("symbol", ["A", "B"])
def test_slice_of_a_series_is_a_series(table, symbol):
    series = table["y_true"]
    got = rq.model.slice_symbol_data(series, symbol)
    pd.testing.assert_series_equal(got, series.loc[(slice(None), symbol)].pipe(
        lambda s: series[series.index.get_level_values(1) == symbol]))
    one_column = rq.model.slice_symbol_data(table[["y_pred"]], symbol)
    pd.testing.assert_series_equal(one_column, table["y_pred"][table.index.get_level_values(1) == symbol])


def test_slice_of_empty_data_is_a_copy_and_unknown_symbol_is_a_key_error(table):
    empty = table.iloc[:0]
    got = rq.model.slice_symbol_data(empty, "A")
    pd.testing.assert_frame_equal(got, empty)
    assert got is not empty
    with pytest.raises(KeyError, match="Z"):
        rq.model.slice_symbol_data(table, "Z")


# --- scores ------------------------------------------------------------------------------------
def plain_scores(y_true, y_pred):
    d = y_true - y_pred
    return {"mse": np.mean(d ** 2), "mae": np.mean(np.abs(d)), "corr": np.corrcoef(y_true, y_pred)[0, 1],
            "cos": y_true @ y_pred / (np.linalg.norm(y_true) * np.linalg.norm(y_pred))}


def mean_squared_loss(y_pred, dataset):
    return float(np.mean((dataset.get_label() - y_pred) ** 2 * dataset.get_weight()))


@pytest.mark.parametrize("seed", [0, 1])
def test_scores_match_numpy(seed):
    rng = np.random.default_rng(seed)
    y_true, y_pred = rng.normal(size=50), rng.normal(size=50)
    raw = y_pred * 2
    got = rq.model.calculate_scores(y_true, y_pred, raw, mean_squared_loss)
    assert list(got) == ["loss", "mse", "mae", "corr", "cos"]
    assert got["loss"] == pytest.approx(np.mean((y_true - raw) ** 2), rel=RTOL)
    for key, value in plain_scores(y_true, y_pred).items():
        assert got[key] == pytest.approx(value, rel=RTOL), key


def test_loss_reads_an_unweighted_dataset_without_features():
    seen = {}

    def loss(y_pred, dataset):
        seen.update(data=dataset.data, label=dataset.get_label(), weight=dataset.get_weight())
        return 0.0

    rq.model.calculate_scores(np.array([1.0, 2.0]), np.array([0.5, 0.5]), np.zeros(2), loss)
    assert seen["data"] is None
    np.testing.assert_array_equal(seen["label"], [1.0, 2.0])
    np.testing.assert_array_equal(seen["weight"], [1.0, 1.0])


def test_feature_scores_and_edge_cases():
    y = np.array([1.0, -2.0, 3.0])
    assert rq.model.calculate_scores(y, y, None, None, False) == pytest.approx({"corr": 1.0, "cos": 1.0})
    same = rq.model.calculate_scores(y, y, np.zeros(3), lambda p, d: 0.0)
    assert same["mse"] == 0 and same["mae"] == 0 and same["corr"] == pytest.approx(1) and same["cos"] == pytest.approx(1)
    assert rq.model.calculate_scores(np.array([]), np.array([]), None, None) == dict.fromkeys(
        ["loss", "mse", "mae", "corr", "cos"])
    assert rq.model.calculate_scores([], [], None, None, False) == {"corr": None, "cos": None}
    constant = rq.model.calculate_scores(y, np.ones(3), None, None, False)
    assert np.isnan(constant["corr"]) and not np.isnan(constant["cos"])
    assert np.isnan(rq.model.calculate_scores(y, np.zeros(3), None, None, False)["cos"])
    missing = rq.model.calculate_scores(np.array([1.0, np.nan]), np.array([1.0, 2.0]), None, None, False)
    assert np.isnan(missing["corr"]) and np.isnan(missing["cos"])
    with pytest.raises(ValueError, match="length"):
        rq.model.calculate_scores(y, y[:2], None, None, False)
