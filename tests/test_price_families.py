"""Built-in price families against plain pandas formulations of their steps."""
import re
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest

import ravelquist._ext as rq

from oracles import features as fo
from support.families import assert_window_refused, run_family

EM, REF = "Binance_LinearSwap", "Bybit_LinearSwap"


assert_tables = fo.assert_tables


prepared = fo.prepared_map


# Midnight + 40 s: a table whose first merged interval is partial.
MID_INTERVAL = pd.Timestamp("2024-01-04 00:00:40").value

CASES = [
    ("macd", (6, 4, 9, 3, EM)), ("macd", (1, 3, 3, 2, EM)),
    ("rsi", (3, 5, EM)), ("rsi", (1, 14, EM)),
    ("price_move_range", (6, 300, EM)), ("price_move_range", (3, 95, EM)),
    ("price_trend", (3, 300, EM)), ("price_trend", (1, 60, EM)),
    ("price_volume_corr", (6, 600, EM)), ("price_volume_corr", (1, 120, EM)),
    ("ohlcv", (3, 300, EM)), ("ohlcv", (6, 600, EM, REF)), ("ohlcv", (1, 60, EM, EM)),
    ("high_low_quantile", (6, 600, [0.9, 0.5], EM)), ("high_low_quantile", (3, 240, (0.975, 0.99999), EM)),
    ("volatility", (3, 300, EM)), ("volatility", (1, 90, EM)),
    ("high_low_time", (6, 600, EM)), ("high_low_time", (3, 250, EM)),
]


@pytest.mark.parametrize("family,args", CASES)
def test_family_equals_pandas(calc, fmap, family, args):
    assert_tables(run_family(calc, fmap, family, args), fo.ORACLES[family](fmap, *args))


@pytest.mark.parametrize("family,args", [c for c in CASES if c[1][0] != 1])
def test_family_on_a_day_starting_mid_interval(calc, family, args):
    fmap = prepared(calc, first_ts=MID_INTERVAL, seed=3)
    assert_tables(run_family(calc, fmap, family, args), fo.ORACLES[family](fmap, *args))


def test_reference_market_missing_a_symbol_is_nan_there(calc):
    fmap = prepared(calc, ref_missing="CCCUSDT", seed=5)
    got = run_family(calc, fmap, "ohlcv", (3, 300, EM, REF))
    assert_tables(got, fo.oracle_ohlcv(fmap, 3, 300, EM, REF))
    assert got["ohlcv|vwap_diff|3-300-Bi_Sw-By_Sw"]["CCCUSDT"].isna().all()


def test_float_parameters_keep_their_text_form(calc, fmap):
    got = run_family(calc, fmap, "price_move_range", (6, 300.0, EM))
    assert list(got) == ["price_move_range|range0|6-300.0-Bi_Sw", "price_move_range|range1|6-300.0-Bi_Sw"]
    exp = fo.oracle_price_move_range(fmap, 6, 300, EM)
    np.testing.assert_allclose(got["price_move_range|range1|6-300.0-Bi_Sw"],
                               exp["price_move_range|range1|6-300-Bi_Sw"], rtol=1e-12)


@pytest.mark.parametrize("levels,names", [
    ([0.95, 0.99], ["high_0.95", "low_0.05", "high_0.99", "low_0.01"]),
    ([0.975], ["high_0.975", "low_0.025"]),
    ([0.99999], ["high_0.99999", "low_1e-05"]),
    ([], []),
])
def test_quantile_level_names(calc, fmap, levels, names):
    got = run_family(calc, fmap, "high_low_quantile", (6, 600, levels, EM))
    assert [k.split("|")[1] for k in got] == names


@pytest.mark.parametrize("level", [0.9, 0.95, 0.975, 0.5, 0.99999, 1.5e-05, 2.5e-05, 1.25e-06, 3.5e-07, 0.123456789])
def test_low_level_is_the_complement_rounded_to_the_places_after_the_point(calc, fmap, level):
    # round(1 - q, n), n the characters after the point of str(q), an exponent's included
    low = round(1 - level, len(str(level).split(".")[1]))
    got = run_family(calc, fmap, "high_low_quantile", (6, 600, [level], EM))
    assert [k.split("|")[1] for k in got] == [f"high_{level}", f"low_{low}"]
    lb = rq.feature.LookBackCalculator(fmap["price"].index[0])
    assert [k.split("|")[1] for k in lb.add_high_low_quantile_look_back({}, 6, 600, [level], EM)] == \
        [f"high_{level}", f"low_{low}"]


