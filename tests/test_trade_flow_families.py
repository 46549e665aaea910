"""Trade-flow and candle-engulfing families against plain pandas formulations of their
steps, their names and storing order, and small hand-made maps with known answers."""
import numpy as np
import pandas as pd
import pytest

import ravelquist._ext as rq

from oracles import features as fo
from support.families import assert_window_refused, run_family

EM, REF = "Binance_LinearSwap", "Bybit_LinearSwap"
SELECT_ALL = {"method": None, "patterns": []}


assert_tables = fo.assert_tables


prepared = fo.prepared_map


CASES = [
    ("volume", (3, 300, EM)), ("volume", (6, 600, EM, REF)), ("volume", (1, 60, EM, EM)), ("volume", (3, 250, EM, "")),
    ("directional_volume", (6, 300, EM, REF)), ("directional_volume", (1, 90, EM)),
    ("directional_volume", (6, 90, EM, None)),
    ("count_volume", (6, 350, EM, REF)), ("count_volume", (3, 300, EM)), ("count_volume", (1, 60, EM, EM)),
    ("price_hl_volume", (6, 600, EM, REF)), ("price_hl_volume", (1, 60, EM)), ("price_hl_volume", (3, 650, EM, EM)),
    ("kline_engulfing", (6, 5, 10, EM)), ("kline_engulfing", (3, 2, 4, EM)), ("kline_engulfing", (1, 3, 2, EM)),
    ("kline_engulfing", (3, 1, 3, EM)), ("kline_engulfing", (6, 50, 3, EM)),
]


@pytest.mark.parametrize("family,args", CASES)
def test_family_equals_pandas(calc, fmap, family, args):
    got = run_family(calc, fmap, family, args)
    assert_tables(got, fo.ORACLES[family](fmap, *args))
    for k, v in got.items():  # not a comparison of two empty tables
        values = v.to_numpy()
        assert (np.isfinite(values) & (values != 0)).any() or k.endswith("-Bi_Sw-Bi_Sw"), k


@pytest.mark.parametrize("family,args", [c for c in CASES if c[1][0] != 1])
def test_family_on_a_day_starting_mid_interval(calc, family, args):
    fmap = prepared(calc, first_ts=pd.Timestamp("2024-01-04 00:00:40").value, seed=3)
    assert_tables(run_family(calc, fmap, family, args), fo.ORACLES[family](fmap, *args))


@pytest.mark.parametrize("family", ["volume", "directional_volume", "count_volume", "price_hl_volume"])
def test_reference_market_missing_a_symbol_is_nan_there(calc, family):
    fmap = prepared(calc, ref_missing="CCCUSDT", seed=5)
    got = run_family(calc, fmap, family, (3, 300, EM, REF))
    assert_tables(got, fo.ORACLES[family](fmap, 3, 300, EM, REF))
    diffs = [k for k in got if "_diff|" in k]
    assert diffs and all(got[k]["CCCUSDT"].isna().all() for k in diffs)
    assert all(got[k]["AAAUSDT"].notna().any() for k in diffs)


P = "6-600-Bi_Sw"


@pytest.mark.parametrize("family,args,names", [
    ("volume", (6, 600, EM, REF), ["volume|imbalance|" + P, "volume|imbalance|6-600-By_Sw",
                                   "volume|imbalance_diff|6-600-Bi_Sw-By_Sw",
                                   "volume|ref_trade_ratio|6-600-Bi_Sw-By_Sw"]),
    # the reference's own feature takes the own feature's name and place
    ("volume", (6, 600, EM, EM), ["volume|imbalance|" + P, "volume|imbalance_diff|6-600-Bi_Sw-Bi_Sw",
                                  "volume|ref_trade_ratio|6-600-Bi_Sw-Bi_Sw"]),
    ("directional_volume", (6, 600.0, EM, REF), ["directional_volume|imbalance|6-600.0-Bi_Sw",
                                                 "directional_volume|imbalance|6-600.0-By_Sw",
                                                 "directional_volume|imbalance_diff|6-600.0-Bi_Sw-By_Sw"]),
    ("count_volume", (6, 650, EM), ["count_volume|imbalance0|6-650-Bi_Sw", "count_volume|imbalance1|6-650-Bi_Sw"]),
    ("price_hl_volume", (6, 600, EM, REF), [
        "price_hl_volume|imbalance0|6-600-Bi_Sw", "price_hl_volume|imbalance1|6-600-Bi_Sw",
        "price_hl_volume|imbalance0|6-600-By_Sw", "price_hl_volume|imbalance1|6-600-By_Sw",
        "price_hl_volume|imbalance0_diff|6-600-Bi_Sw-By_Sw", "price_hl_volume|imbalance1_diff|6-600-Bi_Sw-By_Sw"]),
    ("count_volume", (6, 600, EM, EM), [
        "count_volume|imbalance0|" + P, "count_volume|imbalance1|" + P,
        "count_volume|imbalance0_diff|6-600-Bi_Sw-Bi_Sw", "count_volume|imbalance1_diff|6-600-Bi_Sw-Bi_Sw"]),
    ("kline_engulfing", (6, 5, 10, EM), ["kline_engulfing|oc_imbalance|6-5-10-Bi_Sw",
                                         "kline_engulfing|hl_imbalance|6-5-10-Bi_Sw"]),
])
def test_names_and_storing_order(calc, fmap, family, args, names):
    assert list(run_family(calc, fmap, family, args)) == names


