"""Rolling statistics engine against its pandas formulation.

A 3-day table of 10-second rows (25,920 rows) x 200 symbols. For each merge step and
window, every statistic type is computed with interpolation by the library and by the
pandas formulation (the test oracle), and the table prints both times, their ratio and
the peak extra resident memory of the library call in units of the input table's size.
The library's time is the best of a few runs; the formulation runs once.
"""
import math
import os
import sys
import time

# idle BLAS worker threads would compete with both sides for the cores
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import pandas_oracle as oracle  # noqa: E402

import ravelquist._ext as rq  # noqa: E402

ROWS, SYMBOLS = 25_920, 200
CONFIGS = [(1, 360), (6, 12), (6, 360), (30, 60)]
TYPES = ["ewm", "mean", "max", "min", "quantile", "maxtime", "mintime", "std", "lr", "corr", "maxref", "minref"]
Q = 0.9
REPEATS = 3


def vm_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
    return 0


def peak_extra_bytes(fn):
    """Runs fn once and returns (result, seconds, peak resident growth in bytes)."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        base = vm_kib("VmRSS:")
    except OSError:
        base = None
    t = time.perf_counter()
    out = fn()
    dt = time.perf_counter() - t
    extra = (vm_kib("VmHWM:") - base) * 1024 if base is not None else float("nan")
    return out, dt, extra


def make_tables(merge_step, seed):
    rng = np.random.default_rng(seed)
    index = pd.Index((np.arange(ROWS, dtype=np.int64) + 170_000_001) * 10 * 10**9, name="ts")
    cols = [f"S{i:03d}USDT" for i in range(SYMBOLS)]
    raw = pd.DataFrame(np.cumsum(rng.normal(size=(ROWS, SYMBOLS)), axis=0) + 1000, index=index, columns=cols)
    raw.iloc[:500, :10] = np.nan
    raw.iloc[rng.random(ROWS) < 0.02, 10:20] = np.nan
    return rq.feature.MergedIntervalFeatureCalculator("last", merge_step).calculate(raw)


def pandas_formulation(stat, df, cdf, ref_df, ref_cdf, merge_step, window):
    if stat in ("std", "lr", "corr", "maxref", "minref"):
        return oracle.derived(df, cdf, ref_df, ref_cdf, stat, merge_step, window, True)
    if stat != "quantile" or merge_step == 1:
        return oracle.basic(df, cdf, stat, merge_step, window, True, q=Q)
    new = oracle.plain(df, "quantile", merge_step, window, q=Q)
    start = oracle.first_boundary(df.index, merge_step)
    mp = oracle.min_periods(window)
    # the open interval goes through the engine's compiled kernel, as the formulation does
    values = rq.engine.calculate_rolling_weighted_quantile(df.to_numpy(), cdf.to_numpy(), merge_step, window, Q, mp,
                                                           start)
    out = pd.DataFrame(values, index=df.index, columns=df.columns)
    out.iloc[start::merge_step] = new.iloc[start::merge_step].to_numpy()
    return out, 1.0


def main():
    table_bytes = ROWS * SYMBOLS * 8
    print(f"rolling statistics, interpolated: {ROWS} rows x {SYMBOLS} symbols "
          f"(input table {table_bytes / 2**20:.1f} MiB)")
    header = f"{'type':9} {'merge':>5} {'window':>6} {'ours s':>8} {'pandas s':>9} {'ratio':>8} {'peak/table':>10}"
    print(header)
    print("-" * len(header))
    worst = {}
    for merge_step, window in CONFIGS:
        df, cdf = make_tables(merge_step, 1)
        ref_df, ref_cdf = make_tables(merge_step, 2)
        for stat in TYPES:
            calc = rq.feature.RollingStatisticsCalculator(stat, merge_step, window, True, q=Q if stat == "quantile" else None)
            _, ours, extra = peak_extra_bytes(lambda: calc.calculate(df, cdf, ref_df, ref_cdf))
            for _ in range(REPEATS - 1):  # best of a few runs: the machine may be shared
                t = time.perf_counter()
                calc.calculate(df, cdf, ref_df, ref_cdf)
                ours = min(ours, time.perf_counter() - t)
            t = time.perf_counter()
            pandas_formulation(stat, df, cdf, ref_df, ref_cdf, merge_step, window)
            theirs = time.perf_counter() - t
            ratio = theirs / ours
            worst[stat] = min(worst.get(stat, math.inf), ratio)
            print(f"{stat:9} {merge_step:5d} {window:6d} {ours:8.3f} {theirs:9.2f} {ratio:7.1f}x "
                  f"{extra / table_bytes:10.2f}", flush=True)
    print("-" * len(header))
    print("lowest ratio per type: " + ", ".join(f"{k} {v:.0f}x" for k, v in worst.items()))
    print("peak/table: peak resident growth during the call / input table size (the result itself is 1.00)")


if __name__ == "__main__":
    main()
