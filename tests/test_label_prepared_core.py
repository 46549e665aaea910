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


REORDERINGS = {"symbols reversed": lambda t: t[t.columns[::-1]], "rows reversed": lambda t: t.iloc[::-1]}


@pytest.mark.parametrize("how", REORDERINGS)
@pytest.mark.parametrize("name", ["log_price", "funding", "is_valid", "horizon_cs"])
def test_a_replaced_table_in_another_order_gives_the_same_labels(name, how):
    fm = random_map(4)
    calc = calculator(is_funding_adjusting=True)
    want = calc.calculate_return({}, {}, prepared(ReturnPreparedData, fm, "barrier", False, 1, False), 20)[0]["ret-20"]
    assert want.isna().any().any() and want.notna().any().any()
    p = prepared(ReturnPreparedData, fm, "barrier", False, 1, False)
    setattr(p, name, REORDERINGS[how](getattr(p, name)))
    got = calc.calculate_return({}, {}, p, 20)[0]["ret-20"]
    assert list(got.columns) == list(p.horizon_cs.columns)  # the symbols in the order of horizon_cs
    pd.testing.assert_frame_equal(got[want.columns], want, check_exact=True)


NOT_ON = " does not have the rows and symbols of horizon_cs: "


@pytest.mark.parametrize("name, change, message", [
    pytest.param("log_price", lambda t: t.set_axis(["a", "b", "c"], axis=1),
                 "log_price" + NOT_ON + "symbol 'a' is not one of", id="other symbols"),
    pytest.param("is_valid", lambda t: t.set_axis(t.index + 1, axis=0), "is_valid" + NOT_ON + r"row \d+ is not one of",
                 id="other rows"),
    pytest.param("funding", lambda t: t.iloc[1:], "funding" + NOT_ON + r"horizon_cs's row \d+ is missing",
                 id="a row missing"),
    pytest.param("log_price", lambda t: t.iloc[:, [0, 0, 2]], "log_price" + NOT_ON + "repeated symbol 'S0USDT'",
                 id="a repeated symbol"),
    pytest.param("funding", lambda t: t.to_numpy(), "funding" + NOT_ON + "it is not a table", id="no labels"),
    pytest.param("horizon_cs", lambda t: t.iloc[:, [0, 0, 2]], "horizon_cs has repeated symbol 'S0USDT'",
                 id="horizon_cs with a repeated symbol"),
    pytest.param("horizon_cs", lambda t: t.iloc[[0, *range(len(t) - 1)]], r"horizon_cs has repeated row \d+",
                 id="horizon_cs with a repeated row"),
])
def test_a_replaced_table_on_other_labels_is_refused(name, change, message):
    p = prepared(ReturnPreparedData, random_map(4), "barrier", False, 1, False)
    setattr(p, name, change(getattr(p, name)))
    with pytest.raises(ValueError, match="^" + message):
        calculator().calculate_return({}, {}, p, 20)
