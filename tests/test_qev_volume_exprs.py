"""Expression twins of the trade-volume and candle families: each plan runs through the
stand-in engine and through the built-in calculator on a generated market day, and every
feature must agree. Where the two are written differently the values still agree: the
expression reads the last completed bar of a kline unshifted where the built-in pass steps
back zero rows, and a comparison with a missing price gives 0 in the engine where the
built-in family counts it as neither up nor down."""
import collections

import numpy as np
import pytest

import ravelquist._ext as rq

from support.qev_day import (END, OWN, REF, SELECT_ALL, START, graph_nodes, literal_names, pass_look_back,
                             twin_tables, validation_run)


@pytest.fixture(scope="module")
def generated_day_seed():
    return 11


def pair(feature, params, markets):
    return [f"{feature}|{f}|{params}-{markets}" for f in ("imbalance0", "imbalance1")]


# (family, parameter lists, names of each list in storing order)
CASES = [
    # own, the reference market under its own name, then the two-market features
    ("volume", [[6, 300, OWN, REF]],
     ["volume|imbalance|6-300-Bi_Sw", "volume|imbalance|6-300-Bi_Sp", "volume|imbalance_diff|6-300-Bi_Sw-Bi_Sp",
      "volume|ref_trade_ratio|6-300-Bi_Sw-Bi_Sp"]),
    # without a reference (omitted or empty) only the own; a window floored but printed as given
    ("volume", [[1, 60, OWN], [6, 90, REF, ""]], ["volume|imbalance|1-60-Bi_Sw", "volume|imbalance|6-90-Bi_Sp"]),
    ("directional_volume", [[6, 300, OWN, REF], [1, 60, REF]],
     ["directional_volume|imbalance|6-300-Bi_Sw", "directional_volume|imbalance|6-300-Bi_Sp",
      "directional_volume|imbalance_diff|6-300-Bi_Sw-Bi_Sp", "directional_volume|imbalance|1-60-Bi_Sp"]),
    ("count_volume", [[6, 300, OWN, REF], [30, 1800, OWN]],
     pair("count_volume", "6-300", "Bi_Sw") + pair("count_volume", "6-300", "Bi_Sp")
     + ["count_volume|imbalance0_diff|6-300-Bi_Sw-Bi_Sp", "count_volume|imbalance1_diff|6-300-Bi_Sw-Bi_Sp"]
     + pair("count_volume", "30-1800", "Bi_Sw")),
    # the bars of one kline: three bars of a minute; one bar (only the open bar can engulf
    # it); five bars of one raw row
    ("kline_engulfing", [[6, 3, 12, OWN], [3, 1, 5, REF], [1, 5, 3, OWN]],
     [f"kline_engulfing|{f}|{p}" for p in ("6-3-12-Bi_Sw", "3-1-5-Bi_Sp", "1-5-3-Bi_Sw")
      for f in ("oc_imbalance", "hl_imbalance")]),
]


def assert_same_cells(a, b, name):
    """Same missing cells; finite cells within 1e-9 relative (1e-12 absolute near zero, where a
    difference of two imbalances is rounding residue)."""
    x, y = a.to_numpy(float), b.to_numpy(float)
    assert (np.isnan(x) == np.isnan(y)).all(), name
    np.testing.assert_allclose(y, x, rtol=1e-9, atol=1e-12, err_msg=name)


@pytest.mark.parametrize("family,lists,names", CASES)
def test_expressions_agree_with_the_built_in_family(qev_calc, day_map, family, lists, names):
    for name, a, b in twin_tables(qev_calc, day_map, family, lists, names):
        assert np.nanstd(a.to_numpy(float)) > 0, name
        assert_same_cells(a, b, name)


def series(market, step, *raws):
    return {f"{market}.{r}_{step}s" for r in raws}


