"""The engine kernels against brute-force formulations of their definitions."""
import math

import numpy as np
import pytest

import ravelquist._ext as rq

from oracles.windows import Windows, weighted_quantile

engine = rq.engine
wq = engine.calculate_weighted_quantile
rwq = engine.calculate_rolling_weighted_quantile
fht = engine.find_first_hitting_time


# ---- brute-force oracles written from the definitions ------------------------------------

def brute_rolling(df, cdf, m, r, q, min_periods, start_idx):
    return Windows(len(df), start_idx, m, r, min_periods).open_quantiles(df, cdf, q)


def brute_hitting(t, lp, threshold, sign):
    n, m = lp.shape
    out = np.full((n, m), t[-1], dtype=np.int64)
    for c in range(m):
        for i in range(n):
            for k in range(i, n):
                if (lp[k, c] - lp[i, c]) * sign >= threshold:
                    out[i, c] = t[k]
                    break
    return out


# ---- calculate_weighted_quantile ----------------------------------------------------------

@pytest.mark.parametrize("values, weights, n_total, q, expected", [
    ([3, np.nan, 1], [1, 5, 1], 3, 0.5, 2.0),
    ([1, 1, 5], [2, 1, 1], 3, 0.75, 3.0),
    ([1, 1, 5], [1, 2, 1], 3, 0.75, 2.0),
    ([1, 2, 3, 4], [1, 1, 1, 1], 4, 0.5, 2.5),
    ([1, 2, 3, 4, 5], [1, 1, 1, 1, 1], 5, 0.25, 2.0),
    ([4, 2, 9], [0, 0, 0], 3, 0.0, 2.0),
    ([4, 2, 9], [0, 0, 0], 3, 1.0, 9.0),
    ([4, 2, 9], [0, 0, 0], 3, 0.3, 9.0),
    ([4, 2, 9], [1, 1, 1], 3, -0.5, 2.0),
    ([4, 2, 9], [1, 1, 1], 3, 1.5, 9.0),
    ([4, 2, 9], [1, 1, 1], 3, np.nan, 9.0),
    ([4, 2, 9], [1, np.nan, 1], 3, 0.5, 9.0),
    ([np.nan, np.nan], [1, 1], 2, 0.5, np.nan),
    ([1, 2], [1, 1], 0, 0.0, np.nan),
    ([1, 2, 100], [1, 1, 1], 2, 1.0, 2.0),
])
def test_weighted_quantile_worked_examples(values, weights, n_total, q, expected):
    got = wq(np.array(values, dtype=float), np.array(weights, dtype=float), n_total, q)
    assert got == expected or (math.isnan(expected) and math.isnan(got))


def test_weighted_quantile_against_brute_force_and_numpy():
    rng = np.random.default_rng(1)
    for trial in range(400):
        n = int(rng.integers(0, 70))
        values = rng.integers(-5, 5, n).astype(float) if trial % 3 == 0 else rng.normal(size=n)
        values[rng.random(n) < 0.2] = np.nan
        weights = rng.random(n) * (trial % 4 != 1) + (trial % 4 == 1)
        q = [0.0, 1.0, rng.random(), -0.2, 1.3][trial % 5]
        n_total = int(rng.integers(0, n + 1))
        got = wq(values, weights, n_total, q)
        expected = weighted_quantile(list(values[:n_total]), list(weights[:n_total]), q)
        assert got == expected or (math.isnan(got) and math.isnan(expected)), (trial, got, expected)
        if trial % 4 == 1 and 0 <= q <= 1:  # equal weights: numpy's linear quantile
            valid = values[:n_total][~np.isnan(values[:n_total])]
            if valid.size:
                assert got == pytest.approx(np.quantile(valid, q), rel=1e-12, abs=1e-12)