@pytest.mark.parametrize("level", [1, 1e-05, 0])
def test_quantile_level_without_decimals_is_refused(calc, fmap, level):
    with pytest.raises(ValueError, match="only support quantile levels"):
        calc.add_high_low_quantile_features(dict(fmap), 6, 600, [level], EM)


@pytest.mark.parametrize("family,args", [
    ("price_move_range", (6, 50, EM)), ("price_trend", (6, 59, EM)), ("high_low_time", (3, 20, EM)),
    ("ohlcv", (6, 0, EM)), ("macd", (6, 12, 26, 0, EM)), ("rsi", (6, 0, EM)),
])
def test_window_of_no_interval_is_refused(calc, fmap, family, args):
    assert_window_refused(calc, fmap, family, args)



@pytest.mark.parametrize("family, args, message", [
    ("volatility", (6, "600", EM), "the volatility family's signal_time must be a real number, not str"),
    ("volatility", (6, None, EM), "the volatility family's signal_time must be a real number, not NoneType"),
    ("price_trend", (b"6", 600, EM), "the price_trend family's merge_step must be a real number, not bytes"),
    ("ohlcv", (None, 600, EM), "the ohlcv family's merge_step must be a real number, not NoneType"),
    ("rsi", (6, "14", EM), "the rsi family's signal_step must be a real number, not str"),
    ("macd", (6, 12, None, 9, EM), "the macd family's slow_step must be a real number, not NoneType"),
    ("high_low_quantile", (6, 600, "0.9", EM), "the high_low_quantile family's quantiles must be a list, not str"),
    ("high_low_quantile", (6, 600, None, EM), "the high_low_quantile family's quantiles must be a list, not NoneType"),
    ("high_low_quantile", (6, 600, [0.9, "0.95"], EM), "a level of the high_low_quantile family's quantiles must be "
                                                       "a real number, not str"),
    ("ob_volume", (6, 600, "15", EM), "the ob_volume family's levels must be a list, not str"),  # not levels 1 and 5
    ("ob_center", (6, 600, 5, EM), "the ob_center family's levels must be a list, not int"),
    ("volatility", (6, 600, None), "the volatility family's exchange_market must be text, not NoneType"),
    ("ohlcv", (6, 600, EM, 5), "the ohlcv family's ref_exchange_market must be text, not int"),
    ("basis", (6, 600, EM, None), "the basis family's ref_exchange_market must be text, not NoneType"),
])
@pytest.mark.parametrize("suffix", ["features", "look_back"])
def test_a_parameter_of_the_wrong_type_names_the_family_and_the_parameter(fmap, family, args, message, suffix):
    assert_parameter_refused(fmap, suffix, family, args, TypeError, message)


def assert_parameter_refused(fmap, suffix, family, args, error, message):
    """The family method of the built-in (`features`) or look-back calculator refuses the
    parameters with `error` and exactly `message`, before it writes to the map."""
    calculator = rq.feature.PYFeatureCalculator() if suffix == "features" else \
        rq.feature.LookBackCalculator(fmap["price"].index[0])
    m = {}
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        getattr(calculator, f"add_{family}_{suffix}")(m, *args)
    assert m == {}


@pytest.mark.parametrize("family, args, message", [
    ("rsi", (6.5, 14, EM), "the rsi family's merge_step must be a whole number, got 6.5"),
    ("rsi", (6, 14.5, EM), "the rsi family's signal_step must be a whole number, got 14.5"),
    ("volatility", (6, float("nan"), EM),
     "the volatility family's signal_time in merged intervals must be a whole number, got nan"),
    ("rsi", (9.1e18, 14, EM), "the rsi family's merge_step must be a whole number of at most 9e18 in magnitude, "
                              "got 9.1e+18"),
    ("rsi", (6, 2**63, EM), "the rsi family's signal_step must be a whole number within int64, "
                            "got 9223372036854775808"),
])
@pytest.mark.parametrize("suffix", ["features", "look_back"])
def test_a_count_that_is_not_whole_names_the_family_and_the_parameter(fmap, family, args, message, suffix):
    assert_parameter_refused(fmap, suffix, family, args, ValueError, message)


