"""How each computation of the rolling calculator reads a statistic's name: the plain one
takes any other name as the extreme time of its sign, the blended one only names beginning
"max" or "min", the derived one reads "max..." and "min..." as the reference's extreme."""
import numpy as np
import pandas as pd
import pytest

import ravelquist._ext as rq

F = rq.feature
STEP = 10 * 10**9
MESSAGE = "only support ewm, mean, max, min, quantile, maxtime, mintime, std, lr, corr, maxref and minref"


def table(seed, first_interval=601, rows=40):
    rng = np.random.default_rng(seed)
    index = pd.Index((np.arange(rows, dtype=np.int64) + first_interval) * STEP, name="ts")
    return pd.DataFrame(np.round(rng.normal(size=(rows, 2)), 1), index=index, columns=["a", "b"])


def calc(name):
    return F.RollingStatisticsCalculator(name, 3, 4, True)


@pytest.mark.parametrize("name,same_as", [("maximum", "maxtime"), ("max_anything", "maxtime"), ("median", "mintime"),
                                          ("", "mintime"), ("min", "min"), ("quantile", "quantile")])
def test_plain_computation_reads_other_names_as_extreme_times(name, same_as):
    df = table(1)
    c, ref = calc(name), calc(same_as)
    c.q = ref.q = 0.3
    pd.testing.assert_frame_equal(c.calculate_without_interpolate(df), ref.calculate_without_interpolate(df))


@pytest.mark.parametrize("name,same_as", [("maxx", "maxtime"), ("minute", "mintime"), ("ewm", "ewm")])
def test_blended_computation_reads_max_and_min_names_as_extreme_times(name, same_as):
    df, cdf = table(1), table(2)
    new_df = calc(same_as).calculate_without_interpolate(df)
    ours = calc(name).calculate_with_interpolate(df, cdf, new_df)
    pd.testing.assert_frame_equal(ours, calc(same_as).calculate_with_interpolate(df, cdf, new_df))


@pytest.mark.parametrize("name", ["median", "Max", ""])
def test_blended_computation_refuses_other_names(name):
    df = table(1)
    with pytest.raises(ValueError) as err:
        calc(name).calculate_with_interpolate(df, df, df)
    assert str(err.value) == MESSAGE


@pytest.mark.parametrize("name,same_as", [("maxima", "maxref"), ("min_of", "minref"), ("corr", "corr")])
def test_derived_computation_reads_max_and_min_names_at_the_reference(name, same_as):
    df, ref = table(1), table(3)
    ours = calc(name).calculate_derived_statistics(df, ref, df, ref)
    pd.testing.assert_frame_equal(ours, calc(same_as).calculate_derived_statistics(df, ref, df, ref))


@pytest.mark.parametrize("name", ["mean", "median", "Max"])
def test_derived_computation_refuses_other_names(name):
    df = table(1)
    with pytest.raises(ValueError) as err:
        calc(name).calculate_derived_statistics(df, df, df, df)
    assert str(err.value) == MESSAGE
