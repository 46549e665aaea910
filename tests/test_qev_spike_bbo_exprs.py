"""Expression twins of the volume-at-extreme and best-bid/offer families: each plan runs
through the stand-in engine and through the built-in calculator on a generated market day
(book levels, a LinearSwap trade market and a Spot reference), and every feature must agree."""
import numpy as np
import pandas as pd
import pytest

import ravelquist._ext as rq

from support.qev_day import (DAY, END, NS, OWN, REF, SELECT_ALL, START, graph_nodes, literal_names,
                             twin_tables, validation_run)


@pytest.fixture(scope="module")
def generated_day_seed():
    return 5


def missing(fmap, keys, symbol, first_second, seconds):
    rows = (fmap[keys[0]].index > DAY + first_second * NS) & (fmap[keys[0]].index <= DAY + (first_second + seconds) * NS)
    for key in keys:
        fmap[key].loc[rows, symbol] = np.nan


@pytest.fixture(scope="module")
def gappy_map(day_map):
    """The day with gaps: one symbol's own market halted for 250 s (every raw column and its
    running copy; the price filled over the halt), another symbol's best bid alone missing for
    90 s, and a third one's mid moves 0 for 60 s while its close moves."""
    fmap = {k: v.copy() for k, v in day_map.items()}
    symbols = list(fmap[f"{OWN}.price"].columns)
    raw = [k for k in fmap if k.startswith(OWN + ".") and k.endswith("_10s")]
    missing(fmap, raw, symbols[0], 3600 + 20, 250)
    fmap[f"{OWN}.price"] = fmap[f"{OWN}.mclose_10s"].ffill()
    missing(fmap, [f"{OWN}.bid_p_10s", f"{OWN}.cbid_p_10s"], symbols[1], 7200 + 30, 90)
    for key in (f"{OWN}.bbo_mid_move_10s", f"{OWN}.cbbo_mid_move_10s"):
        moves = fmap[key]
        moves.loc[(moves.index > DAY + 5000 * NS) & (moves.index <= DAY + 5060 * NS), symbols[2]] = 0.0
    return fmap


def names_of(family, members, params):
    return [f"{family}|{m}|{p}" for p, ms in zip(params, members) for m in ms]


VS_OWN = ("open", "high", "low", "close", "vwap")
HL = ("imbalance0", "imbalance1")

# (family, parameter lists, names in storing order). No feature departs from its built-in
# twin; the one documented difference, a market without data, is tested on its own below.
CASES = [
    # the reference block stores only the reference vwap and the difference; without a
    # reference (omitted or empty) only the own features
    ("volume_spike_ohlcv", [[6, 300, OWN, REF], [1, 60, REF], [30, 1800, OWN, ""]],
     [*names_of("volume_spike_ohlcv", [VS_OWN], ["6-300-Bi_Sw"]), "volume_spike_ohlcv|vwap|6-300-Bi_Sp",
      "volume_spike_ohlcv|vwap_diff|6-300-Bi_Sw-Bi_Sp",
      *names_of("volume_spike_ohlcv", [VS_OWN, VS_OWN], ["1-60-Bi_Sp", "30-1800-Bi_Sw"])]),
    # a second reference for the same window: the own features again in their places, then
    # the new reference's (here the own market: its vwap replaces the own one, equal in value)
    ("volume_spike_ohlcv", [[6, 300, OWN, REF], [6, 300, OWN, OWN]],
     [*names_of("volume_spike_ohlcv", [VS_OWN], ["6-300-Bi_Sw"]), "volume_spike_ohlcv|vwap|6-300-Bi_Sp",
      "volume_spike_ohlcv|vwap_diff|6-300-Bi_Sw-Bi_Sp", "volume_spike_ohlcv|vwap_diff|6-300-Bi_Sw-Bi_Sw"]),
    # the reference market's imbalances under its own short name, then the differences
    ("price_hl_volume", [[6, 300, OWN, REF], [1, 60, REF], [30, 1800, OWN, ""]],
     names_of("price_hl_volume", [HL, HL, [f"{m}_diff" for m in HL], HL, HL],
              ["6-300-Bi_Sw", "6-300-Bi_Sp", "6-300-Bi_Sw-Bi_Sp", "1-60-Bi_Sp", "30-1800-Bi_Sw"])),
    # the own market as its own reference: the reference imbalances replace the own ones
    ("price_hl_volume", [[6, 300, OWN, OWN]],
     names_of("price_hl_volume", [HL, [f"{m}_diff" for m in HL]], ["6-300-Bi_Sw", "6-300-Bi_Sw-Bi_Sw"])),
    # the latest spread is named by the market alone: a second window of the same market
    # stores it again in its first place
    ("spread", [[6, 300, OWN], [1, 60, OWN], [3, 90, REF]],
     ["spread|spread0|Bi_Sw", "spread|spread1|6-300-Bi_Sw", "spread|spread2|6-300-Bi_Sw",
      "spread|spread1|1-60-Bi_Sw", "spread|spread2|1-60-Bi_Sw",
      "spread|spread0|Bi_Sp", "spread|spread1|3-90-Bi_Sp", "spread|spread2|3-90-Bi_Sp"]),
    ("bbo_idq", [[6, 300, OWN], [1, 60, REF], [30, 900, OWN]],
     ["bbo_idq|imbalance|6-300-Bi_Sw", "bbo_idq|imbalance|1-60-Bi_Sp", "bbo_idq|imbalance|30-900-Bi_Sw"]),
    ("bbo_count", [[6, 300, OWN], [1, 60, REF], [30, 900, OWN]],
     ["bbo_count|imbalance|6-300-Bi_Sw", "bbo_count|imbalance|1-60-Bi_Sp", "bbo_count|imbalance|30-900-Bi_Sw"]),
    ("bbo_move", [[6, 300, OWN], [1, 60, REF], [30, 900, OWN]],
     names_of("bbo_move", [("net_ratio", "move")] * 3, ["6-300-Bi_Sw", "1-60-Bi_Sp", "30-900-Bi_Sw"])),
]


