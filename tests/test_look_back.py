"""The look-back calculator: each family's history need per feature, the window-start rule,
the check against the days loaded, and the needs against what the built-in calculator reads."""
import numpy as np
import pandas as pd
import pytest

import ravelquist._ext as rq

from support.errors import host_error

OWN, REF, BY = "Binance_LinearSwap", "Binance_Spot", "Bybit_LinearSwap"
NS = 10**9
DAY = 86400
RUN_DATE = "20240104"
DATE_S = pd.Timestamp(RUN_DATE).value // NS
T0_NS = (DATE_S + 10) * NS  # the feature step's start: the date plus one 10-second row
ALL = {"method": None, "patterns": []}

LookBack = rq.feature.LookBackCalculator


def needs(family, *params, start=T0_NS):
    calc = LookBack(start)
    out = getattr(calc, f"add_{family}_look_back")({}, *params)
    return list(out.items())


def same(value, seconds):
    return [(f"{n}", seconds) for n in value]


# (family, parameter list, expected entries in write order) at the day's start plus 10 s, D = 10.
CASES = [
    ("time", [], [("time|day_of_week", 0), ("time|time_of_day0", 0), ("time|time_of_day1", 0)]),
    ("macd", [30, 12, 26, 9, OWN],
     [("macd|macd0|30-12-26-9-Bi_Sw", 7800), ("macd|macd1|30-12-26-9-Bi_Sw", 10200),
      ("macd|macd2|30-12-26-9-Bi_Sw", 10200)]),
    ("macd", [1, 26, 12, 3, OWN],
     [("macd|macd0|1-26-12-3-Bi_Sw", 250), ("macd|macd1|1-26-12-3-Bi_Sw", 270),
      ("macd|macd2|1-26-12-3-Bi_Sw", 270)]),
    ("rsi", [30, 14, OWN], [("rsi|rsi0|30-14-Bi_Sw", 4200), ("rsi|rsi1|30-14-Bi_Sw", 4200)]),
    ("price_move_range", [30, 3600, OWN],
     [("price_move_range|range0|30-3600-Bi_Sw", 3600), ("price_move_range|range1|30-3600-Bi_Sw", 3600)]),
    ("price_move_range", [1, 3600, OWN],
     [("price_move_range|range0|1-3600-Bi_Sw", 3590), ("price_move_range|range1|1-3600-Bi_Sw", 3600)]),
    ("price_trend", [30, 3600, OWN],
     [("price_trend|slope|30-3600-Bi_Sw", 6900), ("price_trend|r2|30-3600-Bi_Sw", 6900),
      ("price_trend|prediction|30-3600-Bi_Sw", 6900)]),
    ("price_trend", [1, 3600, OWN],
     [("price_trend|slope|1-3600-Bi_Sw", 7180), ("price_trend|r2|1-3600-Bi_Sw", 7180),
      ("price_trend|prediction|1-3600-Bi_Sw", 7180)]),
    ("price_volume_corr", [30, 3600, OWN],
     [("price_volume_corr|corr0|30-3600-Bi_Sw", 3600), ("price_volume_corr|corr1|30-3600-Bi_Sw", 3900)]),
    ("ohlcv", [30, 3600, OWN],
     [(f"ohlcv|{f}|30-3600-Bi_Sw", 3600) for f in ("open", "high", "low", "vwap")]),
    ("ohlcv", [30, 3600, OWN, BY],
     [(f"ohlcv|{f}|30-3600-Bi_Sw", 3600) for f in ("open", "high", "low", "vwap")]
     + [("ohlcv|vwap|30-3600-By_Sw", 3600), ("ohlcv|vwap_diff|30-3600-Bi_Sw-By_Sw", 3600)]),
    # the reference vwap takes the own vwap's name and place
    ("ohlcv", [30, 3600, OWN, OWN],
     [(f"ohlcv|{f}|30-3600-Bi_Sw", 3600) for f in ("open", "high", "low", "vwap")]
     + [("ohlcv|vwap_diff|30-3600-Bi_Sw-Bi_Sw", 3600)]),
    ("ohlcv", [30, 3600.0, OWN],
     [(f"ohlcv|{f}|30-3600.0-Bi_Sw", 3600.0) for f in ("open", "high", "low", "vwap")]),
    ("high_low_quantile", [30, 3600, [0.1, 0.9], OWN],
     [("high_low_quantile|high_0.1|30-3600-Bi_Sw", 3600), ("high_low_quantile|low_0.9|30-3600-Bi_Sw", 3600),
      ("high_low_quantile|high_0.9|30-3600-Bi_Sw", 3600), ("high_low_quantile|low_0.1|30-3600-Bi_Sw", 3600)]),
    ("high_low_quantile", [30, 3600, [0.975], OWN],
     [("high_low_quantile|high_0.975|30-3600-Bi_Sw", 3600), ("high_low_quantile|low_0.025|30-3600-Bi_Sw", 3600)]),
    ("high_low_quantile", [30, 3600, [], OWN], []),
    ("volatility", [30, 3600, OWN],
     [("volatility|ret_std|30-3600-Bi_Sw", 3900), ("volatility|std_norm_high|30-3600-Bi_Sw", 3600),
      ("volatility|std_norm_low|30-3600-Bi_Sw", 3600)]),
    ("high_low_time", [30, 3600, OWN],
     [("high_low_time|high_time0|30-3600-Bi_Sw", 3600), ("high_low_time|low_time0|30-3600-Bi_Sw", 3600),
      ("high_low_time|high_low_time_diff|30-3600-Bi_Sw", 3600), ("high_low_time|high_time1|30-3600-Bi_Sw", 6900),
      ("high_low_time|low_time1|30-3600-Bi_Sw", 6900)]),
    # a window shorter than one merged interval: the time means fall back on the window itself
    ("high_low_time", [30, 200, OWN],
     [(f"high_low_time|{f}|30-200-Bi_Sw", 0)
      for f in ("high_time0", "low_time0", "high_low_time_diff", "high_time1", "low_time1")]),
    ("volume", [30, 3600, OWN, BY],
     [("volume|imbalance|30-3600-Bi_Sw", 3600), ("volume|imbalance|30-3600-By_Sw", 3600),
      ("volume|imbalance_diff|30-3600-Bi_Sw-By_Sw", 3600), ("volume|ref_trade_ratio|30-3600-Bi_Sw-By_Sw", 3600)]),
    ("volume", [1, 600, OWN], [("volume|imbalance|1-600-Bi_Sw", 590)]),
    ("volume", [1, 5, OWN], [("volume|imbalance|1-5-Bi_Sw", -10)]),
    ("directional_volume", [30, 3600, OWN, BY],
     [("directional_volume|imbalance|30-3600-Bi_Sw", 3600), ("directional_volume|imbalance|30-3600-By_Sw", 3600),
      ("directional_volume|imbalance_diff|30-3600-Bi_Sw-By_Sw", 3600)]),
    ("count_volume", [30, 3600, OWN, BY],
     [("count_volume|imbalance0|30-3600-Bi_Sw", 3600), ("count_volume|imbalance1|30-3600-Bi_Sw", 3600),
      ("count_volume|imbalance0|30-3600-By_Sw", 3600), ("count_volume|imbalance1|30-3600-By_Sw", 3600),
      ("count_volume|imbalance0_diff|30-3600-Bi_Sw-By_Sw", 3600),
      ("count_volume|imbalance1_diff|30-3600-Bi_Sw-By_Sw", 3600)]),
    ("volume_spike_ohlcv", [30, 3600, OWN, BY],
     [(f"volume_spike_ohlcv|{f}|30-3600-Bi_Sw", 3600) for f in ("open", "high", "low", "close", "vwap")]
     + [("volume_spike_ohlcv|vwap|30-3600-By_Sw", 3600), ("volume_spike_ohlcv|vwap_diff|30-3600-Bi_Sw-By_Sw", 3600)]),
    ("price_hl_volume", [30, 100, OWN], [("price_hl_volume|imbalance0|30-100-Bi_Sw", 0),
                                        ("price_hl_volume|imbalance1|30-100-Bi_Sw", 0)]),
    ("kline_engulfing", [30, 4, 5, OWN],
     [("kline_engulfing|oc_imbalance|30-4-5-Bi_Sw", 2400), ("kline_engulfing|hl_imbalance|30-4-5-Bi_Sw", 2400)]),
    ("kline_engulfing", [1, 4, 5, OWN],
     [("kline_engulfing|oc_imbalance|1-4-5-Bi_Sw", 70), ("kline_engulfing|hl_imbalance|1-4-5-Bi_Sw", 70)]),
    ("spread", [6, 600, OWN],
     [("spread|spread0|Bi_Sw", 0), ("spread|spread1|6-600-Bi_Sw", 600), ("spread|spread2|6-600-Bi_Sw", 600)]),
    ("bbo_idq", [6, 600, OWN], [("bbo_idq|imbalance|6-600-Bi_Sw", 600)]),
    ("bbo_idq", [1, 600, OWN], [("bbo_idq|imbalance|1-600-Bi_Sw", 590)]),
    ("bbo_count", [6, 600, OWN], [("bbo_count|imbalance|6-600-Bi_Sw", 660)]),
    ("bbo_count", [3, 600, OWN], [("bbo_count|imbalance|3-600-Bi_Sw", 630)]),
    ("bbo_count", [1, 600, OWN], [("bbo_count|imbalance|1-600-Bi_Sw", 600)]),
    ("bbo_count", [6, 30, OWN], [("bbo_count|imbalance|6-30-Bi_Sw", 60)]),
    ("bbo_move", [6, 600, OWN], [("bbo_move|net_ratio|6-600-Bi_Sw", 660), ("bbo_move|move|6-600-Bi_Sw", 600)]),
    ("ob_volume", [6, 600, [1, 5], OWN],
     [("ob_volume|imbalance_l1|6-600-Bi_Sw", 600), ("ob_volume|imbalance_l5|6-600-Bi_Sw", 600)]),
    ("ob_volume", [6, 600, [], OWN], []),
    ("ob_center", [6, 600, [1, 5, 1], OWN],
     [("ob_center|center_l1|6-600-Bi_Sw", 600), ("ob_center|center_l5|6-600-Bi_Sw", 600)]),
    ("basis", [6, 600, OWN, REF],
     [("basis|basis0|Bi_Sw-Bi_Sp", 0), ("basis|basis1|6-600-Bi_Sw-Bi_Sp", 600),
      ("basis|basis2|6-600-Bi_Sw-Bi_Sp", 600)]),
    ("fixedstart", [6, OWN],
     [("fixedstart|open0|6-Bi_Sw", 60), ("fixedstart|open1|6-Bi_Sw", 0), ("fixedstart|high0|6-Bi_Sw", 60),
      ("fixedstart|high1|6-Bi_Sw", 0), ("fixedstart|low0|6-Bi_Sw", 60), ("fixedstart|low1|6-Bi_Sw", 0),
      ("fixedstart|imbalance0|6-Bi_Sw", 60), ("fixedstart|imbalance1|6-Bi_Sw", 0),
      ("fixedstart|imbalance2|6-Bi_Sw", 60)]),
    ("fixedstart", [1, OWN],
     [("fixedstart|open0|1-Bi_Sw", 0), ("fixedstart|open1|1-Bi_Sw", -10), ("fixedstart|high0|1-Bi_Sw", 0),
      ("fixedstart|high1|1-Bi_Sw", -10), ("fixedstart|low0|1-Bi_Sw", 0), ("fixedstart|low1|1-Bi_Sw", -10),
      ("fixedstart|imbalance0|1-Bi_Sw", 0), ("fixedstart|imbalance1|1-Bi_Sw", -10),
      ("fixedstart|imbalance2|1-Bi_Sw", 0)]),
    ("funding_rate", [6, 600, OWN],
     [("funding_rate|rate0|Bi_Sw", 0), ("funding_rate|rate1|6-600-Bi_Sw", 600),
      ("funding_rate|rate2|6-600-Bi_Sw", 600)]),
    ("funding_time", [OWN], [("funding_time|time0|Bi_Sw", 0), ("funding_time|time1|Bi_Sw", 0)]),
    ("index", [6, 600, OWN],
     [("index|basis0|Bi_Sw", 0), ("index|basis1|6-600-Bi_Sw", 600), ("index|basis2|6-600-Bi_Sw", 600)]),
]


