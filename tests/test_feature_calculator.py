"""FeatureCalculator: plan dispatch, short names, merge steps, the running-sum adjustment
and feature selection."""
import re
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest

import ravelquist._ext as rq

FC = rq.feature.FeatureCalculator
NS = 10**9


@pytest.mark.parametrize("name,short", [
    ("Binance_LinearSwap", "Bi_Sw"), ("Okex_Spot", "Ok_Sp"), ("Bybit_Spot", "By_Sp"), ("Spot_Binance", "Sp_Bi"),
])
def test_short_name(name, short):
    assert FC.get_exchange_market_short_name(name) == short


@pytest.mark.parametrize("name,error,message", [
    ("Binance", ValueError, "not enough values to unpack"),
    ("Binance_Linear_Swap", ValueError, "too many values to unpack"),
    ("Kraken_Spot", KeyError, "Kraken"),
    ("Binance_Perp", KeyError, "Perp"),
])
def test_short_name_errors(name, error, message):
    with pytest.raises(error, match=message):
        FC.get_exchange_market_short_name(name)


@pytest.mark.parametrize("name, part", [("Kraken_Spot", "Kraken"), ("Binance_Perp", "Perp")])
def test_unknown_short_name_part_is_the_mappings_own_key_error(name, part):
    with pytest.raises(KeyError) as e:
        FC.get_exchange_market_short_name(name)
    assert e.value.args == (part,)
    assert str(e.value) == repr(part)


def test_merge_steps_of_a_plan():
    plan = {
        "time": [[]],
        "funding_time": [["Binance_LinearSwap"]],
        "macd": [[6, 12, 26, 9, "Binance_LinearSwap"]],
        "rsi": [[1, 14, "Binance_LinearSwap"], [30, 14, "Binance_LinearSwap"], [6, 14, "Binance_LinearSwap"]],
        "ohlcv": [],
    }
    assert FC.get_merge_steps(plan) == [6, 30]
    assert FC.get_merge_steps({}) == []
    assert FC.get_merge_steps({"rsi": [[8640, 14, "x"], [1, 14, "x"]]}) == [8640]


def test_merge_steps_validate_every_step():
    with pytest.raises(ValueError, match="only support merged interval length dividing 86400"):
        FC.get_merge_steps({"rsi": [[6, 14, "x"], [7, 14, "x"]]})
    with pytest.raises(IndexError):
        FC.get_merge_steps({"rsi": [[]]})


@pytest.mark.parametrize("merge_step, error, message", [
    ("6", TypeError, "the macd family's merge_step must be a real number, not str"),
    (None, TypeError, "the macd family's merge_step must be a real number, not NoneType"),
    (b"6", TypeError, "the macd family's merge_step must be a real number, not bytes"),
    (0, ValueError, "the macd family's merge_step must be a finite number above 0, got 0"),
    (0.0, ValueError, "the macd family's merge_step must be a finite number above 0, got 0"),
    (-6, ValueError, "the macd family's merge_step must be a finite number above 0, got -6"),
])
def test_a_plans_merge_step_of_the_wrong_type_or_not_above_zero_names_the_family(merge_step, error, message):
    plan = {"rsi": [[6, 14, "x"]], "macd": [[6, 12, 26, 9, "x"], [merge_step, 12, 26, 9, "x"]]}
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        FC.get_merge_steps(plan)


@pytest.mark.parametrize("merge_step, steps", [
    (Decimal("6"), [6]), (Decimal("30"), [6, 30]), (Fraction(30), [6, 30]), (np.int64(30), [6, 30]),
    (30.0, [6, 30]), (Decimal("1"), [6]),
])
def test_a_plans_merge_step_may_be_any_real_number(merge_step, steps):
    assert FC.get_merge_steps({"rsi": [[6, 14, "x"], [merge_step, 14, "x"]]}) == steps


@pytest.mark.parametrize("merge_step", [Decimal("7"), Decimal("6.5")])
def test_a_decimal_merge_step_not_dividing_the_day_is_refused_as_any_other(merge_step):
    with pytest.raises(ValueError, match="^only support merged interval length dividing 86400$"):
        FC.get_merge_steps({"rsi": [[merge_step, 14, "x"]]})


def timestamp_table(first_ns, rows, cols=2):
    idx = pd.Index(first_ns + np.arange(rows, dtype=np.int64) * 10 * NS)
    return pd.DataFrame(np.repeat(idx.to_numpy()[:, None], cols, axis=1), index=idx,
                        columns=[f"c{i}" for i in range(cols)])


def test_cumulative_adjustment_scales_partial_sums():
    t0 = 1_700_000_040 * NS  # a multiple of 60 s
    ts = timestamp_table(t0, 7)
    partial = pd.DataFrame(5.0, index=ts.index, columns=ts.columns)
    zeros = partial * 0
    zeros.iloc[3, 1] = np.nan
    before = partial.copy()
    out = FC.adjust_cummulative_current_features(ts, ts.index[0], 6, [partial, zeros])
    assert len(out) == 2
    factors = [1, 1 / 6, 2 / 6, 3 / 6, 4 / 6, 5 / 6, 1]
    np.testing.assert_allclose(out[0]["c0"], [5 / f for f in factors], rtol=1e-15)
    assert out[0]["c0"].iloc[2] == pytest.approx(15.0, rel=1e-15)
    assert (out[1].fillna(0) == 0).all().all() and np.isnan(out[1].iloc[3, 1])
    pd.testing.assert_frame_equal(partial, before)
    # every ts0 inside the same merged interval gives the same factors
    again = FC.adjust_cummulative_current_features(ts, ts.index[3], 6, [partial])
    pd.testing.assert_frame_equal(again[0], out[0])