def test_weighted_quantile_strided_and_untouched():
    base = np.arange(20, dtype=float)[::-1].copy()
    values = base[::2]  # strided view: 19, 17, ..., 1
    weights = np.ones(30)[::3]
    before = (values.copy(), weights.copy())
    assert wq(values, weights, 10, 0.5) == 10.0
    assert wq(values, weights, 3, 0.5) == 17.0
    np.testing.assert_array_equal(values, before[0])
    np.testing.assert_array_equal(weights, before[1])
    ro = np.array([1.0, 2.0])
    ro.flags.writeable = False
    assert wq(ro, ro, 2, 1.0) == 2.0


# ---- calculate_rolling_weighted_quantile -------------------------------------------------

def test_rolling_worked_example():
    df = np.full((5, 1), np.nan)
    cdf = np.full((5, 1), np.nan)
    df[[0, 2, 4], 0] = [10, 20, 30]
    cdf[[1, 3], 0] = [15, 25]
    got = np.asarray(rwq(df, cdf, 2, 2, 0.5, 1, 0))
    np.testing.assert_array_equal(got.ravel(), [np.nan, 12.5, np.nan, 17.5, np.nan])


@pytest.mark.parametrize("m, r, q, min_periods, start_idx", [
    (2, 2, 0.5, 1, 0), (3, 4, 0.25, 3, 0), (6, 5, 0.9, 5, 2), (4, 1, 0.0, 1, 1), (5, 3, 1.0, 2, 3),
    (4, 6, 0.5, 6, 0), (3, 0, 0.5, 1, 0), (7, 3, 0.5, 1, 50), (4, 3, 0.5, 1, 500),
])
def test_rolling_against_brute_force(m, r, q, min_periods, start_idx):
    rng = np.random.default_rng(m * 100 + r)
    rows, cols = 61, 4
    df = np.round(rng.normal(size=(rows, cols)), 1)  # ties included
    cdf = np.round(rng.normal(size=(rows, cols)), 1)
    df[rng.random((rows, cols)) < 0.15] = np.nan
    cdf[rng.random((rows, cols)) < 0.1] = np.nan
    df[:, 3] = np.nan
    got = np.asarray(rwq(df, cdf, m, r, q, min_periods, start_idx))
    assert got.shape == df.shape and got.dtype == np.float64
    np.testing.assert_array_equal(got, brute_rolling(df, cdf, m, r, q, min_periods, start_idx))


def test_rolling_strided_inputs_larger_cdf_and_no_mutation():
    rng = np.random.default_rng(7)
    big = rng.normal(size=(80, 12))
    df = big[::2, ::3]  # 40 x 4, non-contiguous
    cdf = np.asfortranarray(rng.normal(size=(45, 6)))
    before = (df.copy(), cdf.copy())
    got = np.asarray(rwq(df, cdf, 4, 3, 0.3, 2, 1))
    np.testing.assert_array_equal(got, brute_rolling(df, cdf[:40, :4], 4, 3, 0.3, 2, 1))
    np.testing.assert_array_equal(df, before[0])
    np.testing.assert_array_equal(cdf, before[1])


def test_rolling_merge_step_one_and_zero():
    df = np.ones((6, 2))
    assert np.isnan(np.asarray(rwq(df, df, 1, 3, 0.5, 1, 0))).all()
    with pytest.raises(ZeroDivisionError, match="integer division or modulo by zero"):
        rwq(df, df, 0, 3, 0.5, 1, 0)


@pytest.mark.parametrize("args, message", [
    (dict(merge_step=-2), "merge_step"),
    (dict(rolling_step=-1), "rolling_step"),
    (dict(min_periods=0), "min_periods"),
    (dict(min_periods=-3), "min_periods"),
    (dict(start_idx=-1), "start_idx"),
    (dict(cdf_values=np.ones((9, 3))), "cdf_values"),
    (dict(cdf_values=np.ones((10, 2))), "cdf_values"),
])
def test_rolling_rejects_out_of_bounds_arguments(args, message):
    kwargs = dict(df_values=np.ones((10, 3)), cdf_values=np.ones((10, 3)), merge_step=2, rolling_step=2, q=0.5,
                  min_periods=1, start_idx=0)
    kwargs.update(args)
    with pytest.raises(ValueError, match=message):
        rwq(**kwargs)


