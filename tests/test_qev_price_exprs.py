"""Expression twins of the price families: each plan runs through the stand-in engine and
through the built-in calculator on a generated market day, and every feature must agree."""
import numpy as np
import pandas as pd
import pytest

from support.qev_day import DAY, NS, OWN, REF, graph_nodes, literal_names, run_both, twin_tables


@pytest.fixture(scope="module")
def generated_day_seed():
    return 11


# (family, parameter lists, names of each list in storing order)
CASES = [
    ("macd", [[6, 12, 26, 9, OWN]],
     ["macd|macd0|6-12-26-9-Bi_Sw", "macd|macd1|6-12-26-9-Bi_Sw", "macd|macd2|6-12-26-9-Bi_Sw"]),
    # steps printed in parameter order, not sorted; raw rows and the reference feed
    ("macd", [[1, 26, 12, 4, REF]],
     ["macd|macd0|1-26-12-4-Bi_Sp", "macd|macd1|1-26-12-4-Bi_Sp", "macd|macd2|1-26-12-4-Bi_Sp"]),
    ("rsi", [[6, 14, OWN]], ["rsi|rsi0|6-14-Bi_Sw", "rsi|rsi1|6-14-Bi_Sw"]),
    ("rsi", [[1, 6, OWN], [30, 3, REF]],
     ["rsi|rsi0|1-6-Bi_Sw", "rsi|rsi1|1-6-Bi_Sw", "rsi|rsi0|30-3-Bi_Sp", "rsi|rsi1|30-3-Bi_Sp"]),
    ("price_move_range", [[6, 300, OWN]], ["price_move_range|range0|6-300-Bi_Sw", "price_move_range|range1|6-300-Bi_Sw"]),
    # a window that is no multiple of the interval is floored but printed as given; raw rows
    ("price_move_range", [[6, 90, REF], [1, 60, OWN]],
     ["price_move_range|range0|6-90-Bi_Sp", "price_move_range|range1|6-90-Bi_Sp",
      "price_move_range|range0|1-60-Bi_Sw", "price_move_range|range1|1-60-Bi_Sw"]),
    ("price_trend", [[6, 300, OWN]],
     ["price_trend|slope|6-300-Bi_Sw", "price_trend|r2|6-300-Bi_Sw", "price_trend|prediction|6-300-Bi_Sw"]),
    ("price_trend", [[1, 120, REF]],
     ["price_trend|slope|1-120-Bi_Sp", "price_trend|r2|1-120-Bi_Sp", "price_trend|prediction|1-120-Bi_Sp"]),
    ("price_volume_corr", [[6, 300, OWN], [1, 60, REF]],
     ["price_volume_corr|corr0|6-300-Bi_Sw", "price_volume_corr|corr1|6-300-Bi_Sw",
      "price_volume_corr|corr0|1-60-Bi_Sp", "price_volume_corr|corr1|1-60-Bi_Sp"]),
    # the reference block after the own features; without a reference (omitted or empty) only the own
    ("ohlcv", [[6, 300, OWN, REF], [1, 60, REF], [30, 1800, OWN, ""]],
     ["ohlcv|open|6-300-Bi_Sw", "ohlcv|high|6-300-Bi_Sw", "ohlcv|low|6-300-Bi_Sw", "ohlcv|vwap|6-300-Bi_Sw",
      "ohlcv|vwap|6-300-Bi_Sp", "ohlcv|vwap_diff|6-300-Bi_Sw-Bi_Sp",
      "ohlcv|open|1-60-Bi_Sp", "ohlcv|high|1-60-Bi_Sp", "ohlcv|low|1-60-Bi_Sp", "ohlcv|vwap|1-60-Bi_Sp",
      "ohlcv|open|30-1800-Bi_Sw", "ohlcv|high|30-1800-Bi_Sw", "ohlcv|low|30-1800-Bi_Sw",
      "ohlcv|vwap|30-1800-Bi_Sw"]),
    # each level's high entry, then the low one at its decimal complement
    ("high_low_quantile", [[6, 600, [0.9, 0.95], OWN], [1, 60, [0.8], REF]],
     ["high_low_quantile|high_0.9|6-600-Bi_Sw", "high_low_quantile|low_0.1|6-600-Bi_Sw",
      "high_low_quantile|high_0.95|6-600-Bi_Sw", "high_low_quantile|low_0.05|6-600-Bi_Sw",
      "high_low_quantile|high_0.8|1-60-Bi_Sp", "high_low_quantile|low_0.2|1-60-Bi_Sp"]),
    ("volatility", [[6, 300, OWN], [1, 60, REF]],
     ["volatility|ret_std|6-300-Bi_Sw", "volatility|std_norm_high|6-300-Bi_Sw", "volatility|std_norm_low|6-300-Bi_Sw",
      "volatility|ret_std|1-60-Bi_Sp", "volatility|std_norm_high|1-60-Bi_Sp", "volatility|std_norm_low|1-60-Bi_Sp"]),
    ("high_low_time", [[6, 600, OWN], [1, 60, REF]],
     [f"high_low_time|{f}|{p}" for p in ("6-600-Bi_Sw", "1-60-Bi_Sp")
      for f in ("high_time0", "low_time0", "high_low_time_diff", "high_time1", "low_time1")]),
]

