"""Book, basis, funding, fixed-start and volume-spike families against plain pandas
formulations of their steps."""
import numpy as np
import pandas as pd
import pytest

import ravelquist._ext as rq

from oracles import book_basis as ob
from oracles import features as fo
from support.families import assert_window_refused, run_family

EM, REF, SPOT = "Binance_LinearSwap", "Bybit_LinearSwap", "Bybit_Spot"
MID_INTERVAL = pd.Timestamp("2024-01-04 00:00:40").value


assert_tables = fo.assert_tables


def prepared(calc, first_ts=None, feeds=(EM, REF, SPOT), **kw):
    fmap = ob.add_plain_series(fo.make_features_map(rows=360, first_ts=first_ts, feeds=feeds, **kw))
    return calc.add_merged_interval_features(fmap, [3, 6])


# the book and basis families need the spot feed and plain series conftest's map lacks
@pytest.fixture(scope="module")
def fmap(calc):
    return prepared(calc)


CASES = [
    ("spread", (3, 300, EM)), ("spread", (1, 60, SPOT)),
    ("bbo_idq", (6, 600, EM)), ("bbo_idq", (1, 90, EM)),
    ("bbo_count", (3, 300, EM)), ("bbo_count", (1, 100, SPOT)),
    ("bbo_move", (3, 300, EM)), ("bbo_move", (1, 60, EM)),
    ("ob_volume", (6, 600, [1, 5, 25], EM)), ("ob_volume", (1, 60, (15, 1.0), SPOT)),
    ("ob_center", (3, 300, [1, 15], EM)), ("ob_center", (1, 50, [5], EM)), ("ob_center", (6, 300, ["25"], EM)),
    ("basis", (3, 300, EM, SPOT)), ("basis", (1, 60, EM, REF)), ("basis", (6, 600, EM, EM)),
    ("index", (3, 300, EM)), ("index", (1, 90, REF)),
    ("fixedstart", (3, EM)), ("fixedstart", (1, SPOT)),
    ("funding_rate", (6, 600, EM)), ("funding_rate", (1, 60, REF)),
    ("funding_time", (EM,)), ("funding_time", (REF,)),
    ("volume_spike_ohlcv", (3, 300, EM)), ("volume_spike_ohlcv", (6, 600, EM, SPOT)),
    ("volume_spike_ohlcv", (1, 60, EM, EM)),
]


@pytest.mark.parametrize("family,args", CASES)
def test_family_equals_pandas(calc, fmap, family, args):
    assert_tables(run_family(calc, fmap, family, args), fo.ORACLES[family](fmap, *args))


@pytest.mark.parametrize("family,args", [c for c in CASES if c[1][0] not in (1, EM, REF)])
def test_family_on_a_day_starting_mid_interval(calc, family, args):
    fmap = prepared(calc, first_ts=MID_INTERVAL, seed=3)
    assert_tables(run_family(calc, fmap, family, args), fo.ORACLES[family](fmap, *args))


@pytest.mark.parametrize("family,args,names", [
    ("spread", (30, 3600, EM), ["spread|spread0|Bi_Sw", "spread|spread1|30-3600-Bi_Sw",
                                "spread|spread2|30-3600-Bi_Sw"]),
    ("bbo_move", (3, 300, EM), ["bbo_move|net_ratio|3-300-Bi_Sw", "bbo_move|move|3-300-Bi_Sw"]),
    ("ob_volume", (30, 650, [1, 5], EM), ["ob_volume|imbalance_l1|30-650-Bi_Sw",
                                          "ob_volume|imbalance_l5|30-650-Bi_Sw"]),
    ("ob_center", (30, 600, [1.0], EM), ["ob_center|center_l1.0|30-600-Bi_Sw"]),
    ("basis", (30, 3600.0, EM, SPOT), ["basis|basis0|Bi_Sw-By_Sp", "basis|basis1|30-3600.0-Bi_Sw-By_Sp",
                                       "basis|basis2|30-3600.0-Bi_Sw-By_Sp"]),
    ("index", (30, 3600, REF), ["index|basis0|By_Sw", "index|basis1|30-3600-By_Sw", "index|basis2|30-3600-By_Sw"]),
    ("fixedstart", (3, EM), [f"fixedstart|{m}|3-Bi_Sw" for m in
                             ("open0", "open1", "high0", "high1", "low0", "low1",
                              "imbalance0", "imbalance1", "imbalance2")]),
    ("funding_rate", (30, 3600, EM), ["funding_rate|rate0|Bi_Sw", "funding_rate|rate1|30-3600-Bi_Sw",
                                      "funding_rate|rate2|30-3600-Bi_Sw"]),
    ("funding_time", (EM,), ["funding_time|time0|Bi_Sw", "funding_time|time1|Bi_Sw"]),
    ("volume_spike_ohlcv", (30, 3599, EM, SPOT),
     [f"volume_spike_ohlcv|{m}|30-3599-Bi_Sw" for m in ("open", "high", "low", "close", "vwap")]
     + ["volume_spike_ohlcv|vwap|30-3599-By_Sp", "volume_spike_ohlcv|vwap_diff|30-3599-Bi_Sw-By_Sp"]),
])
def test_names_in_storing_order(calc, family, args, names):
    fmap = prepared(calc)
    fmap = calc.add_merged_interval_features(fmap, [30])
    assert list(run_family(calc, fmap, family, args)) == names


