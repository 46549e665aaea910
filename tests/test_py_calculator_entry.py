"""The built-in calculator's daily entry: cut bounds, merged tables, selection, basic series."""
import pandas as pd
import pytest

import ravelquist._ext as rq

from oracles import features as fo
from support.plans import time_and_price_families

EM, REF = "Binance_LinearSwap", "Bybit_LinearSwap"
DAY = pd.Timestamp("2024-01-05").value
NS = 10**9


# a raw map over a look-back day and the day: the daily entry adds the merged tables itself
@pytest.fixture(scope="module")
def fmap():
    # one look-back day (cut short), the day, and a look-ahead stretch
    first = DAY - 600 * 10 * NS + 10 * NS
    return fo.make_features_map(rows=1500, first_ts=first, seed=11)


# the time and price families, and a family given no parameter list
PLAN = time_and_price_families(EM, REF) | {"funding_time": []}
SELECT_ALL = {"method": None, "patterns": []}
START, END = DAY + 10 * NS, DAY + 500 * 10 * NS


def test_daily_entry_equals_its_pandas_formulation(fmap):
    calc = rq.feature.PYFeatureCalculator()
    before = {k: v.copy() for k, v in fmap.items()}
    got = calc.add_features(fmap, PLAN, SELECT_ALL, START, END)
    exp = fo.oracle_add_features(calc, fmap, PLAN, SELECT_ALL, START, END)
    fo.assert_same_daily(got, exp)
    # the day's rows only, the caller's map untouched
    assert got["rsi|rsi0|30-3-Bi_Sw"].index[0] == START
    assert got["rsi|rsi0|30-3-Bi_Sw"].index[-1] == END
    assert fmap.keys() == before.keys()
    for k in fmap:
        pd.testing.assert_frame_equal(fmap[k], before[k])


@pytest.mark.parametrize("selector,kept", [
    ({"method": "keep", "patterns": ["ohlcv|", "time|day"]},
     ["time|day_of_week"] + [f"ohlcv|{f}|6-600-Bi_Sw" for f in ("open", "high", "low", "vwap")]
     + ["ohlcv|vwap|6-600-By_Sw", "ohlcv|vwap_diff|6-600-Bi_Sw-By_Sw"]),
    ({"method": "drop", "patterns": ["|"]}, []),
    ({"method": "keep", "patterns": []}, []),
])
def test_selection(fmap, selector, kept):
    plan = {"time": [[]], "ohlcv": [[6, 600, EM, REF]], "rsi": [[6, 4, EM]]}
    got = rq.feature.PYFeatureCalculator().add_features(fmap, plan, selector, START, END)
    assert list(got) == kept + ["price", "move", "funding_rate", "funding_time"]


def test_bad_selector_method_still_raises(fmap):
    with pytest.raises(ValueError, match="only support keep and drop"):
        rq.feature.PYFeatureCalculator().add_features(fmap, {}, {"method": "Keep", "patterns": []}, START, END)


@pytest.mark.parametrize("start,end,first,last", [
    (DAY - 10**15, DAY + 10**15, 0, 1499),     # bounds outside the rows: nothing cut
    (DAY + 10 * NS + 1, DAY + 55 * NS, 601, 604),  # bounds between rows
    (DAY + 100 * NS, DAY + 50 * NS, None, None),   # start after end: no rows
])
def test_cut_bounds(fmap, start, end, first, last):
    got = rq.feature.PYFeatureCalculator().add_features(fmap, {"rsi": [[1, 3, EM]]}, SELECT_ALL, start, end)
    t = got["rsi|rsi0|1-3-Bi_Sw"]
    idx = fmap["price"].index
    if first is None:
        assert len(t) == 0 and list(t.columns) == list(fmap["price"].columns)
    else:
        assert t.index[0] == idx[first] and t.index[-1] == idx[last]
    assert got["price"] is fmap["price"]


