"""Raw series derivation, checked against the same derivation written in pandas."""
import numpy as np
import pandas as pd
import pytest

import ravelquist._ext as rq

data = rq.data
C = rq.tools.Constants


@pytest.fixture(scope="module")
def folder(tmp_path_factory, market_data):
    return market_data.make_market_data(str(tmp_path_factory.mktemp("md")), symbols=3, days=2, seed=5,
                                        nan_runs=True)


def raw_map(folder, market, symbol):
    raw, _ = data.read_raw_features(folder["data_dir"], ["main"], False, "Binance", market, symbol, folder["dates"], {})
    return raw


def pandas_derivation(raw, exchange, market, symbol, is_trade, multiplier):
    em, src = f"{exchange}_{market}", f"{exchange}_{market}_{symbol}."
    out = {f"{em}.{r}": raw[src + r] for r in C.get_raw_features(market)}
    multiplied, divided = C.get_multiplied_and_divided_features(market)
    for m in multiplied:
        out[f"{em}.{m}_10s"] = out[f"{em}.{m}_10s"] * multiplier
    for q in divided:
        out[f"{em}.{q}_10s"] = out[f"{em}.{q}_10s"] / multiplier
    for i in C.get_interval_features(market):
        out[f"{em}.c{i}_10s"] = out[f"{em}.{i}_10s"].copy()

    def hours(s, fill):
        nxt = s.ffill() if fill else s.copy()
        f = (nxt - s.index / 1e9) / 3600
        return f.mask(f < 0).rename(s.name)

    for n in C.get_non_interval_features(market):
        if n == "price":
            out[f"{em}.price"] = out[f"{em}.{C.PRICE_SOURCE}_10s"].ffill()
        elif n == "funding_time":
            out[f"{em}.funding_time"] = hours(out[f"{em}.funding_time_sec_10s"], True)
        else:
            out[f"{em}.{n}"] = out[f"{em}.{n}_10s"].ffill()
    if is_trade:
        out["price"] = out[f"{em}.{C.PRICE_SOURCE}_10s"].copy()
        out["move"] = out[f"{em}.{C.MOVE_SOURCE}_10s"].cumsum()
        out["funding_rate"] = out[f"{em}.funding_rate_10s"].copy()
        out["funding_time"] = hours(out[f"{em}.funding_time_sec_10s"], False)
    return out


@pytest.mark.parametrize("market, symbol, is_trade, multiplier, n_keys", [
    ("LinearSwap", "AAAUSDT", True, 1, 81),
    ("LinearSwap", "1000XYZUSDT", False, 1, 77),
    ("Spot", "XYZUSDT", False, 1000, 69),
    ("Spot", "AABUSDT", False, 1, 69),
])
def test_matches_pandas_derivation(folder, market, symbol, is_trade, multiplier, n_keys):
    raw = raw_map(folder, market, symbol)
    got = data.process_raw_features(raw, is_trade, multiplier)
    expected = pandas_derivation(raw, "Binance", market, symbol, is_trade, multiplier)
    assert list(got) == list(expected) and len(got) == n_keys
    for key, series in expected.items():
        pd.testing.assert_series_equal(got[key], series, check_exact=True, obj=key)
        assert got[key].index is not None and got[key].index.name == "ts"


def test_price_and_move_sources_as_set(folder, restore_constants):
    restore_constants.PRICE_SOURCE, restore_constants.MOVE_SOURCE = "mopen", "mc"
    raw = raw_map(folder, "LinearSwap", "AAAUSDT")
    got = data.process_raw_features(raw, True, 1)
    expected = pandas_derivation(raw, "Binance", "LinearSwap", "AAAUSDT", True, 1)
    for key in ("Binance_LinearSwap.price", "price", "move"):
        pd.testing.assert_series_equal(got[key], expected[key], check_exact=True, obj=key)
    assert not got["price"].equals(got["Binance_LinearSwap.mclose_10s"])


def test_key_order_at_defaults(folder):
    got = list(data.process_raw_features(raw_map(folder, "LinearSwap", "AAAUSDT"), True, 1))
    em = "Binance_LinearSwap."
    assert got[0] == em + "open_10s" and got[36] == em + "index_price_10s"
    assert got[37] == em + "copen_10s" and got[72] == em + "cindex_price_10s"
    assert em + "cfunding_time_sec_10s" not in got
    assert got[73:] == [em + "price", em + "funding_rate", em + "funding_time", em + "index_price",
                        "price", "move", "funding_rate", "funding_time"]