@pytest.mark.parametrize("ref", ["", None, False])
def test_volume_spike_without_reference_writes_five(calc, fmap, ref):
    got = run_family(calc, fmap, "volume_spike_ohlcv", (3, 300, EM, ref))
    assert_tables(got, ob.oracle_volume_spike_ohlcv(fmap, 3, 300, EM))


def test_reference_missing_a_symbol_is_nan_there(calc):
    fmap = prepared(calc, ref_missing="CCCUSDT", seed=5)
    for family, args in (("volume_spike_ohlcv", (3, 300, EM, REF)), ("basis", (3, 300, EM, REF))):
        got = run_family(calc, fmap, family, args)
        assert_tables(got, fo.ORACLES[family](fmap, *args))
        assert got[list(got)[-1]]["CCCUSDT"].isna().all()


# (family, args, keys removed from the map, key the error names, features written before it)
MISSING = [
    ("spread", (3, 300, EM), (f"{EM}.cbid_p_30s", f"{EM}.bid_p_30s"), f"{EM}.bid_p_30s", []),
    ("bbo_idq", (3, 300, EM), (f"{EM}.cask_idq_30s",), f"{EM}.cask_idq_30s", []),
    ("bbo_move", (3, 300, EM), (f"{EM}.cbbo_mid_move_30s",), f"{EM}.cbbo_mid_move_30s", []),
    ("ob_volume", (3, 300, [1], EM), (f"{EM}.bid_q_30s", f"{EM}.bid_p_30s"), f"{EM}.bid_p_30s", []),
    ("ob_volume", (3, 300, [1, 7], EM), (), f"{EM}.bid_l7_pq_30s", ["ob_volume|imbalance_l1|3-300-Bi_Sw"]),
    ("ob_center", (3, 300, [1], EM), (f"{EM}.bid_p_30s", f"{EM}.ask_q_30s"), f"{EM}.ask_q_30s", []),
    ("ob_center", (3, 300, [5, 7], EM), (), f"{EM}.bid_l7_q_30s", ["ob_center|center_l5|3-300-Bi_Sw"]),
    ("ob_center", (3, 300, [], EM), (f"{EM}.price",), f"{EM}.price", []),
    ("basis", (3, 300, EM, "Okex_Spot"), (), "Okex_Spot.price", []),
    ("index", (3, 300, SPOT), (), f"{SPOT}.index_price", []),
    ("funding_rate", (3, 300, SPOT), (), f"{SPOT}.funding_rate", []),
    ("funding_time", (SPOT,), (), f"{SPOT}.funding_time", []),
    ("fixedstart", (3, EM), (f"{EM}.cspq_30s",), f"{EM}.cspq_30s", []),
    ("volume_spike_ohlcv", (3, 300, EM), (f"{EM}.cbq_30s", f"{EM}.cclose_30s"), f"{EM}.cclose_30s", []),
    ("volume_spike_ohlcv", (3, 300, EM, "Okex_Spot"), (), "Okex_Spot.price",
     [f"volume_spike_ohlcv|{m}|3-300-Bi_Sw" for m in ("open", "high", "low", "close", "vwap")]),
]


@pytest.mark.parametrize("family,args,removed,named,written", MISSING)
def test_missing_input_names_the_first_key_in_read_order(calc, fmap, family, args, removed, named, written):
    m = {k: v for k, v in fmap.items() if k not in removed}
    with pytest.raises(KeyError) as err:
        getattr(calc, f"add_{family}_features")(m, *args)
    assert err.value.args[0] == named
    assert [k for k in m if "|" in k] == written