def test_families_see_nothing_after_the_day(fmap):
    calc = rq.feature.PYFeatureCalculator()
    got = calc.add_features(fmap, {"macd": [[1, 3, 5, 2, EM]]}, SELECT_ALL, START, END)
    # a future-only change must not move any value up to the end of the day
    changed = {k: v.copy() for k, v in fmap.items()}
    changed[f"{EM}.mclose_10s"].loc[END + 10 * NS:] *= 2
    changed[f"{EM}.price"].loc[END + 10 * NS:] *= 2
    again = calc.add_features(changed, {"macd": [[1, 3, 5, 2, EM]]}, SELECT_ALL, START, END)
    for k in got:
        if "|" in k:
            pd.testing.assert_frame_equal(got[k], again[k])


def test_merged_tables_built_lazily_match_eager(fmap):
    calc = rq.feature.PYFeatureCalculator()
    plan = {"volatility": [[6, 300, EM]], "ohlcv": [[30, 1800, EM, REF]]}
    lazy = calc.add_features(fmap, plan, SELECT_ALL, START, END)

    class Eager(type(calc)):
        pass
    eager_calc = Eager()
    # a plan family without a declarative description forces every merged table up front
    Eager.add_extra_features = lambda self, m, ms: m
    eager = eager_calc.add_features(fmap, {**plan, "extra": [[6]]}, SELECT_ALL, START, END)
    fo.assert_same_daily(lazy, eager)


def test_missing_ten_second_table_fails_before_families(fmap):
    m = {k: v for k, v in fmap.items() if k != f"{REF}.bc_10s"}
    with pytest.raises(KeyError, match="bc_10s"):
        rq.feature.PYFeatureCalculator().add_features(m, {"rsi": [[6, 3, EM]]}, SELECT_ALL, START, END)


def test_empty_plan_returns_basic_series_only(fmap):
    got = rq.feature.PYFeatureCalculator().add_features(fmap, {}, SELECT_ALL, START, END)
    assert list(got) == ["price", "move", "funding_rate", "funding_time"]
    assert all(got[k] is fmap[k] for k in got)


def test_none_map_fails_like_the_mapping_protocol():
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'items'"):
        rq.feature.PYFeatureCalculator().add_features(None, {}, SELECT_ALL, START, END)


def test_merged_interval_tables_of_every_feed():
    fmap = fo.make_features_map(rows=120, feeds=(EM, "Bybit_Spot"), seed=2)
    before = list(fmap)
    calc = rq.feature.PYFeatureCalculator()
    assert calc.add_merged_interval_features(fmap, [6, 30]) is fmap
    added = [k for k in fmap if k not in before]
    assert len([k for k in added if k.startswith(EM)]) == 144
    assert len([k for k in added if k.startswith("Bybit_Spot")]) == 136
    assert added[:4] == [f"{EM}.open_60s", f"{EM}.copen_60s", f"{EM}.open_300s", f"{EM}.copen_300s"]
    assert f"{EM}.funding_rate_300s" in added and "Bybit_Spot.funding_rate_60s" not in added
    m = rq.feature.MergedIntervalFeatureCalculator("sum", 6)
    done, running = m.calculate(fmap[f"{EM}.bq_10s"])
    pd.testing.assert_frame_equal(fmap[f"{EM}.bq_60s"], done)
    pd.testing.assert_frame_equal(fmap[f"{EM}.cbq_60s"], running)
    assert calc.add_merged_interval_features(fmap, []) is fmap and len(fmap) == len(before) + 280


def test_input_features_and_repeated_lists_keep_their_first_place(fmap):
    m = dict(fmap)
    m["old|feature|x"] = fmap["price"] * 2
    plan = {"rsi": [[6, 4, EM], [1, 3, EM], [6, 4, EM]], "time": [[]]}
    got = rq.feature.PYFeatureCalculator().add_features(m, plan, SELECT_ALL, START, END)
    assert list(got)[:6] == ["old|feature|x", "rsi|rsi0|6-4-Bi_Sw", "rsi|rsi1|6-4-Bi_Sw", "rsi|rsi0|1-3-Bi_Sw",
                             "rsi|rsi1|1-3-Bi_Sw", "time|day_of_week"]
    pd.testing.assert_frame_equal(got["old|feature|x"], (fmap["price"] * 2).loc[START:END])