@pytest.mark.parametrize("day", ["day_map", "gappy_map"])
@pytest.mark.parametrize("family,lists,names", CASES)
def test_expressions_agree_with_the_built_in_family(request, qev_calc, day, family, lists, names):
    for name, a, b in twin_tables(qev_calc, request.getfixturevalue(day), family, lists, names):
        np.testing.assert_allclose(b.to_numpy(float), a.to_numpy(float), rtol=1e-9, atol=1e-12, err_msg=name)


def trade_series(em, pieces, n="60"):
    return {f"{em}.{p}_{n}s" for p in pieces}


FLOWS = ("bq", "sq", "bpq", "spq", "cbq", "csq", "cbpq", "cspq")


@pytest.mark.parametrize("member,args,name,series", [
    ("add_volume_spike_ohlcv_exprs", (6, 300, OWN), "volume_spike_ohlcv|high|6-300-Bi_Sw",
     {"ts", f"{OWN}.price", *trade_series(OWN, ("high", "chigh", "bpq", "spq", "cbpq", "cspq"))}),
    ("add_volume_spike_ohlcv_exprs", (6, 300, OWN, REF), "volume_spike_ohlcv|vwap|6-300-Bi_Sp",
     {"ts", f"{REF}.price", *trade_series(REF, FLOWS)}),
    ("add_price_hl_volume_exprs", (6, 300, OWN, REF), "price_hl_volume|imbalance0|6-300-Bi_Sp",
     {"ts", *trade_series(REF, ("high", "low", "chigh", "clow", "bpq", "spq", "cbpq", "cspq"))}),
    ("add_price_hl_volume_exprs", (1, 300, OWN), "price_hl_volume|imbalance1|1-300-Bi_Sw",
     {"ts", *trade_series(OWN, FLOWS, "10")}),
    # no rescaling, no price: the quotes as read
    ("add_spread_exprs", (6, 300, OWN), "spread|spread2|6-300-Bi_Sw",
     trade_series(OWN, ("bid_p", "ask_p", "cbid_p", "cask_p"))),
    ("add_bbo_idq_exprs", (6, 300, REF), "bbo_idq|imbalance|6-300-Bi_Sp",
     {"ts", *trade_series(REF, ("bid_idq", "ask_idq", "cbid_idq", "cask_idq"))}),
    ("add_bbo_count_exprs", (6, 300, OWN), "bbo_count|imbalance|6-300-Bi_Sw",
     {"ts", *trade_series(OWN, ("mclose", "cmclose", "mc", "cmc"))}),
    # the ratio of the open interval reads the partial sum as it is: no time series
    ("add_bbo_move_exprs", (6, 300, OWN), "bbo_move|net_ratio|6-300-Bi_Sw",
     trade_series(OWN, ("mclose", "cmclose", "bbo_mid_move", "cbbo_mid_move"))),
    ("add_bbo_move_exprs", (6, 300, OWN), "bbo_move|move|6-300-Bi_Sw",
     {"ts", *trade_series(OWN, ("bbo_mid_move", "cbbo_mid_move"))}),
])
def test_series_read(qev_calc, member, args, name, series):
    m = {"keep|me|": 1}
    assert getattr(qev_calc, member)(m, *args) is m
    assert list(m)[0] == "keep|me|"
    assert set(literal_names(m[name])) == series


