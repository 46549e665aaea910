"""Cross-sectional neutralization against the same computation written with pandas."""
import numpy as np
import pandas as pd
import pytest

import ravelquist._ext as rq

neutralize = rq.tools.calculate_cross_sectional_neutralization
METHODS = ["mean", "median", "mean_std", "median_std"]


def pandas_neutralization(data, method, align):
    ref = data.ffill() if align else data.copy()
    center = ref.median(axis=1, skipna=False) if method.startswith("median") else ref.mean(axis=1, skipna=False)
    out = data.sub(center, axis=0)
    if method.endswith("_std"):
        out = out.div(ref.std(axis=1, skipna=False), axis=0)
    if align:
        zero = ref.notna() & ref.isna().any(axis=1).to_numpy()[:, None]
        out = out.mask(zero, 0.0)
    return out


def table(seed, rows=40, cols=5, nan_share=0.2, order="C"):
    rng = np.random.default_rng(seed)
    values = rng.normal(size=(rows, cols))
    values[rng.random((rows, cols)) < nan_share] = np.nan
    values[:3, 1] = np.nan  # a symbol that starts late
    values[10] = values[10, 0]  # a row of equal values: std 0
    values = np.asfortranarray(values) if order == "F" else values
    idx = pd.Index(np.arange(rows, dtype=np.int64) * 10**10, name="ts")
    return pd.DataFrame(values, index=idx, columns=[f"S{i}" for i in range(cols)])


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("align", [False, True])
@pytest.mark.parametrize("seed, cols, order", [(0, 5, "C"), (1, 2, "F"), (2, 6, "F"), (3, 3, "C")])
def test_against_pandas(method, align, seed, cols, order):
    data = table(seed, cols=cols, order=order)
    before = data.copy()
    got = neutralize(data, method, align)
    pd.testing.assert_frame_equal(got, pandas_neutralization(data, method, align), rtol=1e-12, atol=1e-12)
    pd.testing.assert_frame_equal(data, before)


def test_mixed_dtype_table():
    data = pd.DataFrame({"a": [1, 2, 3], "b": [1.5, np.nan, 0.0], "c": [4, 4, 5]})
    got = neutralize(data, "mean", True)
    pd.testing.assert_frame_equal(got, pandas_neutralization(data.astype(float), "mean", True))


@pytest.mark.parametrize("method, row, expected", [
    ("mean", [1, 3], [-1, 1]),
    ("median", [1, 2, 10], [-1, 0, 8]),
    ("mean_std", [1, 3], [-0.7071067811865476, 0.7071067811865476]),
    ("median_std", [1, 3, 3], [-2 / np.sqrt(4 / 3), 0, 0]),
])
def test_worked_rows(method, row, expected):
    got = neutralize(pd.DataFrame([row], dtype=float), method)
    np.testing.assert_allclose(got.to_numpy().ravel(), expected, rtol=1e-14)


def test_align_worked_example():
    data = pd.DataFrame({"x": [1.0, np.nan, 3.0], "y": [np.nan, 2.0, np.nan]})
    assert neutralize(data, "mean").isna().all().all()
    np.testing.assert_array_equal(neutralize(data, "mean", align=True).to_numpy(),
                                  [[0.0, np.nan], [np.nan, 0.5], [0.5, np.nan]])


def test_equal_row_gives_nan_under_std():
    got = neutralize(pd.DataFrame([[2.0, 2.0, 2.0]]), "mean_std")
    assert got.isna().all().all()


@pytest.mark.parametrize("method", [None, "", False])
def test_false_method_returns_copy(method):
    data = pd.DataFrame({"a": [1, 2], "b": ["x", "y"]})
    got = neutralize(data, method, True)
    assert got is not data
    pd.testing.assert_frame_equal(got, data)
    one = pd.DataFrame({"a": [1.0]})
    pd.testing.assert_frame_equal(neutralize(one, method), one)


@pytest.mark.parametrize("method", ["mean", "bogus"])
def test_one_column_raises_before_method_check(method):
    with pytest.raises(ValueError, match="^only support multiple symbols$"):
        neutralize(pd.DataFrame({"a": [1.0, 2.0]}), method)


def test_unknown_method():
    with pytest.raises(ValueError, match="^only support mean, median, mean_std and median_std$"):
        neutralize(pd.DataFrame({"a": [1.0], "b": [2.0]}), "Mean")


def test_keeps_index_and_columns():
    data = table(5)
    got = neutralize(data, "median", align=True)
    assert got.index.equals(data.index) and got.index.name == "ts"
    assert got.columns.equals(data.columns)
    assert (got.dtypes == np.float64).all()
