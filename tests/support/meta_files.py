"""A generated market's folder with its names map or a turnovers file spoiled, its day files
shared (linked), and one date of it read."""
import json
import os
import shutil

import ravelquist._ext as rq

MAP = "meta_info/overall/Binance_overall.json"
DATE = "20240102"  # its turnovers are those of the day before
TURNOVERS = "meta_info/20240101/Binance_20240101.json"
FEEDS = [{"exchange": "Binance", "market": "LinearSwap", "is_trade": True},
         {"exchange": "Binance", "market": "Spot", "is_trade": False}]


def spoiled_copy(data_dir, root, spoil):
    """`data_dir` as a new folder `root`: its day files shared, its meta_info a copy that
    `spoil(root)` changes."""
    root.mkdir()
    for entry in os.listdir(data_dir):
        if entry != "meta_info":
            os.symlink(os.path.join(data_dir, entry), root / entry)
    shutil.copytree(os.path.join(data_dir, "meta_info"), root / "meta_info")
    spoil(root)
    return root


def edit(path, change):
    """A spoiling: `change(held)` on the JSON file at `path`."""
    def spoil(root):
        with open(root / path) as f:
            held = json.load(f)
        change(held)
        (root / path).write_text(json.dumps(held))
    return spoil


def entry(symbol, value):
    return edit(MAP, lambda held: held["spot_symbol_map"].__setitem__(symbol, value))


def turnover(symbol, value):
    def change(held):
        for record in held["symbols_info"]["LinearSwap"]:
            if record["symbol"] == symbol:
                record["turnover"] = value
    return edit(TURNOVERS, change)


def listed(symbol, value):
    return edit(TURNOVERS, lambda held: held["symbols_info"]["LinearSwap"].append({"symbol": symbol,
                                                                                   "turnover": value}))


def removed(path):
    return lambda root: os.remove(root / path)


def written(path, text):
    return lambda root: (root / path).write_text(text)


def read_date(root, static_symbols, count=4):
    """DATE of the folder at `root` read alone on both feeds: (features_map, data_issues); without
    static symbols, the `count` symbols of top turnover."""
    dynamic = {"rule": "top_turnover", "count": count} if not static_symbols else {"rule": None, "count": 0}
    return rq.data.read_data_to_features_map(dict(
        data_dir=str(root), look_back_days=0, look_ahead_days=0, static_symbols=static_symbols,
        dynamic_symbols=dynamic, symbol_mode="any", feeds=FEEDS, sources=["main"], is_sources_combined=False,
        mapping="spot", date=DATE))