def test_empty_levels(calc, fmap):
    assert run_family(calc, fmap, "ob_volume", (3, 300, [], EM)) == {}
    assert run_family(calc, fmap, "ob_center", (3, 300, [], EM)) == {}


@pytest.mark.parametrize("family,args,error", [
    ("basis", (3, 300, "Kraken_Spot", "Okex"), KeyError),
    ("basis", (3, 300, EM, ""), ValueError),
    ("basis", (3, 300, EM, "Okex"), ValueError),
    ("funding_time", ("Binance",), ValueError),
    ("ob_volume", (3, 300, 5, EM), TypeError),
])
def test_bad_parameters_fail_before_reading(calc, family, args, error):
    m = {}
    with pytest.raises(error):
        getattr(calc, f"add_{family}_features")(m, *args)
    assert m == {}


@pytest.mark.parametrize("family,args", [
    ("spread", (3, 20, EM)), ("bbo_idq", (6, 59, EM)), ("bbo_count", (1, 9, EM)), ("bbo_move", (3, 0, EM)),
    ("ob_volume", (3, 20, [1], EM)), ("ob_volume", (3, 20, [], EM)), ("ob_center", (3, 20, [], EM)),
    ("basis", (3, 20, EM, REF)), ("index", (3, 20, EM)), ("funding_rate", (6, 30, EM)),
    ("volume_spike_ohlcv", (6, 50, EM, REF)),
])
def test_window_of_no_interval_is_refused(calc, fmap, family, args):
    assert_window_refused(calc, fmap, family, args)


def test_funding_period_rises(calc):
    idx = pd.Index(pd.Timestamp("2024-01-04").value + np.arange(12) * 10**10, name="ts")
    hours = {"A": [2.0, 2.5, 2.4, 3.5, 3.4, np.nan, 8.0, 7.9, 0.3, 0.4, 0.0, 3.2],
             "B": [1.0, 0.9, 0.8, 0.7, 0.6, 0.5, 0.4, 0.3, 0.2, 0.1, 0.0, -0.1]}
    fmap = {f"{EM}.funding_time": pd.DataFrame(hours, index=idx).rename_axis(columns="symbol")}
    got = run_family(calc, fmap, "funding_time", (EM,))
    assert_tables(got, ob.oracle_funding_time(fmap, EM))
    time1 = got["funding_time|time1|Bi_Sw"]
    # halves round to even; a rise after NaN starts no period; a rise below 0.5 rounds to 0
    np.testing.assert_array_equal(time1["A"].to_numpy(), [np.nan, 2.5 / 2, 2.4 / 2, 3.5 / 4, 3.4 / 4, np.nan, 8.0 / 4,
                                                          7.9 / 4, 0.3 / 4, np.inf, np.nan, 3.2 / 3])
    assert time1["B"].isna().all()


def test_zero_denominators_give_ieee_values(calc):
    fmap = fo.make_features_map(rows=120, feeds=(EM,), seed=7)
    for raw in ("bid_idq", "ask_idq", "bid_q", "ask_q", "bid_l5_pq", "mc", "bbo_mid_move"):
        for key in (f"{EM}.{raw}_10s", f"{EM}.c{raw}_10s"):
            t = fmap[key].copy()
            t.iloc[20:60, 0] = 0.0
            fmap[key] = t
    fmap = calc.add_merged_interval_features(fmap, [3])
    with np.errstate(all="ignore"):
        for family, args in (("bbo_idq", (3, 60, EM)), ("ob_volume", (1, 30, [1, 5], EM)),
                             ("ob_center", (3, 90, [1], EM)), ("bbo_count", (3, 60, EM)),
                             ("bbo_move", (3, 60, EM))):
            got = run_family(calc, fmap, family, args)
            assert_tables(got, fo.ORACLES[family](fmap, *args))
            assert not np.isfinite(got[list(got)[0]]["AAAUSDT"].to_numpy()).all()


def test_same_reference_market_gives_zero_difference(calc, fmap):
    got = run_family(calc, fmap, "volume_spike_ohlcv", (3, 300, EM, EM))
    assert list(got)[-2:] == ["volume_spike_ohlcv|vwap|3-300-Bi_Sw", "volume_spike_ohlcv|vwap_diff|3-300-Bi_Sw-Bi_Sw"]
    diff = got["volume_spike_ohlcv|vwap_diff|3-300-Bi_Sw-Bi_Sw"].to_numpy()
    vwap = got["volume_spike_ohlcv|vwap|3-300-Bi_Sw"].to_numpy()
    assert (diff[np.isfinite(vwap)] == 0).all() and np.isnan(diff[~np.isfinite(vwap)]).all()