def test_volume_spike_reads_every_value_at_the_peak_notional(qev_calc):
    # eight located maxima, each with the notional as the reference series (first argument)
    m = qev_calc.add_volume_spike_ohlcv_exprs({}, 6, 300, OWN, REF)
    located = {id(n): n for e in m.values() for n in graph_nodes([e]) if n.op.startswith("merge_loc")}
    assert len(located) == 8 and {n.op for n in located.values()} == {"merge_loc_max"}
    # the stand-in stores (value, cvalue, ref, cref): the reference is the notional sum
    refs = {frozenset(literal_names(n.inputs[2])) for n in located.values()}
    assert refs == {frozenset(trade_series(em, ("bpq", "spq"))) for em in (OWN, REF)}


@pytest.mark.parametrize("member,args,stored", [
    ("add_price_hl_volume_exprs", (6, 300, OWN, "Kraken_Spot"), [f"price_hl_volume|{f}|6-300-Bi_Sw" for f in HL]),
    ("add_volume_spike_ohlcv_exprs", (6, 300, OWN, "Kraken_Spot"),
     [f"volume_spike_ohlcv|{f}|6-300-Bi_Sw" for f in VS_OWN]),
])
def test_bad_reference_market_fails_after_the_own_features(qev_calc, member, args, stored):
    m = {}
    with pytest.raises(KeyError):
        getattr(qev_calc, member)(m, *args)
    assert list(m) == stored


@pytest.mark.parametrize("member,args", [
    ("add_volume_spike_ohlcv_exprs", (6, 300, "Kraken_Spot")),
    ("add_volume_spike_ohlcv_exprs", (6, 300, "Binance")),
    ("add_price_hl_volume_exprs", (6, 300, "Kraken_Spot", REF)),
    ("add_spread_exprs", (6, 300, "Binance_Swap")),
    ("add_bbo_idq_exprs", (6, 300, "Okex")),
    ("add_bbo_count_exprs", (6, 300, "Binance_Linear_Swap")),
    ("add_bbo_move_exprs", (6, 300, "Bitmex_Spot")),
])
def test_bad_own_market_stores_nothing(qev_calc, member, args):
    m = {}
    with pytest.raises((KeyError, ValueError)):
        getattr(qev_calc, member)(m, *args)
    assert m == {}



def test_price_extremes_are_the_reference_series_of_the_notional(qev_calc):
    # (located operation, its reference series) of each lookup; the value is always the notional
    m = qev_calc.add_price_hl_volume_exprs({}, 6, 300, OWN)
    located = {id(n): n for e in m.values() for n in graph_nodes([e]) if n.op.startswith("merge_loc")}
    notional = trade_series(OWN, ("bpq", "spq", "cbpq", "cspq"))
    assert all(set(literal_names(n.inputs[0])) | set(literal_names(n.inputs[1])) <= notional | {"ts"}
               for n in located.values())
    refs = sorted((n.op, tuple(sorted(set(literal_names(n.inputs[2]))))) for n in located.values())
    vwap = tuple(sorted(trade_series(OWN, ("bq", "sq", "bpq", "spq"))))
    assert refs == sorted([("merge_loc_max", (f"{OWN}.high_60s",)), ("merge_loc_min", (f"{OWN}.low_60s",)),
                           ("merge_loc_max", vwap), ("merge_loc_min", vwap)])


def test_own_market_as_reference_gives_zero_differences(qev_calc, day_map):
    expressions, _ = qev_calc.add_features(day_map, {"price_hl_volume": [[6, 300, OWN, OWN]]}, SELECT_ALL, True, 1,
                                       START, END)
    for member in HL:
        diff = expressions[f"price_hl_volume|{member}_diff|6-300-Bi_Sw-Bi_Sw"].to_numpy()
        assert np.isfinite(diff).mean() > 0.5 and np.nanmax(np.abs(diff)) == 0.0