def test_a_decimal_merge_step_in_a_plan_gives_the_features_of_the_integer(calc, fmap):
    start, end = (int(t) for t in fmap["price"].index[[0, -1]])
    selector = {"method": None, "patterns": []}
    plan = lambda m: {"rsi": [[m, 5, EM]], "volatility": [[m, 300, EM]]}
    got = calc.add_features(dict(fmap), plan(Decimal("6")), selector, start, end)
    exp = calc.add_features(dict(fmap), plan(6), selector, start, end)
    assert list(got) == list(exp)
    for key in exp:
        pd.testing.assert_frame_equal(got[key], exp[key], check_exact=True)


def test_price_trend_is_exact_on_a_long_time_axis(calc):
    # Three days in, the hours axis is ~72 while a one-minute window spans 1/60 hour.
    fmap = fo.make_features_map(rows=500, first_ts=pd.Timestamp("2024-01-04").value + 3 * 86400 * 10**9, seed=9)
    got = run_family(calc, fmap, "price_trend", (1, 60, EM))
    exp = fo.oracle_price_trend(fmap, 1, 60, EM)
    assert_tables(got, exp)
    # the same means in float64 on the absolute axis drift well beyond the tolerance
    mclose = fmap[f"{EM}.mclose_10s"]
    t = fo.ts_table(mclose).sub(mclose.index[0]) / 1e9 / 3600 + 72.0
    y = mclose / fo.stat("mean", 1, 6, mclose)
    m = lambda a: fo.stat("mean", 1, 6, a)
    naive = (m(t * y) - m(t) * m(y)) / (m(t * t) - m(t) ** 2)
    key = "price_trend|slope|1-60-Bi_Sw"
    ok = np.isfinite(exp[key].to_numpy())
    assert np.nanmax(np.abs(naive.to_numpy()[ok] / exp[key].to_numpy()[ok] - 1)) > 1e-9


def test_missing_key_names_the_key_and_writes_nothing(calc, fmap):
    m = {k: v for k, v in fmap.items() if k != f"{EM}.cmclose_60s"}
    with pytest.raises(KeyError, match="cmclose_60s"):
        calc.add_price_trend_features(m, 6, 300, EM)
    assert not [k for k in m if "|" in k]


def test_reference_block_fails_after_own_features(calc, fmap):
    m = dict(fmap)
    with pytest.raises(KeyError):
        calc.add_ohlcv_features(m, 6, 600, EM, "Kraken_Spot")
    assert [k for k in m if "|" in k] == [f"ohlcv|{f}|6-600-Bi_Sw" for f in ("open", "high", "low", "vwap")]


def test_unknown_exchange_fails_before_reading(calc):
    with pytest.raises(KeyError, match="Kraken"):
        calc.add_volatility_features({}, 6, 600, "Kraken_Spot")


def test_time_family(calc):
    idx = pd.Index([pd.Timestamp(t).value for t in
                    ("2024-01-05 00:00:10", "2024-01-06 00:00:00", "2024-01-07 12:00:00")], name="ts")
    fmap = {"price": pd.DataFrame(np.nan, index=idx, columns=pd.Index(["A", "B"], name="symbol"))}
    calc.add_time_features(fmap)
    exp = fo.oracle_time(fmap)
    assert_tables({k: v for k, v in fmap.items() if "|" in k}, exp)
    assert fmap["time|day_of_week"].dtypes.eq(np.int64).all()
    assert fmap["time|day_of_week"]["A"].tolist() == [5, 6, 0]
    assert fmap["time|time_of_day0"]["B"].iloc[2] == -1.0


def test_float_text_matches_python_repr(calc, fmap):
    rng = np.random.default_rng(4)
    values = [60.0, 300.0, 1e16, 1.5e16, 9999999999999998.0, 123456789.125, 1e19, 61.00000000000001, 65.3,
              2.5e-3 * 1e5] + list(60 + rng.exponential(1e6, 40)) + list(10.0 ** rng.uniform(2, 20, 40))
    empty = {k: v.iloc[:0] for k, v in fmap.items()}
    for st in map(float, values):
        got = run_family(calc, empty, "price_move_range", (6, st, EM))
        assert list(got)[0] == f"price_move_range|range0|6-{st!r}-Bi_Sw"
