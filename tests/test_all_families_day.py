"""One plan naming every built-in family, run by the daily entry on a generated market day and
compared with the pandas formulation of each family."""
import numpy as np
import pandas as pd
import pytest

import ravelquist._ext as rq

import oracle_book_basis  # noqa: F401  (adds the book and basis families to the oracles)
import pandas_oracle as fo

OWN, REF = "Binance_LinearSwap", "Binance_Spot"
RUN_DATE = "20240104"
NS = 10**9

# Every family with one or two parameter lists, own and reference blocks mixed.
PLAN = {
    "time": [[]],
    "macd": [[6, 4, 9, 3, OWN]],
    "rsi": [[1, 6, OWN], [30, 3, OWN]],
    "price_move_range": [[6, 300, OWN]],
    "price_trend": [[6, 600, OWN]],
    "price_volume_corr": [[1, 60, OWN]],
    "ohlcv": [[6, 600, OWN, REF]],
    "high_low_quantile": [[30, 1800, [0.9], OWN]],
    "volatility": [[6, 300, OWN]],
    "high_low_time": [[6, 600, OWN]],
    "volume": [[6, 600, OWN, REF], [1, 60, OWN]],
    "directional_volume": [[3, 300, OWN, REF]],
    "count_volume": [[6, 350, OWN, REF]],
    "kline_engulfing": [[6, 5, 10, OWN]],
    "price_hl_volume": [[6, 600, OWN, REF]],
    "volume_spike_ohlcv": [[6, 600, OWN], [30, 1800, OWN, REF]],
    "spread": [[6, 300, OWN]],
    "bbo_idq": [[1, 60, OWN]],
    "bbo_count": [[30, 1800, OWN]],
    "bbo_move": [[6, 600, OWN]],
    "ob_volume": [[6, 600, [1, 5], OWN]],
    "ob_center": [[30, 1800, [1, 25], OWN]],
    "basis": [[6, 600, OWN, REF]],
    "index": [[6, 300, OWN]],
    "fixedstart": [[30, OWN]],
    "funding_rate": [[6, 600, OWN]],
    "funding_time": [[OWN]],
}
BASIC = ("price", "move", "funding_rate", "funding_time")


@pytest.fixture(scope="module")
def day_map(tmp_path_factory, read_generated_day):
    fmap, _ = read_generated_day(tmp_path_factory.mktemp("md"), RUN_DATE, symbols=4, days=3, seed=21, nan_runs=True)
    return fmap


def test_plan_names_every_built_in_family():
    methods = {m[len("add_"):-len("_features")] for m in dir(rq.feature.PYFeatureCalculator)
               if m.startswith("add_") and m.endswith("_features")}
    assert methods - {"", "merged_interval"} == set(PLAN)


def test_every_family_on_a_generated_day_equals_its_pandas_formulation(day_map):
    start = pd.Timestamp(RUN_DATE).value + 10 * NS
    end = start + (86400 - 10) * NS
    calc = rq.feature.PYFeatureCalculator()
    selector = {"method": None, "patterns": []}
    got = calc.add_features(day_map, PLAN, selector, start, end)
    exp = fo.oracle_add_features(calc, day_map, PLAN, selector, start, end)
    assert list(got) == list(exp)
    families = {k.split("|")[0] for k in got if "|" in k}
    assert families == set(PLAN)
    for k in exp:
        if k in BASIC:
            continue
        assert got[k].index.equals(exp[k].index), k
        assert got[k].index[0] == start and got[k].index[-1] == end, k
        np.testing.assert_allclose(got[k].to_numpy(float), exp[k].to_numpy(float), rtol=1e-9, atol=1e-12, err_msg=k)
