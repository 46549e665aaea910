"""Main job: load the library, show what it offers, and read one run date of a small
synthetic market-data folder into features_map."""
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


def main():
    list_namespaces()
    with tempfile.TemporaryDirectory() as folder:
        read_market_data(folder)


if __name__ == "__main__":
    main()