# ---- find_first_hitting_time --------------------------------------------------------------

T6 = np.array([100, 110, 120, 130, 140, 150], dtype=np.int64)
P6 = np.array([[0.0, 0.5, -0.2, 1.2, 0.1, 0.3]]).T


def test_hitting_worked_example():
    up = np.asarray(fht(T6, P6, 1.0, 1))
    down = np.asarray(fht(T6, P6, 1.0, -1))
    assert up.dtype == np.int64 and up.shape == (6, 1)
    assert up.ravel().tolist() == [130, 150, 130, 150, 150, 150]
    assert down.ravel().tolist() == [150, 150, 150, 140, 150, 150]
    assert np.minimum(up, down).ravel().tolist() == [130, 150, 130, 140, 150, 150]


@pytest.mark.parametrize("sign", [1, -1])
def test_hitting_threshold_zero_hits_own_row(sign):
    lp = np.random.default_rng(0).normal(size=(7, 3))
    got = np.asarray(fht(np.arange(7, dtype=np.int64) * 10, lp, 0.0, sign))
    np.testing.assert_array_equal(got, np.repeat(np.arange(7)[:, None] * 10, 3, axis=1))


def test_hitting_exact_move_flat_and_nan_columns():
    t = np.arange(4, dtype=np.int64)
    lp = np.array([[0.0, 5.0, np.nan], [0.25, 5.0, np.nan], [0.5, 5.0, np.nan], [0.5, 5.0, np.nan]])
    got = np.asarray(fht(t, lp, 0.5, 1))
    assert got[:, 0].tolist() == [2, 3, 3, 3]
    assert got[:, 1].tolist() == [3, 3, 3, 3]
    assert got[:, 2].tolist() == [3, 3, 3, 3]


@pytest.mark.parametrize("threshold", [0.0, 0.3, 1.0, 2.5, -0.5])
@pytest.mark.parametrize("sign", [1, -1])
def test_hitting_against_brute_scan(threshold, sign):
    rng = np.random.default_rng(int(threshold * 10) + 100 * sign + 200)
    n = 200
    lp = np.cumsum(rng.normal(scale=0.3, size=(n, 5)), axis=0)
    lp[:, 4] = np.round(lp[:, 4], 0)  # many equal values
    t = np.cumsum(rng.integers(1, 5, n)).astype(np.int64)
    got = np.asarray(fht(t, lp, threshold, sign))
    np.testing.assert_array_equal(got, brute_hitting(t, lp, threshold, sign))
    # columns are independent and layouts do not matter
    got_rev = np.asarray(fht(t[::-1].copy()[::-1], np.asfortranarray(lp[:, ::-1]), threshold, sign))
    np.testing.assert_array_equal(got_rev[:, ::-1], got)


def test_hitting_nan_start_at_top_holds_back_its_column():
    # a NaN compares false everywhere: once it is the heap's top nothing below it is hit
    t = np.arange(4, dtype=np.int64)
    lp = np.array([[np.nan, 0.0], [0.0, 0.0], [5.0, 5.0], [9.0, 9.0]])
    got = np.asarray(fht(t, lp, 1.0, 1))
    assert got[:, 0].tolist() == [3, 3, 3, 3]
    assert got[:, 1].tolist() == [2, 2, 3, 3]


def test_hitting_longer_tvalues_and_empty():
    t = np.array([1, 2, 3, 99], dtype=np.int64)
    lp = np.array([[0.0], [0.0], [0.0]])
    assert np.asarray(fht(t, lp, 1.0, 1)).ravel().tolist() == [99, 99, 99]
    assert np.asarray(fht(np.array([], dtype=np.int64), np.empty((0, 3)), 1.0, 1)).shape == (0, 3)


