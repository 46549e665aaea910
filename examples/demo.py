"""Main job: load the library, show what it offers, read one run date of a small
synthetic market-data folder into features_map and compute a small feature plan on it."""
import copy
import os
import sys
import tempfile

import pandas as pd

import ravelquist._ext as rq

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools"))
import make_market_data  # noqa: E402


def list_namespaces():
    for name in dir(rq):
        if name.startswith("_"):
            continue
        ns = getattr(rq, name)
        present = [n for n in ns.__all__ if hasattr(ns, n)]
        print(f"{name}: {', '.join(present) if present else '(nothing built yet)'}")


def read_market_data(folder):
    info = make_market_data.make_market_data(folder, symbols=6, days=3, start_date="20240103", seed=7,
                                             delisted=True, missing_day=True, second_source=True)
    params = {
        "data_dir": folder, "look_back_days": 1, "look_ahead_days": 1,
        "static_symbols": info["trade_symbols"], "dynamic_symbols": {"rule": "top_turnover", "count": 3},
        "symbol_mode": "any",
        "feeds": [{"exchange": "Binance", "market": "LinearSwap", "is_trade": True},
                  {"exchange": "Binance", "market": "Spot", "is_trade": False}],
        "sources": info["sources"], "is_sources_combined": False, "mapping": info["mapping"], "date": "20240104",
    }
    features_map, data_issues = rq.data.read_data_to_features_map(params)
    price = features_map["price"]
    print(f"\nmarket data {folder}: run date {params['date']}, days {', '.join(info['dates'])}")
    print(f"features_map: {len(features_map)} keys, {price.shape[0]} rows x {price.shape[1]} symbols "
          f"({sum(df.to_numpy().nbytes for df in features_map.values()) / 2**20:.0f} MiB)")
    print("trade symbols:", ", ".join(price.columns))
    print("reference symbols (Spot):", ", ".join(features_map["Binance_Spot.price"].columns))
    print("data issues:")
    for key, entries in data_issues.items():
        for sort_key, message in entries:
            print(f"  {key} {sort_key}: {message}")
    day_end = 1704412800 * 10**9  # the run date's last interval ends at the next midnight
    print(f"at the end of {params['date']}:")
    print(pd.DataFrame({key: features_map[key].loc[day_end] for key in ("price", "Binance_Spot.price",
                                                                          "funding_rate", "funding_time")}))
    return features_map, params["date"]


def compute_features(features_map, date):
    """The built-in calculator's daily entry on the day read above: a small plan of price
    families, the day window from date + 10 s to the next midnight."""
    trade, ref = "Binance_LinearSwap", "Binance_Spot"
    plan = {
        "time": [[]],
        "macd": [[6, 12, 26, 9, trade]],
        "rsi": [[1, 14, trade]],
        "ohlcv": [[6, 3600, trade, ref]],
        "high_low_quantile": [[6, 1800, [0.95], trade]],
        "volatility": [[30, 3600, trade]],
        "price_trend": [[6, 1800, trade]],
    }
    start = pd.Timestamp(date).value + 10 * 10**9
    end = pd.Timestamp(date).value + 86400 * 10**9
    calculator = rq.feature.PYFeatureCalculator()
    result = calculator.add_features(copy.deepcopy(features_map), plan, {"method": "drop", "patterns": ["macd2"]},
                                     start, end)
    features = [k for k in result if "|" in k]
    print(f"\nbuilt-in features of {date}: {len(features)} tables of {result[features[0]].shape[0]} rows, "
          f"then the basic series {', '.join(k for k in result if '|' not in k)}")
    last = pd.DataFrame({k: result[k].iloc[-1] for k in features}).T
    print(last.to_string(float_format=lambda v: f"{v:.6g}"))


def main():
    list_namespaces()
    with tempfile.TemporaryDirectory() as folder:
        features_map, date = read_market_data(folder)
        compute_features(features_map, date)


if __name__ == "__main__":
    main()
