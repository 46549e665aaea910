"""Market data input: one run date (2 look-back, 1 look-ahead day) of 100 symbols and two
feeds (trade LinearSwap, reference Spot) read into features_map, beside pandas' read_csv
of the same day files. Each side runs in a fresh process; memory is the peak resident
size gained during the call."""
import json
import os
import subprocess
import sys
import tempfile
import textwrap

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SYMBOLS, DATE = 100, "20240105"

OURS = """
    import resource, time, ravelquist._ext as rq
    def rss():
        return int(open("/proc/self/statm").read().split()[1]) * resource.getpagesize()
    params = dict(data_dir=DIR, look_back_days=2, look_ahead_days=1, static_symbols=SYMBOLS,
                  dynamic_symbols={"rule": None, "count": 0}, symbol_mode="any",
                  feeds=[{"exchange": "Binance", "market": "LinearSwap", "is_trade": True},
                         {"exchange": "Binance", "market": "Spot", "is_trade": False}],
                  sources=["main"], is_sources_combined=False, mapping="spot", date=DATE)
    base = rss()
    t = time.perf_counter()
    fm, issues = rq.data.read_data_to_features_map(params)
    wall = time.perf_counter() - t
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - base
    size = sum(df.to_numpy().nbytes for df in fm.values())
    print(json.dumps({"wall": wall, "peak": peak, "size": size, "keys": len(fm), "files": FILES}))
"""

PANDAS = """
    import resource, time, pandas as pd
    def rss():
        return int(open("/proc/self/statm").read().split()[1]) * resource.getpagesize()
    base = rss()
    t = time.perf_counter()
    for f in PATHS:
        pd.read_csv(f)
    wall = time.perf_counter() - t
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - base
    print(json.dumps({"wall": wall, "peak": peak}))
"""


def run(code, **values):
    prelude = "import json\n" + "".join(f"{k} = {v!r}\n" for k, v in values.items())
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [os.environ.get("PYTHONPATH")])))
    out = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], capture_output=True, text=True,
                         env=env, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    sys.path.insert(0, os.path.join(ROOT, "tools"))
    import make_market_data

    with tempfile.TemporaryDirectory() as tmp:
        info = make_market_data.make_market_data(tmp, symbols=SYMBOLS, days=4, start_date="20240103", seed=1,
                                                 jobs=min(4, os.cpu_count() or 1))
        paths = []
        for market in info["feeds"]:
            for s in info["trade_symbols"]:
                symbol = s if market == "LinearSwap" else info["names_map"][s]
                for d in info["dates"]:
                    paths.append(f"{tmp}/main/binance/{market.lower()}_vorn/10s/{d}/Binance_{market}_{symbol}_{d}.csv.zst")
        ours = run(OURS, DIR=tmp, SYMBOLS=info["trade_symbols"], DATE=DATE, FILES=len(paths))
        base = run(PANDAS, PATHS=paths)
    gib = 2.0**30
    print(f"market data input: {SYMBOLS} symbols, 2 feeds, 4 days, {ours['files']} day files, {ours['keys']} keys")
    print(f"{'':28}{'wall s':>10}{'peak GiB':>10}")
    print(f"{'read_data_to_features_map':28}{ours['wall']:>10.2f}{ours['peak'] / gib:>10.2f}")
    print(f"{'pandas read_csv only':28}{base['wall']:>10.2f}{base['peak'] / gib:>10.2f}")
    print(f"speed-up vs pandas read_csv: {base['wall'] / ours['wall']:.1f}x (target >= 5x)")
    print(f"features_map size {ours['size'] / gib:.2f} GiB; peak / size: {ours['peak'] / ours['size']:.2f} "
          f"(target <= 1.5)")


if __name__ == "__main__":
    main()