def test_a_repeated_call_keeps_first_places(calc, fmap):
    m = dict(fmap)
    calc.add_count_volume_features(m, 6, 600, EM)
    calc.add_volume_features(m, 3, 300, EM)
    first = [k for k in m if "|" in k]
    calc.add_count_volume_features(m, 6, 600, EM, REF)
    assert [k for k in m if "|" in k][:3] == first


@pytest.mark.parametrize("family,args,missing", [
    ("volume", (6, 600, EM), f"{EM}.cspq_60s"),
    ("directional_volume", (3, 300, EM), f"{EM}.cclose_30s"),
    ("count_volume", (6, 600, EM), f"{EM}.cbc_60s"),
    ("price_hl_volume", (6, 600, EM), f"{EM}.clow_60s"),
    ("kline_engulfing", (6, 5, 10, EM), f"{EM}.cspq_60s"),
])
def test_missing_key_names_the_key_and_writes_nothing(calc, fmap, family, args, missing):
    m = {k: v for k, v in fmap.items() if k != missing}
    with pytest.raises(KeyError, match=missing.replace(".", r"\.")):
        getattr(calc, f"add_{family}_features")(m, *args)
    assert not [k for k in m if "|" in k]


@pytest.mark.parametrize("family,ref,missing,written", [
    ("volume", "Kraken_Spot", "Kraken", ["volume|imbalance|6-600-Bi_Sw"]),
    ("volume", "Okex_Spot", "Okex_Spot.bpq_60s", ["volume|imbalance|6-600-Bi_Sw"]),
    ("directional_volume", "Okex_Spot", "Okex_Spot.open_60s", ["directional_volume|imbalance|6-600-Bi_Sw"]),
    ("count_volume", "Okex_Spot", "Okex_Spot.bc_60s",
     ["count_volume|imbalance0|6-600-Bi_Sw", "count_volume|imbalance1|6-600-Bi_Sw"]),
    ("price_hl_volume", "Okex_LinearSwap", "Okex_LinearSwap.high_60s",
     ["price_hl_volume|imbalance0|6-600-Bi_Sw", "price_hl_volume|imbalance1|6-600-Bi_Sw"]),
])
def test_reference_block_fails_after_own_features(calc, fmap, family, ref, missing, written):
    m = dict(fmap)
    with pytest.raises(KeyError, match=missing.replace(".", r"\.")):
        getattr(calc, f"add_{family}_features")(m, 6, 600, EM, ref)
    assert [k for k in m if "|" in k] == written


@pytest.mark.parametrize("family", ["volume", "directional_volume", "count_volume", "price_hl_volume"])
def test_unknown_exchange_fails_before_reading(calc, family):
    with pytest.raises(KeyError, match="Kraken"):
        getattr(calc, f"add_{family}_features")({}, 6, 600, "Kraken_Spot")


@pytest.mark.parametrize("family,args", [
    ("volume", (3, 300, EM, REF)), ("directional_volume", (3, 300, EM)), ("count_volume", (3, 300, EM)),
    ("price_hl_volume", (3, 300, EM)), ("kline_engulfing", (3, 2, 3, EM)),
])
def test_tables_without_rows_have_no_first_time(calc, fmap, family, args):
    m = {k: v.iloc[:0] for k, v in fmap.items()}
    with pytest.raises(IndexError):
        getattr(calc, f"add_{family}_features")(m, *args)
    assert not [k for k in m if "|" in k]


@pytest.mark.parametrize("family,args", [
    ("volume", (6, 50, EM)), ("directional_volume", (3, 20, EM, REF)), ("count_volume", (6, 0, EM)),
    ("price_hl_volume", (3, 29, EM)), ("kline_engulfing", (6, 0, 5, EM)), ("kline_engulfing", (6, 5, 0, EM)),
    ("kline_engulfing", (6, -2, 5, EM)),
])
def test_window_of_no_interval_is_refused(calc, fmap, family, args):
    assert_window_refused(calc, fmap, family, args)


