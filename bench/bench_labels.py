"""The label step on a generated 100-symbol day with one look-ahead day: 4 horizons x 3
decay multipliers x 3 sub-horizons, for each return type, beside the pandas formulation of
the same step (tests/oracles/labels.py). Each side runs in a fresh process; memory is the
peak resident size gained during the call, compared with the label tables it returns plus
the input map."""
import json
import os
import subprocess
import sys
import tempfile
import textwrap

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SYMBOLS, DATE = 100, "20240105"
HORIZONS = {"time": [120, 360, 960, 1800], "barrier": [10, 20, 40, 80], "range": [10, 20, 40, 80],
            "duration": [10, 20, 40, 80]}

SETUP = """
    import resource, sys, time
    import numpy as np
    import ravelquist._ext as rq
    sys.path.insert(0, TESTS)
    from oracles import labels as oracle

    def rss():
        return int(open("/proc/self/statm").read().split()[1]) * resource.getpagesize()

    params = dict(data_dir=DIR, look_back_days=0, look_ahead_days=1, static_symbols=SYMBOLS,
                  dynamic_symbols={"rule": None, "count": 0}, symbol_mode="any",
                  feeds=[{"exchange": "Binance", "market": "LinearSwap", "is_trade": True}],
                  sources=["main"], is_sources_combined=False, mapping="spot", date=DATE)
    fm, issues = rq.data.read_data_to_features_map(params)
    cfg = oracle.config(pred_horizons=HORIZONS, decay_multipliers=[0.5, 2], return_type=RETURN_TYPE,
                        merge_step=6, direction="nearest", horizon_limits=[0.5, 2], n_multi=3,
                        multi_limits=[0.5, 1.5], half_life=600, deduplication_method="first",
                        is_funding_adjusting=True, date=DATE)
    map_bytes = sum(df.to_numpy().nbytes for df in fm.values())
"""

OURS = SETUP + """
    base = rss()
    t = time.perf_counter()
    out, _ = rq.label.calculate_return(fm, {}, cfg)
    wall = time.perf_counter() - t
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - base
    label_bytes = sum(v.to_numpy().nbytes for k, v in out.items() if k.startswith("ret"))
    print(json.dumps({"wall": wall, "peak": peak, "labels": label_bytes, "map": map_bytes}))
"""

# The pandas formulation, with the band exits from the engine kernel (its brute-force form
# is quadratic in the rows).
ORACLE = SETUP + """
    def band_exit(log_price, threshold):
        tv = log_price.index.to_numpy().astype(np.int64)
        lp = np.asfortranarray(log_price.to_numpy())
        hit = np.minimum(rq.engine.find_first_hitting_time(tv, lp, threshold, 1),
                         rq.engine.find_first_hitting_time(tv, lp, threshold, -1))
        return oracle.pd.DataFrame(hit, index=log_price.index, columns=log_price.columns)
    oracle.oracle_band_exit = band_exit
    fm = {k: fm[k] for k in ("price", "move", "funding_rate", "funding_time")}
    t = time.perf_counter()
    oracle.oracle_calculate_return(fm, {}, cfg)
    print(json.dumps({"wall": time.perf_counter() - t}))
"""


def run(code, **values):
    prelude = "import json\n" + "".join(f"{k} = {v!r}\n" for k, v in values.items())
    out = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], capture_output=True, text=True,
                         check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    sys.path.insert(0, os.path.join(ROOT, "tools"))
    import make_market_data

    with tempfile.TemporaryDirectory() as tmp:
        info = make_market_data.make_market_data(tmp, symbols=SYMBOLS, days=3, start_date="20240104", seed=1,
                                                 nan_runs=True, jobs=4)
        print(f"label step, {SYMBOLS} symbols, {DATE} + 1 look-ahead day, 4 horizons x 3 decays x 3 sub-horizons")
        print(f"{'return type':<12}{'ours s':>9}{'pandas s':>10}{'ratio':>8}{'peak MB':>9}{'labels+map MB':>15}"
              f"{'peak/(labels+map)':>19}")
        for return_type, horizons in HORIZONS.items():
            values = dict(DIR=tmp, SYMBOLS=info["trade_symbols"], DATE=DATE, HORIZONS=horizons,
                          RETURN_TYPE=return_type, TESTS=os.path.join(ROOT, "tests"))
            ours = run(OURS, **values)
            pandas = run(ORACLE, **values)
            budget = ours["labels"] + ours["map"]
            print(f"{return_type:<12}{ours['wall']:>9.3f}{pandas['wall']:>10.2f}{pandas['wall'] / ours['wall']:>8.1f}"
                  f"{ours['peak'] / 2**20:>9.1f}{budget / 2**20:>15.1f}{ours['peak'] / budget:>19.2f}")


if __name__ == "__main__":
    main()