DAY = pd.Timestamp("2024-01-05").value
NS = 10**9
PLAN = {
    "spread": [[6, 300, EM]], "bbo_idq": [[1, 60, EM]], "bbo_count": [[30, 1800, EM]], "bbo_move": [[6, 600, EM]],
    "ob_volume": [[6, 600, [1, 5], EM]], "ob_center": [[30, 1800, [1, 25], EM]],
    "basis": [[6, 600, EM, REF]], "index": [[6, 300, EM]], "fixedstart": [[30, EM]],
    "funding_rate": [[6, 600, EM]], "funding_time": [[EM]],
    "volume_spike_ohlcv": [[6, 600, EM], [30, 1800, EM, REF]],
}


@pytest.mark.parametrize("selector", [
    {"method": None, "patterns": []},
    {"method": "keep", "patterns": ["basis0", "|time1|", "vwap"]},
])
def test_daily_entry_equals_its_pandas_formulation(selector):
    fmap = ob.add_plain_series(fo.make_features_map(rows=1500, first_ts=DAY - 600 * 10 * NS + 10 * NS, seed=11))
    start, end = DAY + 10 * NS, DAY + 500 * 10 * NS
    calc = rq.feature.PYFeatureCalculator()
    got = calc.add_features(fmap, PLAN, selector, start, end)
    exp = fo.oracle_add_features(calc, fmap, PLAN, selector, start, end)
    basic = ("price", "move", "funding_rate", "funding_time")
    assert list(got) == list(exp)
    assert_tables({k: v for k, v in got.items() if k not in basic}, {k: v for k, v in exp.items() if k not in basic})


def test_daily_entry_builds_only_the_merged_tables_the_plan_reads():
    # a third feed off the time grid: building its merged tables would fail, and no family
    # of the plan reads them, so every call of the plan runs on the tables it reads
    fmap = ob.add_plain_series(fo.make_features_map(rows=900, first_ts=DAY - 600 * 10 * NS + 10 * NS, seed=5,
                                                    feeds=(EM, REF, "Okex_Spot")))
    for k in [k for k in fmap if k.startswith("Okex_Spot.")]:
        fmap[k] = fmap[k].set_axis(fmap[k].index + 1, axis=0)
    calc = rq.feature.PYFeatureCalculator()
    selector = {"method": None, "patterns": []}
    got = calc.add_features(fmap, PLAN, selector, DAY + 10 * NS, DAY + 250 * 10 * NS)
    two_feeds = {k: v for k, v in fmap.items() if not k.startswith("Okex_Spot.")}
    exp = fo.oracle_add_features(calc, two_feeds, PLAN, selector, DAY + 10 * NS, DAY + 250 * 10 * NS)
    basic = ("price", "move", "funding_rate", "funding_time")
    assert list(got) == list(exp)
    assert_tables({k: v for k, v in got.items() if k not in basic}, {k: v for k, v in exp.items() if k not in basic})


@pytest.mark.parametrize("family,args", [
    ("bbo_idq", (3, 300, EM)), ("bbo_count", (1, 60, EM)), ("volume_spike_ohlcv", (3, 300, EM, REF)),
    # the spread's window mean reads the first row's time stamp
    ("spread", (3, 300, EM)), ("spread", (1, 60, EM)),
])
def test_tables_without_rows_fail_at_the_first_row(calc, fmap, family, args):
    empty = {k: v.iloc[:0] for k, v in fmap.items()}
    keys = list(empty)
    with pytest.raises(IndexError, match="index 0 is out of bounds for axis 0 with size 0"):
        getattr(calc, f"add_{family}_features")(empty, *args)
    assert list(empty) == keys  # nothing written


@pytest.mark.parametrize("family,args", [c for c in CASES if c[0] not in ("bbo_idq", "bbo_count", "bbo_move",
                                                                           "volume_spike_ohlcv", "spread")])
def test_tables_without_rows_give_empty_features(calc, fmap, family, args):
    empty = {k: v.iloc[:0] for k, v in fmap.items()}
    got = run_family(calc, empty, family, args)
    assert list(got) == list(fo.ORACLES[family](fmap, *args))
    assert all(v.shape == (0, 3) for v in got.values())