@pytest.mark.parametrize("family,args", [
    ("kline_engulfing", (3, 10**12, 3, EM)), ("kline_engulfing", (3, 2, 10**12, EM)),
    ("volume", (6, 10**15, EM, REF)), ("price_hl_volume", (6, 10**15, EM)),
])
def test_windows_longer_than_the_table_are_nan(calc, fmap, family, args):
    got = run_family(calc, fmap, family, args)
    assert got and all(v.isna().all().all() for v in got.values())


@pytest.mark.parametrize("family,args", [
    ("volume", (6, 600)), ("volume", (6, 600, EM, REF, "x")), ("kline_engulfing", (6, 5, 10)),
])
def test_argument_count(calc, fmap, family, args):
    with pytest.raises(TypeError):
        getattr(calc, f"add_{family}_features")(dict(fmap), *args)


# ---- hand-made maps with merge step 1: every row closes its own interval ----------------

T0 = pd.Timestamp("2024-01-04 00:00:10").value


def small_map(columns, markets=(EM,), **tables):
    """10-second tables (and identical running tables) of the given raw columns; a raw
    column not given is 1.0 everywhere."""
    rows = len(next(iter(tables.values()))[0])
    index = pd.Index(T0 + np.arange(rows, dtype=np.int64) * 10 * 10**9, name="ts")
    cols = pd.Index(columns, name="symbol")
    fmap = {}
    for em in markets:
        for raw in fo.TRADE:
            values = np.array(tables.get(em + ":" + raw, tables.get(raw, np.ones((len(columns), rows)))), float).T
            fmap[f"{em}.{raw}_10s"] = pd.DataFrame(values, index=index, columns=cols)
            fmap[f"{em}.c{raw}_10s"] = fmap[f"{em}.{raw}_10s"].copy()
    return fmap


def test_volume_imbalance_bounds_and_unguarded_ratio(calc):
    # A: buys only, B: sells only, C: no trade; the reference trades both sides everywhere
    fmap = small_map(["A", "B", "C"], (EM, REF), bpq=[[1, 2, 3], [0, 0, 0], [0, 0, 0]],
                     spq=[[0, 0, 0], [4, 5, 6], [0, 0, 0]], **{f"{REF}:bpq": np.ones((3, 3)),
                                                               f"{REF}:spq": np.ones((3, 3))})
    got = run_family(calc, fmap, "volume", (1, 20, EM, REF))
    imb = got["volume|imbalance|1-20-Bi_Sw"]
    assert imb.iloc[0].isna().all()  # a window of two needs two intervals
    assert imb["A"].iloc[1:].tolist() == [1.0, 1.0] and imb["B"].iloc[1:].tolist() == [-1.0, -1.0]
    assert imb["C"].isna().all()
    ratio = got["volume|ref_trade_ratio|1-20-Bi_Sw-By_Sw"]
    assert ratio["C"].iloc[1:].tolist() == [np.inf, np.inf]
    np.testing.assert_allclose(ratio["A"].iloc[1:], [2 / 1.5, 2 / 2.5])


def test_count_volume_averages_notional_over_the_window(calc):
    # A: means bc 3, sc 1, bpq 300, spq 200; B: buy notional 1000 over 4 trades against 250
    # per sell trade: equal averages, though the per-interval averages 100 and 300 are not
    fmap = small_map(["A", "B"], bc=[[3, 3], [1, 3]], sc=[[1, 1], [1, 1]], bpq=[[300, 300], [100, 900]],
                     spq=[[200, 200], [250, 250]])
    got = run_family(calc, fmap, "count_volume", (1, 20, EM))
    np.testing.assert_allclose(got["count_volume|imbalance0|1-20-Bi_Sw"].iloc[1], [0.5, 1 / 3])
    np.testing.assert_allclose(got["count_volume|imbalance1|1-20-Bi_Sw"].iloc[1], [-1 / 3, 0.0], atol=1e-15)


def test_count_volume_one_sided_window(calc):
    fmap = small_map(["A", "B"], bc=[[2, 1], [0, 0]], sc=[[0, 0], [5, 1]], bpq=[[9, 9], [0, 0]],
                     spq=[[0, 0], [7, 7]])
    got = run_family(calc, fmap, "count_volume", (1, 20, EM))
    assert got["count_volume|imbalance0|1-20-Bi_Sw"].iloc[1].tolist() == [1.0, -1.0]
    assert got["count_volume|imbalance1|1-20-Bi_Sw"].iloc[1].isna().all()


