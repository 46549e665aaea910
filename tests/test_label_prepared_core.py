"""The prepared price path computed in one go keeps its tables in the library until they
are read: each table then equals the one the prepared steps store, and a table a driver
reads or replaces is the one the calculator uses."""
import numpy as np
import pandas as pd
import pytest

import ravelquist._ext as rq

from oracles.labels import config, random_map

ReturnPreparedData = rq.label.ReturnPreparedData
TABLES = ["boundary_idx", "interval_num", "is_valid", "log_price", "horizon_cs", "missing_value_segments",
          "funding"]
SETTINGS = ["direction", "horizon_limits", "n_multi", "multi_limits", "half_life", "duration_handling_method",
            "duration_vlimits", "duration_qlimits", "is_duration_qlimits_shared", "target_time_selection_method",
            "candidate_significance", "candidate_compression_side", "deduplication_method", "is_funding_adjusting",
            "is_horizon_adjusting", "is_discrete", "neutralization_method"]


class StepByStep(ReturnPreparedData):
    """Overrides a step with itself: prepare_all then runs the steps one by one."""

    def prepare_funding(self):
        return ReturnPreparedData.prepare_funding(self)


def prepared(cls, fm, return_type="range", is_inner_move=True, merge_step=3, weighted=True, start=8):
    p = cls(return_type, is_inner_move, merge_step, weighted, int(fm["price"].index[start]),
            int(fm["price"].index[-30]), fm["price"], fm["move"], fm["funding_rate"], fm["funding_time"])
    p.prepare_all()
    return p


def calculator(**over):
    c = config(**over)
    return rq.label.ReturnCalculator(*[c[k] for k in SETTINGS])


@pytest.mark.parametrize("return_type, inner, merge_step, weighted", [
    ("time", False, 1, False), ("barrier", False, 1, False), ("range", True, 3, True), ("range", False, 3, False),
    ("duration", True, 2, False), ("duration", False, 6, True),
])
def test_tables_are_filled_on_read_and_equal_the_steps(return_type, inner, merge_step, weighted):
    fm = random_map(7, rows_before=40, rows_after=50)
    lazy = prepared(ReturnPreparedData, fm, return_type, inner, merge_step, weighted)
    steps = prepared(StepByStep, fm, return_type, inner, merge_step, weighted)
    assert not set(TABLES) & set(vars(lazy)) and set(TABLES) <= set(vars(steps))
    assert lazy.merge_step == steps.merge_step
    for name in TABLES:
        got, want = getattr(lazy, name), getattr(steps, name)
        assert name in vars(lazy)
        if isinstance(want, pd.DataFrame):
            pd.testing.assert_frame_equal(got, want, check_exact=True)
        elif isinstance(want, dict):
            assert got == want
        else:
            assert got.dtype == want.dtype
            np.testing.assert_array_equal(got, want)
    with pytest.raises(AttributeError, match="no attribute 'no_such_table'"):
        lazy.no_such_table


def test_the_calculator_reads_a_replaced_table():
    fm = random_map(8)
    calc = calculator()
    base = prepared(ReturnPreparedData, fm, "time", False, 1, False)
    raw = calc.calculate_raw_return(base, 60)[0]
    assert np.isfinite(raw.to_numpy()).any()

    read = prepared(ReturnPreparedData, fm, "time", False, 1, False)
    read.log_price  # read, not changed: the same labels
    pd.testing.assert_frame_equal(calc.calculate_raw_return(read, 60)[0], raw, check_exact=True)

    replaced = prepared(ReturnPreparedData, fm, "time", False, 1, False)
    replaced.log_price = replaced.log_price * 2
    pd.testing.assert_frame_equal(calc.calculate_raw_return(replaced, 60)[0], raw * 2, rtol=1e-12)


def test_a_second_prepare_all_starts_afresh():
    fm = random_map(9)
    p = prepared(ReturnPreparedData, fm, "time", False, 1, False)
    p.log_price = p.log_price * 0
    p.price = fm["price"] * 3
    p.prepare_all()
    assert "log_price" not in vars(p)
    want = np.log(fm["price"] * 3).ffill().bfill().loc[p.start_time:]
    np.testing.assert_allclose(p.log_price.to_numpy(), want.to_numpy(), rtol=1e-15)