@pytest.mark.parametrize("member,args,name,read", [
    ("add_volume_exprs", (6, 300, OWN, REF), "volume|ref_trade_ratio|6-300-Bi_Sw-Bi_Sp",
     {"ts"} | series(OWN, 60, "bpq", "spq", "cbpq", "cspq") | series(REF, 60, "bpq", "spq", "cbpq", "cspq")),
    ("add_volume_exprs", (6, 300, OWN, REF), "volume|imbalance|6-300-Bi_Sp",
     {"ts"} | series(REF, 60, "bpq", "spq", "cbpq", "cspq")),
    ("add_directional_volume_exprs", (1, 60, OWN), "directional_volume|imbalance|1-60-Bi_Sw",
     {"ts"} | series(OWN, 10, "open", "close", "bpq", "spq", "copen", "cclose", "cbpq", "cspq")),
    ("add_count_volume_exprs", (6, 300, OWN, REF), "count_volume|imbalance1|6-300-Bi_Sp",
     {"ts"} | series(REF, 60, "bc", "sc", "bpq", "spq", "cbc", "csc", "cbpq", "cspq")),
    ("add_kline_engulfing_exprs", (6, 3, 12, OWN), "kline_engulfing|hl_imbalance|6-3-12-Bi_Sw",
     {"ts"} | series(OWN, 60, "open", "high", "low", "close", "bpq", "spq", "copen", "cclose", "cbpq", "cspq")),
])
def test_series_read(qev_calc, member, args, name, read):
    m = {"keep|me|": 1}
    assert getattr(qev_calc, member)(m, *args) is m
    assert m["keep|me|"] == 1
    assert set(literal_names(m[name])) == read


def shift_counts(roots):
    return collections.Counter(node.params[0] for node in graph_nodes(roots) if node.op == "shift")


@pytest.mark.parametrize("args,counts", [
    ((6, 3, 12, OWN), {6: 5, 12: 5}),  # the notional and four prices of each earlier bar
    ((1, 2, 12, OWN), {1: 5}),
    ((6, 1, 12, OWN), {}),             # the last completed bar only: compared unshifted
])
def test_engulfed_bars_shifted_by_whole_bars(qev_calc, args, counts):
    m = qev_calc.add_kline_engulfing_exprs({}, *args)
    assert shift_counts(m.values()) == counts


def test_bad_reference_market_fails_after_the_own_features(qev_calc):
    m = {}
    with pytest.raises(KeyError):
        qev_calc.add_count_volume_exprs(m, 6, 300, OWN, "Kraken_Spot")
    assert list(m) == pair("count_volume", "6-300", "Bi_Sw")


@pytest.mark.parametrize("family,args", [
    ("volume", (6, 30, OWN)),            # a window shorter than one interval
    ("count_volume", (6, 59, OWN, REF)),
    ("kline_engulfing", (6, 0, 3, OWN)),
    ("kline_engulfing", (6, 3, 0, OWN)),
])
def test_windows_of_no_interval_refused_by_both(qev_calc, day_map, family, args):
    with pytest.raises(ValueError, match="at least"):
        rq.feature.PYFeatureCalculator().add_features(dict(day_map), {family: [list(args)]}, SELECT_ALL, START, END)
    with pytest.raises(ValueError, match="at least"):
        getattr(qev_calc, f"add_{family}_exprs")({}, *args)


# ---- the full validation run on every family with an expression twin --------------------

# the price and volume groups' twins, as one plan through the validation run
VALIDATED_PLAN = {
    "time": [[]],
    "macd": [[6, 12, 26, 9, OWN]],
    "rsi": [[6, 14, OWN]],
    "price_move_range": [[6, 300, OWN]],
    # the engine's axis, hours since the epoch, is held to about 6e-11 h: a four-hour window
    # keeps the fit to nine digits where shorter ones keep eight
    "price_trend": [[30, 14400, OWN]],
    "price_volume_corr": [[6, 300, OWN], [1, 60, REF]],
    "ohlcv": [[6, 300, OWN, REF]],
    "high_low_quantile": [[6, 600, [0.9], OWN]],
    "volatility": [[6, 300, OWN]],
    "high_low_time": [[6, 600, OWN]],
    "volume": [[6, 300, OWN, REF]],
    "directional_volume": [[6, 300, OWN, REF]],
    "count_volume": [[6, 300, OWN, REF]],
    "kline_engulfing": [[6, 3, 12, OWN]],
}


def test_every_twin_through_the_validation_run(monkeypatch, qev_engine, tmp_path, generated_day):
    fmap, issues = generated_day
    pass_look_back(monkeypatch)
    _, _, got = validation_run(tmp_path, fmap, issues, VALIDATED_PLAN, "time|day_of_week")
    names = [n for n in got if "|" in n]
    assert {n.split("|")[0] for n in names} == set(VALIDATED_PLAN)
    assert all("no_counterpart" not in got[n] for n in names)
    # the weekday expression keeps the fraction of the day; the built-in feature does not
    assert 0 < got["time|day_of_week"]["max_abs_diff"] < 1
    worst = {n: got[n]["max_rel_diff"] for n in names if n != "time|day_of_week"}
    assert max(worst.values()) <= 1e-9, sorted(worst.items(), key=lambda kv: -kv[1])[:5]