def test_price_hl_volume_reads_the_notional_at_the_extremes(calc):
    # A: highest high with notional 300, lowest low with 100; B the reverse; C: two equal
    # highest highs, the earlier (300) counts
    fmap = small_map(["A", "B", "C"], high=[[10, 12, 11], [10, 12, 11], [12, 12, 11]],
                     low=[[9, 10, 8], [9, 10, 8], [9, 10, 8]],
                     bpq=[[50, 300, 100], [50, 100, 300], [300, 200, 100]], spq=np.zeros((3, 3)))
    got = run_family(calc, fmap, "price_hl_volume", (1, 30, EM))
    np.testing.assert_allclose(got["price_hl_volume|imbalance0|1-30-Bi_Sw"].iloc[2], [0.5, -0.5, 0.5])


def test_directional_volume_flat_intervals_count_for_neither_side(calc):
    # A: up 30, flat 50, down 10; B: every interval flat
    fmap = small_map(["A", "B"], open=[[1, 2, 3], [1, 1, 1]], close=[[2, 2, 1], [1, 1, 1]],
                     bpq=[[30, 50, 10], [5, 5, 5]], spq=np.zeros((2, 3)))
    got = run_family(calc, fmap, "directional_volume", (1, 30, EM))["directional_volume|imbalance|1-30-Bi_Sw"]
    np.testing.assert_allclose(got["A"].iloc[2], (30 - 10) / (30 + 10))
    assert got["B"].isna().all()


def test_kline_engulfing_worked_cell(calc):
    # The bar before (open 12, close 11, range 10.5-12.5, notional 40) lies inside the last
    # bar (open 10, close 13, range 9.5-13.5, notional 60): 40 / 100 for body and range.
    # B: the earlier bar opens where the last one opens, so only its range is engulfed.
    fmap = small_map(["A", "B"], open=[[12, 10], [10, 10]], close=[[11, 13], [11, 13]],
                     low=[[10.5, 9.5], [10.5, 9.5]], high=[[12.5, 13.5], [12.5, 13.5]],
                     bpq=[[40, 60], [40, 60]], spq=np.zeros((2, 2)))
    got = run_family(calc, fmap, "kline_engulfing", (1, 2, 1, EM))
    oc, hl = got["kline_engulfing|oc_imbalance|1-2-1-Bi_Sw"], got["kline_engulfing|hl_imbalance|1-2-1-Bi_Sw"]
    assert oc.iloc[0].isna().all() and hl.iloc[0].isna().all()
    np.testing.assert_allclose(oc.iloc[1], [0.4, 0.0])
    np.testing.assert_allclose(hl.iloc[1], [0.4, 0.4])


def test_kline_engulfing_falling_bar_and_idle_window(calc):
    # A: a falling bar engulfing a rising one counts on the down side; B: no notional at all
    fmap = small_map(["A", "B"], open=[[11, 13], [11, 13]], close=[[12, 10], [12, 10]],
                     low=[[10.5, 9.5], [10.5, 9.5]], high=[[12.5, 13.5], [12.5, 13.5]],
                     bpq=[[25, 75], [0, 0]], spq=np.zeros((2, 2)))
    got = run_family(calc, fmap, "kline_engulfing", (1, 2, 1, EM))
    assert got["kline_engulfing|oc_imbalance|1-2-1-Bi_Sw"]["A"].iloc[1] == -0.25
    assert got["kline_engulfing|hl_imbalance|1-2-1-Bi_Sw"]["A"].iloc[1] == -0.25
    assert got["kline_engulfing|oc_imbalance|1-2-1-Bi_Sw"]["B"].isna().all()


# ---- the daily entry --------------------------------------------------------------------

DAY = pd.Timestamp("2024-01-05").value
NS = 10**9
PLAN = {
    "volume": [[6, 600, EM, REF], [1, 60, EM]],
    "directional_volume": [[3, 300, EM, REF]],
    "count_volume": [[6, 350, EM, REF]],
    "kline_engulfing": [[6, 5, 10, EM]],
    "price_hl_volume": [[6, 600, EM, REF]],
}


def test_daily_entry_equals_its_pandas_formulation():
    fmap = fo.make_features_map(rows=1200, first_ts=DAY - 600 * 10 * NS + 10 * NS, seed=11)
    calc = rq.feature.PYFeatureCalculator()
    start, end = DAY + 10 * NS, DAY + 400 * 10 * NS
    got = calc.add_features(fmap, PLAN, SELECT_ALL, start, end)
    exp = fo.oracle_add_features(calc, fmap, PLAN, SELECT_ALL, start, end)
    fo.assert_same_daily(got, exp)
    assert got["kline_engulfing|oc_imbalance|6-5-10-Bi_Sw"].index[0] == start