@pytest.mark.parametrize("family,params,expected", CASES, ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_look_back_rule_gives_the_worked_needs(family, params, expected):
    got = needs(family, *params)
    assert got == expected
    assert [type(v) for _, v in got] == [type(v) for _, v in expected]


def test_every_built_in_family_has_a_look_back_rule():
    built_in = {m[len("add_"):-len("_features")] for m in dir(rq.feature.PYFeatureCalculator)
                if m.startswith("add_") and m.endswith("_features")} - {"", "merged_interval"}
    look_back = {m[len("add_"):-len("_look_back")] for m in dir(LookBack)
                 if m.startswith("add_") and m.endswith("_look_back")}
    assert look_back == built_in
    assert {c[0] for c in CASES} == built_in


def test_parameters_by_keyword_and_floating_step_counts():
    calc = LookBack(T0_NS)
    assert calc.add_volume_look_back({}, merge_step=30, signal_time=3600, trade_exchange_market=OWN) == {
        "volume|imbalance|30-3600-Bi_Sw": 3600}
    got = calc.add_rsi_look_back({}, 30, 14.0, OWN)
    assert got == {"rsi|rsi0|30-14.0-Bi_Sw": 4200.0, "rsi|rsi1|30-14.0-Bi_Sw": 4200.0}
    assert all(type(v) is float for v in got.values())


def test_start_time_is_whole_seconds_and_suffix_dispatches():
    calc = LookBack(T0_NS + 500_000_000)
    assert calc.start_time == DATE_S + 10 and type(calc.start_time) is int
    assert calc.func_suffix == "look_back"
    assert isinstance(calc, rq.feature.FeatureCalculator)


@pytest.mark.parametrize("time,merge_step,steps,raw,expected", [
    (DATE_S + 10, 30, 12, True, DATE_S + 10 - 3600),
    (DATE_S + 10, 30, 12, False, DATE_S - 3300),
    (DATE_S + 10, 1, 12, True, DATE_S + 10 - 110),
    (DATE_S + 10, 1, 12, False, DATE_S + 10 - 110),
    (DATE_S + 10, 30, 0, False, DATE_S + 300),
    (DATE_S + 10.0, 30, 12, True, float(DATE_S + 10 - 3600)),
    (-25, 2, 1, False, -20),  # int() truncates toward zero
    (-15, 2, 1, False, -20),  # // floors
])
def test_calculate_start_time(time, merge_step, steps, raw, expected):
    got = LookBack.calculate_start_time(time, merge_step, steps, raw)
    assert got == expected and type(got) is type(expected)
    assert LookBack(T0_NS).calculate_start_time(time, merge_step, steps, raw) == expected


def test_values_follow_the_dump_interval_read_at_call_time(restore_constants):
    rq.tools.set_constants({"DUMP_TIME_INTERVAL": 5})
    row_after = (DATE_S + 5) * NS
    assert needs("volume", 30, 3600, OWN, start=row_after) == [("volume|imbalance|30-3600-Bi_Sw", 3600)]
    assert needs("kline_engulfing", 30, 4, 5, OWN, start=row_after)[0][1] == 1200
    # ten seconds after the day start is one 5-second row past the first row
    assert needs("volume", 30, 3600, OWN) == [("volume|imbalance|30-3600-Bi_Sw", 3605)]


def test_repeated_parameter_list_keeps_one_entry_per_name_at_its_first_place():
    calc = LookBack(T0_NS)
    m = calc.process_features({}, {"ob_center": [[6, 600, [5], OWN]], "rsi": [[30, 14, OWN]],
                                   "volume": [], "index": [[6, 600, OWN]]} | {"ob_center": [[6, 600, [5], OWN]] * 2},
                              ALL)
    assert list(m) == ["ob_center|center_l5|6-600-Bi_Sw", "rsi|rsi0|30-14-Bi_Sw", "rsi|rsi1|30-14-Bi_Sw",
                       "index|basis0|Bi_Sw", "index|basis1|6-600-Bi_Sw", "index|basis2|6-600-Bi_Sw"]


# ---- failures -----------------------------------------------------------------------

def test_bad_market_fails_before_any_entry():
    m = {}
    with pytest.raises(KeyError):
        LookBack(T0_NS).add_volatility_look_back(m, 30, 3600, "Binance_Future")
    with pytest.raises(ValueError):
        LookBack(T0_NS).add_high_low_quantile_look_back(m, 30, 3600, [], "Binance")
    assert m == {}


@pytest.mark.parametrize("family,params,written", [
    ("ohlcv", [30, 3600, OWN, "Binance_Future"], 4),
    ("count_volume", [30, 3600, OWN, "Nowhere_Spot"], 2),
])
def test_bad_reference_market_fails_after_the_own_entries(family, params, written):
    m = {}
    with pytest.raises(KeyError):
        getattr(LookBack(T0_NS), f"add_{family}_look_back")(m, *params)
    assert len(m) == written and all(v == 3600 for v in m.values())


# A zero merge step fails as the plain arithmetic would: the window n = signal_time // (D x m)
# for the windowed members, int(t0 / D) // m inside the window-start rule for the others.
@pytest.mark.parametrize("zero", [0, 0.0])
@pytest.mark.parametrize("call, division", [
    (lambda c, m, z: c.add_volume_look_back(m, z, 3600, OWN), lambda z: 3600 // (10 * z)),
    (lambda c, m, z: c.add_basis_look_back(m, z, 600, OWN, REF), lambda z: 600 // (10 * z)),
    (lambda c, m, z: c.add_high_low_quantile_look_back(m, z, 600, [0.9], OWN), lambda z: 600 // (10 * z)),
    (lambda c, m, z: c.add_spread_look_back(m, z, 600, OWN), lambda z: 600 // (10 * z)),
    (lambda c, m, z: c.add_macd_look_back(m, z, 12, 26, 9, OWN), lambda z: int(DATE_S / 10) // z),
    (lambda c, m, z: c.add_rsi_look_back(m, z, 14, OWN), lambda z: int(DATE_S / 10) // z),
    (lambda c, m, z: c.add_fixedstart_look_back(m, z, OWN), lambda z: int(DATE_S / 10) // z),
    (lambda c, m, z: c.add_kline_engulfing_look_back(m, z, 4, 5, OWN), lambda z: int(DATE_S / 10) // z),
])
def test_zero_merge_step_raises_the_interpreters_division_error(call, division, zero):
    m = {}
    with pytest.raises(ZeroDivisionError) as e:
        call(LookBack(T0_NS), m, zero)
    assert str(e.value) == host_error(lambda: division(zero))
    assert m == {}


def test_zero_merge_step_fails_after_the_market_lookup():
    with pytest.raises(KeyError):
        LookBack(T0_NS).add_rsi_look_back({}, 0, 14, "Kraken_Spot")


@pytest.mark.parametrize("call", [
    lambda c, m: c.add_rsi_look_back(m, 6, 14, OWN),
    lambda c, m: c.add_fixedstart_look_back(m, 6, OWN),
    lambda c, m: c.add_volume_look_back(m, 6, 600, OWN),
])
def test_zero_dump_interval_is_refused_before_the_map_changes(call, restore_constants):
    restore_constants.DUMP_TIME_INTERVAL = 0
    m = {}
    with pytest.raises(ValueError, match="^DUMP_TIME_INTERVAL must be between 1 and 86400 seconds, got 0$"):
        call(LookBack(T0_NS), m)
    assert m == {}


def test_basis_reference_defaults_to_empty_and_fails_in_the_short_name_lookup():
    calc, m = LookBack(T0_NS), {}
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 2, got 1\)"):
        calc.add_basis_look_back(m, 6, 600, OWN)
    assert m == {}
    # the built-in family keeps the reference required
    with pytest.raises(TypeError):
        rq.feature.PYFeatureCalculator().add_basis_features({}, 6, 600, OWN)


@pytest.mark.parametrize("merge_step, division", [
    (0, lambda: int(DATE_S / 10) // 0),
    (0.0, lambda: int(DATE_S / 10) // 0.0),
])
def test_zero_merge_step_in_the_window_rule_raises_the_interpreters_error(merge_step, division):
    with pytest.raises(ZeroDivisionError) as e:
        LookBack.calculate_start_time(DATE_S, merge_step, 3, True)
    assert str(e.value) == host_error(division)


def test_window_beyond_the_integer_range_is_refused_not_wrapped():
    with pytest.raises(OverflowError):
        needs("rsi", 30, 2**62, OWN)


def test_wrong_parameter_count_is_a_type_error():
    with pytest.raises(TypeError):
        LookBack(T0_NS).add_rsi_look_back({}, 30, OWN)


# ---- the check ------------------------------------------------------------------------

def warning(name, days):
    return f"DataInsufficientWarning: Feature {name} requires look_back_days >= {days}"


class Fixed(LookBack):
    """A calculator whose one family writes given needs."""

    def add_fixed_look_back(self, look_back_map, needs_by_name):
        look_back_map.update(needs_by_name)
        return look_back_map


def check(needs_by_name, days, data_issues=None, selector=ALL):
    data_issues = {} if data_issues is None else data_issues
    out = Fixed(T0_NS).check_look_back(data_issues, {"fixed": [[needs_by_name]]}, selector, days)
    assert out is data_issues
    return out


@pytest.mark.parametrize("needs_by_name,days,expected", [
    ({"a|x|1": DAY}, 1, {}),
    ({"a|x|1": 2 * DAY}, 1, {"all_symbols": [[(1, 0, 0), warning("a|x|1", 2)]]}),
    ({"a|x|1": DAY + 10}, 1, {"all_symbols": [[(1, 0, 0), warning("a|x|1", 2)]]}),
    ({"a|x|1": 90000.0}, 1, {"all_symbols": [[(1, 0, 0), warning("a|x|1", 2)]]}),
    ({"a|x|1": 10, "time|day_of_week": 0, "b|y|1": -10, "c|z|1": 1}, 0,
     {"all_symbols": [[(1, 0, 0), warning("a|x|1", 1)], [(1, 0, 1), warning("c|z|1", 1)]]}),
    ({"a|x|1": 3 * DAY, "b|x|1": 5, "c|x|1": 4 * DAY, "d|x|1": 2 * DAY + 1}, 2,
     {"all_symbols": [[(1, 0, 0), warning("a|x|1", 3)], [(1, 0, 1), warning("c|x|1", 4)],
                      [(1, 0, 2), warning("d|x|1", 3)]]}),
    ({"no_bar": 5 * DAY}, 1, {}),  # not a feature name: never compared
])
def test_check_records_each_shortfall(needs_by_name, days, expected):
    assert check(needs_by_name, days) == expected


def test_check_appends_after_existing_entries_and_counts_from_zero_each_call():
    issues = {"all_symbols": [["earlier"]], "BTCUSDT": [[(0, 2, 0), "x"]]}
    check({"a|x|1": 2 * DAY}, 1, issues)
    check({"a|x|1": 2 * DAY}, 1, issues)
    assert issues == {"all_symbols": [["earlier"], [(1, 0, 0), warning("a|x|1", 2)],
                                      [(1, 0, 0), warning("a|x|1", 2)]],
                      "BTCUSDT": [[(0, 2, 0), "x"]]}


@pytest.mark.parametrize("selector,warned", [
    ({"method": "drop", "patterns": ["long"]}, ["b|short|1"]),
    ({"method": "keep", "patterns": ["long"]}, ["a|long|1"]),
    ({"method": "", "patterns": ["long"]}, ["a|long|1", "b|short|1"]),
])
def test_check_compares_only_selected_features(selector, warned):
    out = check({"a|long|1": 9 * DAY, "b|short|1": 2 * DAY}, 1, selector=selector)
    assert [e[1].split()[2] for e in out["all_symbols"]] == warned


def test_check_on_a_built_in_plan():
    plan = {"time": [[]], "fixedstart": [[360, OWN]], "price_trend": [[30, 43200, OWN]], "volume": [],
            "rsi": [[30, 14, OWN]]}
    out = LookBack(T0_NS).check_look_back({}, plan, ALL, 0)
    assert out == {"all_symbols": [[(1, 0, i), warning(n, d)] for i, (n, d) in enumerate([
        ("fixedstart|open0|360-Bi_Sw", 1), ("fixedstart|high0|360-Bi_Sw", 1), ("fixedstart|low0|360-Bi_Sw", 1),
        ("fixedstart|imbalance0|360-Bi_Sw", 1), ("fixedstart|imbalance2|360-Bi_Sw", 1), ("price_trend|slope|30-43200-Bi_Sw", 1),
        ("price_trend|r2|30-43200-Bi_Sw", 1), ("price_trend|prediction|30-43200-Bi_Sw", 1),
        ("rsi|rsi0|30-14-Bi_Sw", 1), ("rsi|rsi1|30-14-Bi_Sw", 1)])]}
    assert LookBack(T0_NS).check_look_back({}, plan, ALL, 1) == {}


@pytest.mark.parametrize("plan,selector,error", [
    ({"rsi": [[30, 14, OWN]], "nothing": [[1]]}, ALL, AttributeError),
    ({"rsi": [[30, 14, OWN]]}, {"method": "pick", "patterns": []}, ValueError),
])
def test_check_failures_leave_the_issues_unchanged(plan, selector, error):
    issues = {"all_symbols": [["earlier"]]}
    with pytest.raises(error):
        LookBack(T0_NS).check_look_back(issues, plan, selector, 0)
    assert issues == {"all_symbols": [["earlier"]]}


@pytest.mark.parametrize("needs_by_name,days,expected", [
    ({"a|x|1": 1e300}, 1, [[(1, 0, 0), warning("a|x|1", int(np.ceil(1e300 / DAY)))]]),
    ({"a|x|1": float("nan")}, 0, None),
])
def test_check_on_extreme_needs(needs_by_name, days, expected):
    assert check(needs_by_name, days).get("all_symbols") == expected


def test_check_refuses_an_infinite_need_and_days_that_are_not_a_number():
    with pytest.raises(OverflowError):
        check({"a|x|1": float("inf")}, 1)
    with pytest.raises(TypeError):
        check({"a|x|1": 1}, "1")


def test_check_refuses_a_need_that_is_not_a_number():
    issues = {}
    with pytest.raises(TypeError):
        check({"a|x|1": 2 * DAY, "b|x|1": "3"}, 1, issues)
    assert issues == {"all_symbols": [[(1, 0, 0), warning("a|x|1", 2)]]}


# ---- the needs against what the built-in calculator reads --------------------------------

# Families whose windows are finite (the exponentially weighted MACD remembers everything;
# the funding period that funding_time's time1 divides by goes back to the latest funding).
READ_PLANS = [
    ("rsi", [6, 5, OWN]),
    ("price_move_range", [6, 300, OWN]),
    ("price_move_range", [1, 120, OWN]),
    ("price_trend", [6, 600, OWN]),
    ("price_volume_corr", [6, 600, OWN]),
    ("ohlcv", [6, 600, OWN, REF]),
    ("high_low_quantile", [30, 1800, [0.9], OWN]),
    ("volatility", [6, 300, OWN]),
    ("high_low_time", [6, 600, OWN]),
    ("volume", [6, 600, OWN, REF]),
    ("count_volume", [3, 300, OWN]),
    ("kline_engulfing", [6, 5, 10, OWN]),
    ("volume_spike_ohlcv", [6, 600, OWN]),
    ("spread", [6, 300, OWN]),
    ("bbo_count", [30, 1800, OWN]),
    ("bbo_move", [6, 600, OWN]),
    ("ob_volume", [6, 600, [1, 5], OWN]),
    ("basis", [6, 600, OWN, REF]),
    ("index", [6, 300, OWN]),
    ("fixedstart", [30, OWN]),
    ("fixedstart", [1, OWN]),
    ("directional_volume", [6, 600, OWN, REF]),
    ("price_hl_volume", [1, 120, OWN]),
    ("bbo_idq", [1, 60, OWN]),
    ("ob_center", [30, 1800, [1, 25], OWN]),
    ("funding_rate", [6, 600, OWN]),
]


@pytest.fixture(scope="module")
def day_map(read_generated_day):
    """Another day than the twins': the run date and the day before it only (no look-ahead day),
    whose rows before the run date the tests cut."""
    fmap, _ = read_generated_day(RUN_DATE, look_ahead_days=0, symbols=3, days=2, seed=5)
    return fmap


def rows_from(fmap, first_ns):
    """The map with only the rows that end at or after `first_ns`."""
    return {k: v[v.index >= first_ns] if isinstance(v, pd.DataFrame) else v for k, v in fmap.items()}


def day_features(fmap, family, params):
    end = (DATE_S + DAY) * NS
    out = rq.feature.PYFeatureCalculator().add_features(fmap, {family: [params]}, ALL, T0_NS, end)
    return {k: v for k, v in out.items() if k.startswith(family + "|")}


def first_row_differs(a, b):
    x, y = a.iloc[0].to_numpy(float), b.iloc[0].to_numpy(float)
    return not np.array_equal(np.isnan(x), np.isnan(y)) or not np.allclose(x[~np.isnan(x)], y[~np.isnan(y)],
                                                                            rtol=1e-9, atol=0)


@pytest.mark.parametrize("family,params", READ_PLANS, ids=[p[0] + "-" + str(p[1][0]) for p in READ_PLANS])
def test_needs_cover_the_rows_the_built_in_calculator_reads(day_map, family, params):
    look_back = dict(needs(family, *params))
    full = day_features(day_map, family, params)
    assert set(full) == set(look_back)
    for name, seconds in look_back.items():
        cut = day_features(rows_from(day_map, T0_NS - max(seconds, 0) * NS), family, params)
        # the day's values are computed from the kept rows alone; a correlation near zero
        # comes out of running sums that cancel, so it is compared on an absolute scale too
        atol = 1e-8 if "corr" in name else 1e-12
        pd.testing.assert_frame_equal(cut[name], full[name], rtol=1e-9, atol=atol, obj=name)
    # and each distinct need is tight: one merged interval less changes the first row of
    # some feature with that need (which one depends on the data: a window's extreme may
    # not lie in its oldest interval)
    interval = 10 * params[0]
    tight = {}
    for name, seconds in look_back.items():
        if seconds > 0:
            cut = day_features(rows_from(day_map, T0_NS - (seconds - interval) * NS), family, params)
            tight[seconds] = tight.get(seconds, False) or first_row_differs(cut[name], full[name])
    assert all(tight.values()), tight