def test_cumulative_adjustment_matches_its_formula():
    ts = timestamp_table(1_700_000_010 * NS, 50, cols=3)
    rng = np.random.default_rng(0)
    f = pd.DataFrame(rng.normal(size=ts.shape), index=ts.index, columns=ts.columns)
    length = 30 * 10 * 1e9
    ts0 = np.floor(ts.index[0] / length) * length
    norm = ts - ts0
    expected = f / (norm / length - np.floor((norm - 1) / length))
    out = FC.adjust_cummulative_current_features(ts, ts.index[0], 30, [f])[0]
    pd.testing.assert_frame_equal(out, expected, check_exact=True)
    assert FC.adjust_cummulative_current_features(ts, ts.index[0], 30, []) == []


MAP = {
    "price": 1,
    "Binance_LinearSwap.close_60s": 2,
    "ohlcv|open|6-3600-Bi_Sw": 3,
    "macd|macd0|6-12-26-9-Bi_Sw": 4,
}


@pytest.mark.parametrize("method,patterns,keys", [
    ("keep", ["ohlcv|"], ["ohlcv|open|6-3600-Bi_Sw"]),
    ("drop", ["ohlcv|"], ["macd|macd0|6-12-26-9-Bi_Sw"]),
    (None, ["ohlcv|"], ["ohlcv|open|6-3600-Bi_Sw", "macd|macd0|6-12-26-9-Bi_Sw"]),
    ("", [], ["ohlcv|open|6-3600-Bi_Sw", "macd|macd0|6-12-26-9-Bi_Sw"]),
    ("keep", [], []),
    ("drop", [""], []),
    ("keep", ("nothing", "macd"), ["macd|macd0|6-12-26-9-Bi_Sw"]),
])
def test_select_features(method, patterns, keys):
    original = dict(MAP)
    out = FC.select_features(MAP, {"method": method, "patterns": patterns})
    assert list(out) == keys
    assert all(out[k] is MAP[k] for k in keys)
    assert MAP == original


def test_select_features_reads_one_shot_patterns_once():
    patterns = (p for p in ["macd|", "ohlcv|"])
    out = FC.select_features(MAP, {"method": "keep", "patterns": patterns})
    assert list(out) == ["ohlcv|open|6-3600-Bi_Sw", "macd|macd0|6-12-26-9-Bi_Sw"]


def test_select_features_errors():
    with pytest.raises(ValueError, match="only support keep and drop"):
        FC.select_features(MAP, {"method": "Keep", "patterns": []})
    with pytest.raises(KeyError, match="patterns"):
        FC.select_features(MAP, {"method": None})
    with pytest.raises(KeyError, match="method"):
        FC.select_features(MAP, {"patterns": []})


class Recorder(FC):
    def __init__(self):
        FC.__init__(self, "features")
        self.calls = []

    def add_time_features(self, results_map):
        self.calls.append(("time",))
        results_map["time|day_of_week"] = len(self.calls)
        return results_map

    def add_rsi_features(self, results_map, merge_step, signal_step, exchange_market):
        self.calls.append(("rsi", merge_step, signal_step, exchange_market))
        results_map[f"rsi|rsi|{merge_step}-{signal_step}-Bi_Sw"] = len(self.calls)
        return results_map


def test_process_features_dispatches_in_plan_order_and_selects():
    calc = Recorder()
    assert calc.func_suffix == "features"
    results = {"price": 0}
    plan = {"rsi": [[6, 14, "Binance_LinearSwap"], [30, 14, "Binance_LinearSwap"]], "time": [[]], "macd": []}
    out = calc.process_features(results, plan, {"method": "drop", "patterns": ["30-"]})
    assert calc.calls == [("rsi", 6, 14, "Binance_LinearSwap"), ("rsi", 30, 14, "Binance_LinearSwap"), ("time",)]
    assert out == {"rsi|rsi|6-14-Bi_Sw": 1, "time|day_of_week": 3}
    assert "price" in results and "rsi|rsi|30-14-Bi_Sw" in results


def test_process_features_skips_empty_families_and_reports_missing_methods():
    calc = Recorder()
    assert calc.process_features({}, {"time": [], "ohlcv": None}, {"method": None, "patterns": []}) == {}
    assert calc.calls == []
    with pytest.raises(AttributeError, match="add_ohlcv_features"):
        calc.process_features({}, {"time": [[]], "ohlcv": [[6, 3600, "Binance_LinearSwap"]]},
                              {"method": None, "patterns": []})
    assert calc.calls == [("time",)]


def test_process_features_uses_the_suffix():
    class Exprs(FC):
        def __init__(self):
            FC.__init__(self, "exprs")

        def add_time_exprs(self, results_map):
            results_map["time|time_of_day0"] = "expr"
            return results_map

    assert Exprs().process_features({}, {"time": [[]]}, {"method": "keep", "patterns": ["time"]}) == {
        "time|time_of_day0": "expr"}


@pytest.mark.parametrize("merge_step", [0, 0.0])
def test_rescaling_over_a_zero_merge_step_raises_the_interpreters_division_error(merge_step):
    dump = 10
    idx = pd.Index(np.arange(1, 4) * 10**10, name="ts")
    table = pd.DataFrame(np.ones((3, 2)), index=idx, columns=["A", "B"])
    ts = pd.DataFrame(np.repeat(idx.to_numpy()[:, None], 2, axis=1), index=idx, columns=["A", "B"])
    with pytest.raises(ZeroDivisionError) as e:
        FC.adjust_cummulative_current_features(ts, int(idx[0]), merge_step, [table])
    with pytest.raises(ZeroDivisionError) as plain:
        int(idx[0]) // (merge_step * dump * 1e9)
    assert str(e.value) == str(plain.value)
