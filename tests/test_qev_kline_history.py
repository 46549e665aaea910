"""The engulfing twin over a kline longer than the loaded history: a bar wholly before the
first loaded row has a missing weight everywhere, which leaves every sum missing, so the twin
stops there and its plan is bounded by the history, not by the kline; its values still equal
the built-in family's."""
import re

import numpy as np
import pytest

import ravelquist._ext as rq
from support.qev_day import END, OWN, RUN_DATE, run_both


@pytest.fixture(scope="module")
def day_map(read_generated_day):
    """Another day than the twins': one symbol and no look-back or look-ahead day, so that the
    kline outruns the loaded history and the engine's run stays short."""
    return read_generated_day(RUN_DATE, look_back_days=0, look_ahead_days=0, symbols=1, days=2, seed=5)[0]


@pytest.fixture
def counted_shifts(qev_engine, monkeypatch):
    """Counts the engine's shift expressions made while a plan is built."""
    ops, count = qev_engine.expr.Ops, []
    original = ops.shift

    def shift(x, n):
        count.append(n)
        return original(x, n)

    monkeypatch.setattr(ops, "shift", staticmethod(shift))
    return count


def loaded_rows(day_map):
    return len(day_map["price"].loc[:END])


# a kline of 100,000 bars, and one just past the history
@pytest.mark.parametrize("merge_step, kline_step", [(30, 100_000), (60, None)])
def test_kline_longer_than_the_history_matches_the_built_in_with_a_bounded_plan(
        day_map, qev_engine, counted_shifts, merge_step, kline_step):
    rows = loaded_rows(day_map)
    kline_step = kline_step or rows // merge_step + 2
    calc = rq.feature.QEVFeatureCalculator()
    built_in, expressions = run_both(calc, day_map, {"kline_engulfing": [[merge_step, kline_step, 12, OWN]]})
    assert list(built_in) == list(expressions) and len(built_in) == 2
    for name in built_in:
        a, b = built_in[name].to_numpy(float), expressions[name].to_numpy(float)
        assert a.shape == b.shape
        assert (np.isnan(a) == np.isnan(b)).all(), name
        np.testing.assert_allclose(b[~np.isnan(b)], a[~np.isnan(a)], rtol=1e-9, atol=1e-12)
    # five shifted series per earlier bar, up to the first bar before the loaded rows
    bars = -(-rows // merge_step)
    assert 0 < len(counted_shifts) <= 5 * bars
    assert max(counted_shifts) == bars * merge_step


def test_a_member_called_on_its_own_builds_every_bar(qev_engine, counted_shifts):
    # without a day's rows nothing is known to lie before them
    rq.feature.QEVFeatureCalculator().add_kline_engulfing_exprs({}, 6, 40, 12, OWN)
    assert len(counted_shifts) == 5 * 39


def test_a_whole_float_kline_counts_as_its_integer(day_map, qev_engine):
    calc = rq.feature.QEVFeatureCalculator()
    built_in, expressions = run_both(calc, day_map, {"kline_engulfing": [[6, 5.0, 12, OWN]]})
    _, as_integer = run_both(calc, day_map, {"kline_engulfing": [[6, 5, 12, OWN]]})
    names = [f"kline_engulfing|{f}|6-5.0-12-Bi_Sw" for f in ("oc_imbalance", "hl_imbalance")]
    assert list(expressions) == list(built_in) == names
    for name, integer_name in zip(names, as_integer):
        np.testing.assert_allclose(expressions[name].to_numpy(float), built_in[name].to_numpy(float), rtol=1e-9,
                                   atol=1e-12)
        np.testing.assert_array_equal(expressions[name].to_numpy(float), as_integer[integer_name].to_numpy(float))


@pytest.mark.parametrize("kline_step, error, message", [
    (5.5, ValueError, "the kline_engulfing family's kline_step must be a whole number, got 5.5"),
    ("5", TypeError, "the kline_engulfing family's kline_step must be a real number, not str"),
])
@pytest.mark.parametrize("member", [
    lambda k: rq.feature.QEVFeatureCalculator().add_kline_engulfing_exprs({}, 6, k, 12, OWN),
    lambda k: rq.feature.PYFeatureCalculator().add_kline_engulfing_features({}, 6, k, 12, OWN),
], ids=["twin", "built-in"])
def test_a_kline_count_that_is_no_whole_number_is_refused_naming_it(qev_engine, member, kline_step, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        member(kline_step)