def run_small(qev_engine, exprs, columns, em=OWN):
    """The stand-in run of `exprs` over a few raw 10-second rows of one symbol."""
    n = len(next(iter(columns.values())))
    ts = DAY + (np.arange(n, dtype=np.int64) + 1) * 10 * NS
    data = pd.DataFrame({"ts": ts, **{f"{em}_AAAUSDT.{raw}_10s": np.asarray(v, float) for raw, v in columns.items()}})
    plan = qev_engine.make_feature_plan(features=qev_engine.FeatureFactory.exprs(exprs), base_interval_secs=10,
                                        symbols=[em], merge_steps=[1], lookback_days=0)
    return qev_engine.run_interval_sim(feature_plan=plan, data=[data]).to_df()


# The denominator is the sum of the means' absolute values: a zero side gives the other's sign.
@pytest.mark.parametrize("bid,ask,expected", [
    (-2.0, 0.0, -1.0), (0.0, -2.0, 1.0), (3.0, 0.0, 1.0), (-1.0, 1.0, -1.0), (0.0, 0.0, np.nan)])
def test_bbo_imbalance_with_signed_sums(qev_calc, qev_engine, bid, ask, expected):
    m = qev_calc.add_bbo_idq_exprs({}, 1, 30, OWN)
    out = run_small(qev_engine, m, {"bid_idq": [bid] * 5, "ask_idq": [ask] * 5})
    np.testing.assert_array_equal(out["bbo_idq|imbalance|1-30-Bi_Sw"], [np.nan] * 2 + [expected] * 3)


# Strict comparisons of each close with the one a row earlier: an unchanged close, or the
# first row without an earlier one, counts neither way; no counted row at all is 0 / 0.
@pytest.mark.parametrize("mclose,mc,expected", [
    ([1, 2, 3, 4, 5, 6], [1, 1, 1, 1, 1, 1], [np.nan, np.nan, 1, 1, 1, 1]),
    ([6, 5, 4, 3, 2, 1], [1, 1, 1, 1, 1, 1], [np.nan, np.nan, -1, -1, -1, -1]),
    ([1, 2, 1, 1, 1, 1], [1, 3, 1, 1, 1, 1], [np.nan, np.nan, 0.5, 0.5, -1, np.nan]),
    ([1, 2, 3, 2, 1, 2], [0, 0, 0, 0, 0, 0], [np.nan] * 6),
    ([1, 2, np.nan, 3, 4, 5], [1, 2, 1, 1, 1, 1], [np.nan, np.nan, 1, 1, 1, 1]),
])
def test_bbo_count_imbalance_of_rising_and_falling_rows(qev_calc, qev_engine, mclose, mc, expected):
    m = qev_calc.add_bbo_count_exprs({}, 1, 30, OWN)
    out = run_small(qev_engine, m, {"mclose": mclose, "mc": mc})
    np.testing.assert_allclose(out["bbo_count|imbalance|1-30-Bi_Sw"], expected, rtol=1e-12)


# Nothing guards the ratio: summed moves of 0 give an infinity, and a window holding an
# infinity has no mean, as with the built-in statistic; the first row has no earlier close.
def test_bbo_move_ratio_is_unguarded(qev_calc, qev_engine):
    m = qev_calc.add_bbo_move_exprs({}, 1, 20, OWN)
    mclose, move = [100, 101, 102, 103, 104, 105], [1, 1, 0, 2, 3, 4]
    out = run_small(qev_engine, m, {"mclose": mclose, "bbo_mid_move": move})
    with np.errstate(divide="ignore"):
        ratio = np.abs(np.log(np.array(mclose[1:]) / mclose[:-1])) / move[1:]
    assert np.isinf(ratio[1])
    expected = [np.nan] * 4 + [(ratio[2] + ratio[3]) / 2, (ratio[3] + ratio[4]) / 2]
    np.testing.assert_allclose(out["bbo_move|net_ratio|1-20-Bi_Sw"], expected, rtol=1e-12)
    np.testing.assert_allclose(out["bbo_move|move|1-20-Bi_Sw"], [np.nan, 1, 0.5, 1, 2.5, 3.5], rtol=1e-12)