def test_multiplier_rescaling_and_inputs_unchanged(folder):
    raw = raw_map(folder, "Spot", "XYZUSDT")
    before = {k: v.copy() for k, v in raw.items()}
    got = data.process_raw_features(raw, False, 1000)
    src = "Binance_Spot_XYZUSDT."
    for name, factor in [("mclose", 1000), ("bid_p", 1000), ("bid_q", 1e-3), ("bid_l5_q", 1e-3), ("bpq", 1),
                         ("bid_l5_pq", 1), ("bbo_mid_move", 1)]:
        value = raw[src + name + "_10s"].to_numpy()
        scaled = value * factor if factor >= 1 else value / 1000
        np.testing.assert_array_equal(got[f"Binance_Spot.{name}_10s"].to_numpy(), scaled)
    np.testing.assert_array_equal(got["Binance_Spot.cmclose_10s"], got["Binance_Spot.mclose_10s"])
    assert got["Binance_Spot.cmclose_10s"] is not got["Binance_Spot.mclose_10s"]
    for k, v in raw.items():
        pd.testing.assert_series_equal(v, before[k])


def frame(**columns):
    index = pd.Index(1704412800 * 10**9 + 10**10 * np.arange(1, 6), name="ts")
    base = {f"Binance_LinearSwap_ABCUSDT.{r}": np.ones(5) for r in C.get_raw_features("LinearSwap")}
    base.update({f"Binance_LinearSwap_ABCUSDT.{k}_10s": np.asarray(v, float) for k, v in columns.items()})
    return {k: pd.Series(v, index=index, name=k) for k, v in base.items()}


def test_price_and_move_gaps():
    nan = np.nan
    got = data.process_raw_features(frame(mclose=[nan, 10, nan, nan, 11], bbo_mid_move=[nan, 1, nan, 2, 3]), 1, 1)
    np.testing.assert_array_equal(got["price"], [nan, 10, nan, nan, 11])
    np.testing.assert_array_equal(got["Binance_LinearSwap.price"], [nan, 10, 10, 10, 11])
    np.testing.assert_array_equal(got["move"], [nan, 1, nan, 3, 6])


FUNDING = 1704441600  # 08:00:00 UTC on 2024-01-05


@pytest.mark.parametrize("ts_seconds, raw, unfilled, filled", [
    ([1704412810], [FUNDING], [28790 / 3600], [28790 / 3600]),
    ([FUNDING], [FUNDING], [0.0], [0.0]),
    ([FUNDING, FUNDING + 10], [FUNDING, np.nan], [0.0, np.nan], [0.0, np.nan]),
    ([FUNDING, FUNDING + 10], [FUNDING, FUNDING + 28800], [0.0, 28790 / 3600], [0.0, 28790 / 3600]),
    ([FUNDING + 10], [FUNDING], [np.nan], [np.nan]),
    ([FUNDING - 20, FUNDING - 10], [np.nan, FUNDING], [np.nan, 10 / 3600], [np.nan, 10 / 3600]),
])
def test_funding_time(ts_seconds, raw, unfilled, filled):
    index = pd.Index(np.asarray(ts_seconds, dtype=np.int64) * 10**9, name="ts")
    series = pd.Series(np.asarray(raw, float), index=index, name="x")
    for flag, expected in ((False, unfilled), (True, filled)):
        got = data.calculate_funding_time(series, flag)
        assert got.name == "x" and got.index.equals(index) and got.dtype == np.float64
        np.testing.assert_allclose(got.to_numpy(), expected, rtol=0, atol=1e-15)
    assert np.isnan(series.iloc[-1]) == np.isnan(raw[-1])  # argument unchanged


def test_failures(folder):
    spot = raw_map(folder, "Spot", "AABUSDT")
    with pytest.raises(KeyError, match="Binance_Spot.funding_rate_10s"):
        data.process_raw_features(spot, True, 1)
    underscored = {k.replace("ABCUSDT", "ABC_USDT"): v for k, v in frame().items()}
    with pytest.raises(ValueError):
        data.process_raw_features(underscored, True, 1)
    lacking = {k: v for k, v in frame().items() if not k.endswith("index_price_10s")}
    with pytest.raises(KeyError, match="Binance_LinearSwap_ABCUSDT.index_price_10s"):
        data.process_raw_features(lacking, True, 1)
    with pytest.raises(ValueError):
        data.process_raw_features({}, True, 1)


def test_unknown_columns_are_left_out():
    raw = frame()
    raw["Binance_LinearSwap_ABCUSDT.extra_10s"] = raw["Binance_LinearSwap_ABCUSDT.open_10s"].rename("x")
    assert not any("extra" in k for k in data.process_raw_features(raw, True, 1))