# The trend line: both fits take each window's moments about its newest point, but the
# engine's axis is hours since the epoch, held in steps of about 6e-11 h against rows 2.8e-3 h
# apart, so its points carry relative errors near 2e-8 of their spacing: the slope and R
# squared are compared on the scale of their own values.
ABSOLUTE = {"price_trend|slope|": 1e-10, "price_trend|r2|": 3e-9}


# Relative 1e-9 on the same formulas; the absolute 1e-12 covers values that are rounding
# residue (the macd line is the difference of two nearly equal price averages, so where it
# crosses zero its relative error is unbounded while its absolute error stays near 1e-16).
@pytest.mark.parametrize("family,lists,names", CASES)
def test_expressions_agree_with_the_built_in_family(qev_calc, day_map, family, lists, names):
    for name, a, b in twin_tables(qev_calc, day_map, family, lists, names):
        atol = next((t for prefix, t in ABSOLUTE.items() if name.startswith(prefix)), 1e-12)
        np.testing.assert_allclose(b.to_numpy(float), a.to_numpy(float), rtol=1e-9, atol=atol, err_msg=name)


@pytest.mark.parametrize("member,args,series", [
    ("add_macd_exprs", (6, 12, 26, 9, OWN),
     [f"{OWN}.price", f"{OWN}.mclose_60s", f"{OWN}.cmclose_60s"]),
    ("add_rsi_exprs", (6, 14, OWN),
     [f"{OWN}.mclose_60s", f"{OWN}.mopen_60s", f"{OWN}.cmclose_60s", f"{OWN}.cmopen_60s"]),
    ("add_rsi_exprs", (1, 14, OWN),
     [f"{OWN}.mclose_10s", f"{OWN}.mopen_10s", f"{OWN}.cmclose_10s", f"{OWN}.cmopen_10s"]),
])
def test_series_read_and_the_map_returned(qev_calc, member, args, series):
    m = {"keep|me|": 1}
    assert getattr(qev_calc, member)(m, *args) is m
    read = {s for name in list(m)[1:] for s in literal_names(m[name])}
    assert read == set(series)


@pytest.mark.parametrize("member,args,series", [
    ("add_price_move_range_exprs", (6, 300, OWN),
     [f"{OWN}.price", f"{OWN}.mhigh_60s", f"{OWN}.mlow_60s", f"{OWN}.cmhigh_60s", f"{OWN}.cmlow_60s"]),
    ("add_price_trend_exprs", (6, 300, OWN), ["ts", f"{OWN}.mclose_60s", f"{OWN}.cmclose_60s"]),
    ("add_price_volume_corr_exprs", (6, 300, OWN),
     ["ts", f"{OWN}.mclose_60s", f"{OWN}.cmclose_60s", f"{OWN}.bpq_60s", f"{OWN}.spq_60s", f"{OWN}.cbpq_60s",
      f"{OWN}.cspq_60s"]),
])
def test_window_family_series(qev_calc, member, args, series):
    m = getattr(qev_calc, member)({}, *args)
    assert {s for e in m.values() for s in literal_names(e)} == set(series)


@pytest.mark.parametrize("member,args,name,shift", [
    ("add_price_move_range_exprs", (6, 300, OWN), "price_move_range|range1|6-300-Bi_Sw", 30),  # the window's rows
    ("add_price_move_range_exprs", (1, 300, OWN), "price_move_range|range1|1-300-Bi_Sw", 30),
    ("add_price_volume_corr_exprs", (6, 300, OWN), "price_volume_corr|corr1|6-300-Bi_Sw", 6),  # one interval
    ("add_volatility_exprs", (6, 300, OWN), "volatility|ret_std|6-300-Bi_Sw", 6),
])
def test_rows_shifted(qev_calc, member, args, name, shift):
    m = getattr(qev_calc, member)({}, *args)
    assert [node.params[0] for node in graph_nodes([m[name]]) if node.op == "shift"] == [shift]