@pytest.mark.parametrize("member,kwargs,names,series", [
    ("add_spread_exprs", dict(merge_step=6.0, signal_time=300, exchange_market=OWN),
     ["spread|spread0|Bi_Sw", "spread|spread1|6.0-300-Bi_Sw", "spread|spread2|6.0-300-Bi_Sw"],
     {f"{OWN}.cbid_p_60s", f"{OWN}.bid_p_60s"}),
    ("add_volume_spike_ohlcv_exprs",
     dict(merge_step=2, signal_time=60.0, trade_exchange_market=OWN, ref_exchange_market=REF),
     [*(f"volume_spike_ohlcv|{f}|2-60.0-Bi_Sw" for f in VS_OWN), "volume_spike_ohlcv|vwap|2-60.0-Bi_Sp",
      "volume_spike_ohlcv|vwap_diff|2-60.0-Bi_Sw-Bi_Sp"],
     {f"{OWN}.copen_20s", f"{REF}.cspq_20s"}),
])
def test_keywords_and_float_parameters_are_named_as_given(qev_calc, member, kwargs, names, series):
    m = getattr(qev_calc, member)({}, **kwargs)
    assert list(m) == names
    assert series <= {s for e in m.values() for s in literal_names(e)}


def test_series_follow_the_dump_interval(qev_calc, restore_constants):
    restore_constants.DUMP_TIME_INTERVAL = 5
    m = qev_calc.add_bbo_count_exprs({}, 6, 300, OWN)
    assert set(literal_names(m["bbo_count|imbalance|6-300-Bi_Sw"])) == {
        "ts", *trade_series(OWN, ("mclose", "cmclose", "mc", "cmc"), "30")}
    means = [n for n in graph_nodes([m["bbo_count|imbalance|6-300-Bi_Sw"]]) if n.op == "merge_mean"]
    assert len(means) == 2 and {n.params[:2] for n in means} == {(6, 10)}  # 300 s over 6 rows of 5 s


# The expressions check no input: a market the day lacks still gets its features, where the
# built-in family stops at the first missing table, after storing the own features.
def test_a_market_without_data_is_named_not_checked(qev_calc, day_map):
    m = qev_calc.add_price_hl_volume_exprs({}, 6, 300, OWN, "Bybit_LinearSwap")
    assert list(m) == names_of("price_hl_volume", [HL, HL, [f"{x}_diff" for x in HL]],
                               ["6-300-Bi_Sw", "6-300-By_Sw", "6-300-Bi_Sw-By_Sw"])
    built_in = rq.feature.PYFeatureCalculator()
    fmap = built_in.add_merged_interval_features({k: v.copy() for k, v in day_map.items()}, [6])
    with pytest.raises(KeyError, match="Bybit_LinearSwap"):
        built_in.add_price_hl_volume_features(fmap, 6, 300, OWN, "Bybit_LinearSwap")
    assert [k for k in fmap if "|" in k] == names_of("price_hl_volume", [HL], ["6-300-Bi_Sw"])


# A rescaling that returns the wrong number of series fails where it is unpacked: bbo_move
# has stored its first feature by then, the others nothing of the block.
@pytest.mark.parametrize("member,args,stored", [
    ("add_bbo_idq_exprs", (6, 300, OWN), []),
    ("add_bbo_count_exprs", (6, 300, OWN), []),
    ("add_bbo_move_exprs", (6, 300, OWN), ["bbo_move|net_ratio|6-300-Bi_Sw"]),
    ("add_price_hl_volume_exprs", (6, 300, OWN, REF), []),
    ("add_volume_spike_ohlcv_exprs", (6, 300, OWN), []),
])
def test_rescaling_of_the_wrong_length_fails(qev_calc, member, args, stored):
    qev_calc.adjust_cummulative_current_features = lambda ts, ts0, merge_step, features: features + features
    m = {}
    with pytest.raises(ValueError, match="rescaled"):
        getattr(qev_calc, member)(m, *args)
    assert list(m) == stored


# ---- the six families through the daily step and its full validation run ---------------

STEP_PLAN = {"volume_spike_ohlcv": [[6, 600, OWN, REF]], "price_hl_volume": [[30, 1800, OWN, REF]],
             "spread": [[6, 300, OWN]], "bbo_idq": [[1, 60, OWN]], "bbo_count": [[6, 600, REF]],
             "bbo_move": [[30, 1800, OWN]]}


def test_daily_step_validates_every_feature_as_equal(qev_engine, tmp_path, gappy_map):
    fm, _, got = validation_run(tmp_path, gappy_map, {}, STEP_PLAN, "spread|spread0|Bi_Sw")
    names = [k for k in fm if "|" in k]
    assert len(names) == 20 and sorted(got) == sorted(names)
    for name in names:
        assert not got[name].get("no_counterpart"), name
        assert got[name]["max_rel_diff"] < 1e-9, (name, got[name])