@pytest.mark.parametrize("selector", [
    {"method": "keep", "patterns": ["vwap_diff", "rsi1", "time1"]},
    {"method": "drop", "patterns": ("|vwap|", "macd", "slope")},
])
def test_selected_features_equal_the_formulation(fmap, selector):
    calc = rq.feature.PYFeatureCalculator()
    got = calc.add_features(fmap, PLAN, selector, START, END)
    fo.assert_same_daily(got, fo.oracle_add_features(calc, fmap, PLAN, selector, START, END))


class _NoLoc:
    pass


class _IntLoc:
    loc = 5


@pytest.mark.parametrize("table,error,message", [
    (_NoLoc(), AttributeError, "loc"),
    (_IntLoc(), TypeError, "'int' object is unsliceable"),
])
def test_tables_without_row_slicing(table, error, message):
    with pytest.raises(error, match=message):
        rq.feature.PYFeatureCalculator().add_features({"x": table}, {}, SELECT_ALL, START, END)


def test_reference_feed_with_other_symbols_is_aligned_by_label():
    # the reference feed lacks one symbol: its merged tables, built inside the run, are
    # realigned on the trade feed's labels (absent symbols NaN)
    fmap = fo.make_features_map(rows=900, first_ts=DAY - 600 * 10 * NS + 10 * NS, seed=4, ref_missing="BBBUSDT")
    calc = rq.feature.PYFeatureCalculator()
    plan = {"ohlcv": [[6, 600, EM, REF]], "price_volume_corr": [[6, 300, REF]]}
    got = calc.add_features(fmap, plan, SELECT_ALL, START, END)
    fo.assert_same_daily(got, fo.oracle_add_features(calc, fmap, plan, SELECT_ALL, START, END))
    assert got["ohlcv|vwap|6-600-By_Sw"]["BBBUSDT"].isna().all()
    assert list(got["price_volume_corr|corr0|6-300-By_Sw"].columns) == ["AAAUSDT", "CCCUSDT"]


def test_overridden_family_methods_are_called_by_the_daily_entry(fmap):
    calls = []

    class Traced(rq.feature.PYFeatureCalculator):
        def add_rsi_features(self, features_map, *args):
            calls.append(args)
            return rq.feature.PYFeatureCalculator.add_rsi_features(self, features_map, *args)

    plan = {"rsi": [[6, 4, EM]], "macd": [[1, 3, 5, 2, EM]]}
    got = Traced().add_features(fmap, plan, SELECT_ALL, START, END)
    assert calls == [(6, 4, EM)]
    fo.assert_same_daily(got, rq.feature.PYFeatureCalculator().add_features(fmap, plan, SELECT_ALL, START, END))


def test_merged_tables_are_built_only_for_the_families_that_read_them():
    # a third feed off the time grid: building its merged tables would fail, and no
    # family of the plan reads them
    first = DAY - 600 * 10 * NS + 10 * NS
    fmap = fo.make_features_map(rows=900, first_ts=first, seed=5, feeds=(EM, REF, "Okex_Spot"))
    for k in [k for k in fmap if k.startswith("Okex_Spot.")]:
        fmap[k] = fmap[k].set_axis(fmap[k].index + 1, axis=0)
    plan = {"rsi": [[6, 4, EM]], "ohlcv": [[6, 600, EM, REF]]}
    calc = rq.feature.PYFeatureCalculator()
    got = calc.add_features(fmap, plan, SELECT_ALL, START, END)
    two_feeds = {k: v for k, v in fmap.items() if not k.startswith("Okex_Spot.")}
    fo.assert_same_daily(got, calc.add_features(two_feeds, plan, SELECT_ALL, START, END))
    with pytest.raises(ValueError, match="DUMP_TIME_INTERVAL grid"):
        calc.add_merged_interval_features(dict(fmap), [6])