def test_regression_against_a_far_axis(qev_engine):
    # hours since the epoch against a noisy line: the stand-in's fit against np.polyfit on
    # the same points with the axis moved to the window's newest point
    e = qev_engine.expr
    rows, window = 60, 5
    ts = DAY + (np.arange(rows, dtype=np.int64) + 1) * 10 * NS
    rng = np.random.default_rng(4)
    y = 100 + 0.02 * np.arange(rows) + rng.normal(0, 0.01, rows)
    hours = e.Literal("ts") / 1e9 / 3600
    close = e.Literal(f"{OWN}.close_10s")
    exprs = {f"x|{op}|": getattr(e.Ops, f"merge_lr_{op}")(hours, close, 1, window, True, hours, close)
             for op in ("slope", "r2")}
    plan = qev_engine.make_feature_plan(features=qev_engine.FeatureFactory.exprs(exprs), base_interval_secs=10,
                                        symbols=[OWN], merge_steps=[], lookback_days=0)
    data = [pd.DataFrame({"ts": ts, f"{OWN}_AAAUSDT.close_10s": y})]
    got = qev_engine.run_interval_sim(feature_plan=plan, data=data).to_df()
    t = ts / 1e9 / 3600
    for i in range(window - 1, rows):
        x, v = t[i - window + 1:i + 1] - t[i], y[i - window + 1:i + 1]
        slope = np.polyfit(x, v, 1)[0]
        r2 = np.corrcoef(x, v)[0, 1] ** 2
        assert got["x|slope|"][i] == pytest.approx(slope, rel=1e-6)
        assert got["x|r2|"][i] == pytest.approx(r2, rel=1e-6)


def test_interval_names_follow_the_dump_interval_and_float_steps(qev_calc, restore_constants):
    restore_constants.DUMP_TIME_INTERVAL = 5
    m = qev_calc.add_rsi_exprs({}, 6, 14, OWN)
    assert {s for e in m.values() for s in literal_names(e)} >= {f"{OWN}.mclose_30s", f"{OWN}.cmopen_30s"}
    restore_constants.DUMP_TIME_INTERVAL = 10
    m = qev_calc.add_macd_exprs({}, 2.0, 12, 26, 9, OWN)
    assert list(m)[0] == "macd|macd0|2.0-12-26-9-Bi_Sw"
    # the merged interval's length is the integer's: a merge step of 2.0 reads the series of 2
    assert f"{OWN}.mclose_20s" in literal_names(m["macd|macd0|2.0-12-26-9-Bi_Sw"])


@pytest.mark.parametrize("market,error", [("Binance", ValueError), ("Kraken_Spot", KeyError)])
def test_bad_market_fails_before_anything_is_stored(qev_calc, market, error):
    m = {}
    with pytest.raises(error):
        qev_calc.add_macd_exprs(m, 6, 12, 26, 9, market)
    assert m == {}


def test_bad_reference_market_fails_after_the_own_features(qev_calc):
    m = {}
    with pytest.raises(KeyError):
        qev_calc.add_ohlcv_exprs(m, 6, 300, OWN, "Kraken_Spot")
    assert list(m) == ["ohlcv|open|6-300-Bi_Sw", "ohlcv|high|6-300-Bi_Sw", "ohlcv|low|6-300-Bi_Sw",
                       "ohlcv|vwap|6-300-Bi_Sw"]


def test_reference_vwap_reads_the_reference_series(qev_calc):
    m = qev_calc.add_ohlcv_exprs({}, 6, 300, OWN, REF)
    assert set(literal_names(m["ohlcv|vwap|6-300-Bi_Sp"])) == {
        "ts", f"{REF}.price", *(f"{REF}.{c}{r}_60s" for c in ("", "c") for r in ("bq", "sq", "bpq", "spq"))}


def test_equal_fast_and_slow_steps_give_zero_lines(qev_calc, day_map):
    _, expressions = run_both(qev_calc, day_map, {"macd": [[6, 9, 9, 3, OWN]]})
    for feature in ("macd0", "macd1", "macd2"):
        values = expressions[f"macd|{feature}|6-9-9-3-Bi_Sw"].to_numpy()
        assert np.nanmax(np.abs(values)) == 0.0