@pytest.mark.parametrize("t", [np.array([1, 2], dtype=np.int64), np.array([], dtype=np.int64)])
def test_hitting_rejects_short_tvalues(t):
    with pytest.raises(ValueError, match="tvalues"):
        fht(t, np.zeros((3, 1)), 1.0, 1)


# ---- argument conversion -----------------------------------------------------------------

V = np.ones(3)
M = np.ones((4, 2))
T = np.arange(4, dtype=np.int64)


@pytest.mark.parametrize("call, error", [
    (lambda: wq([1.0, 2.0], V, 2, 0.5), TypeError),
    (lambda: wq(None, V, 2, 0.5), TypeError),
    (lambda: wq(V.astype(np.float32), V, 2, 0.5), ValueError),
    (lambda: wq(V.astype(np.int64), V, 2, 0.5), ValueError),
    (lambda: wq(M, V, 2, 0.5), ValueError),
    (lambda: wq(V, V, 2**31, 0.5), OverflowError),
    (lambda: wq(V, V, 2.0, 0.5), TypeError),
    (lambda: wq(V, V, 2, "0.5"), TypeError),
    (lambda: wq(V, V, -1, 0.5), ValueError),
    (lambda: wq(V, V[:2], 3, 0.5), ValueError),
    (lambda: wq(V, V, 2), TypeError),
    (lambda: wq(V, V, 2, 0.5, quantile=1), TypeError),
    (lambda: rwq(V, M, 2, 2, 0.5, 1, 0), ValueError),
    (lambda: rwq(M, M, 2, 2**31, 0.5, 1, 0), OverflowError),
    (lambda: rwq(M, M, 2, 2, None, 1, 0), TypeError),
    (lambda: fht(T.astype(float), M, 1.0, 1), ValueError),
    (lambda: fht(T.astype(np.int32), M, 1.0, 1), ValueError),
    (lambda: fht(T, M.astype(np.int64), 1.0, 1), ValueError),
    (lambda: fht(T, M, "1", 1), TypeError),
    (lambda: fht(T, M, 1.0, 2**40), OverflowError),
    (lambda: fht(T, None, 1.0, 1), TypeError),
])
def test_argument_errors(call, error):
    with pytest.raises(error):
        call()


def test_keywords_docs_and_names():
    assert wq(values=V, weights=V, n_total=3, q=0.5) == 1.0
    assert np.asarray(fht(tvalues=T, log_pvalues=M, threshold=1.0, sign=1)).shape == (4, 2)
    assert wq.__doc__ == "calculate_weighted_quantile(double[:] values, double[:] weights, int n_total, double q) -> double"
    assert rwq.__doc__ == ("calculate_rolling_weighted_quantile(double[:, :] df_values, double[:, :] cdf_values, "
                           "int merge_step, int rolling_step, double q, int min_periods, int start_idx) -> double[:, :]")
    assert fht.__doc__ == ("find_first_hitting_time(long[:] tvalues, double[:, :] log_pvalues, double threshold, "
                           "int sign) -> long[:, :]")
    for f in (wq, rwq, fht):
        assert f.__module__ == "ravelquist._ext"


@pytest.mark.parametrize("m, r", [(2**30, 1), (2, 2**31 - 1), (2**31 - 1, 2**31 - 1), (3, 2**30)])
def test_rolling_sizes_past_the_table_are_bounded_by_its_rows(m, r):
    # a window or merge step past the table's rows allocates nothing of its size
    df = np.array([[1.0, 2.0], [3.0, np.nan], [2.0, 5.0]])
    cdf = df[::-1].copy()
    got = np.asarray(rwq(df, cdf, m, r, 0.5, 1, 0))
    np.testing.assert_array_equal(got, brute_rolling(df, cdf, m, r, 0.5, 1, 0))
