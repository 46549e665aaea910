"""The engine kernels over buffers whose values are not aligned or whose strides are not
whole elements (fields of a packed record array): the same results as over plain copies,
and the buffers left as they were."""
import numpy as np
import pytest

import ravelquist._ext as rq

engine = rq.engine


def packed_field(values, offset_dtype="u1"):
    """`values` (1-d or 2-d) as the field of a packed record array: byte strides of 9 or
    more, the first value one byte past an aligned address."""
    rec = np.zeros(values.shape, dtype=np.dtype([("pad", offset_dtype), ("v", values.dtype)], align=False))
    rec["v"] = values
    field = rec["v"]
    assert field.strides[-1] % values.itemsize != 0 or field.ctypes.data % values.itemsize != 0
    return field


@pytest.fixture
def table():
    rng = np.random.default_rng(3)
    lp = np.cumsum(rng.normal(scale=0.01, size=(60, 5)), axis=0)
    lp[7:11, 2] = np.nan
    return lp


def test_weighted_quantile_on_packed_fields():
    rng = np.random.default_rng(1)
    v, w = rng.normal(size=30), rng.random(30)
    v[4] = np.nan
    for q in (0.0, 0.25, 0.5, 0.9, 1.0):
        expected = engine.calculate_weighted_quantile(v.copy(), w.copy(), 25, q)
        got = engine.calculate_weighted_quantile(packed_field(v), packed_field(w), 25, q)
        assert got == expected or (np.isnan(got) and np.isnan(expected))


def test_rolling_quantile_on_packed_fields(table):
    cdf = table + 0.001
    expected = np.asarray(engine.calculate_rolling_weighted_quantile(table.copy(), cdf.copy(), 4, 3, 0.3, 2, 1))
    df_field, cdf_field = packed_field(table), packed_field(cdf)
    before = df_field.copy()
    got = np.asarray(engine.calculate_rolling_weighted_quantile(df_field, cdf_field, 4, 3, 0.3, 2, 1))
    np.testing.assert_array_equal(got, expected)
    np.testing.assert_array_equal(df_field, before)


@pytest.mark.parametrize("sign", [1, -1])
def test_hitting_time_on_packed_fields(table, sign):
    t = np.arange(table.shape[0], dtype=np.int64) * 10 + 5
    expected = np.asarray(engine.find_first_hitting_time(t.copy(), np.asfortranarray(table), 0.01, sign))
    got = np.asarray(engine.find_first_hitting_time(packed_field(t), packed_field(table), 0.01, sign))
    np.testing.assert_array_equal(got, expected)
