"""Rolling statistics engine against pandas' and Polars' compiled calls and its pandas formulation.

A 3-day table of 10-second rows (25,920 rows) x 100 symbols, in both memory layouts:
column-major ("F", as the engine's own results are) and row-major ("C", as a frame built
from a 2-d numpy array is). For each merge step and window, every statistic type is
computed with interpolation by the library (best of a few runs, all threads) and
compared with
- pandas: pandas' own compiled call for the same plain window (`rolling(...).mean/max/min/
  std/quantile`, `ewm(...).mean`) on the same frame; merge step 1 only, where the plain
  window is the whole statistic;
- polars: Polars' same call with all its threads (merge step 1 only);
- formula: the plain pandas formulation of the interpolated statistic, as the tests'
  oracle writes it (column-major frame; run once). The extreme-time formulations loop
  over the columns in Python: they run on 10 columns and are scaled to the table.
Each ratio is the other side's time / the library's; above 1 the library is faster.
"""
import os
import sys
import time

# idle BLAS worker threads would compete with both sides for the cores
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from oracles import features as oracle  # noqa: E402
import timing  # noqa: E402

import ravelquist._ext as rq  # noqa: E402

try:
    import polars as pl
except ImportError:  # a benchmark-only dependency: its column stays empty without it
    pl = None

ROWS, SYMBOLS = 25_920, 100
CONFIGS = [(1, 12), (1, 360), (6, 60), (6, 360), (30, 12), (30, 60)]
TYPES = ["ewm", "mean", "max", "min", "quantile", "maxtime", "mintime", "std", "lr", "corr", "maxref", "minref"]
LAYOUTS = ["F", "C"]
PER_COLUMN_FORMULAS = ("maxtime", "mintime", "maxref", "minref")
FORMULA_COLUMNS = 10
Q = 0.9
REPEATS = 3


def best_of(fn, repeats=REPEATS):
    return timing.best_of(fn, repeats)


def once(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def in_layout(frame, layout):
    values = np.asfortranarray(frame.to_numpy()) if layout == "F" else np.ascontiguousarray(frame.to_numpy())
    out = pd.DataFrame(values, index=frame.index, columns=frame.columns, copy=False)
    assert np.isfortran(out.to_numpy()) == (layout == "F"), "the frame did not keep its layout"
    return out


def make_tables(merge_step, seed):
    rng = np.random.default_rng(seed)
    index = pd.Index((np.arange(ROWS, dtype=np.int64) + 170_000_001) * 10 * 10**9, name="ts")
    cols = [f"S{i:03d}USDT" for i in range(SYMBOLS)]
    raw = pd.DataFrame(np.cumsum(rng.normal(size=(ROWS, SYMBOLS)), axis=0) + 1000, index=index, columns=cols)
    raw.iloc[:500, :10] = np.nan
    raw.iloc[rng.random(ROWS) < 0.02, 10:20] = np.nan
    return rq.feature.MergedIntervalFeatureCalculator("last", merge_step).calculate(raw)


def pandas_kernel(stat, df, window):
    """pandas' own compiled call for the plain window, or None where it has none."""
    mp = oracle.min_periods(window)
    if stat == "ewm":
        return lambda: df.ewm(com=window, adjust=False).mean()
    roll = df.rolling(window, min_periods=mp)
    calls = {"mean": roll.mean, "max": roll.max, "min": roll.min, "std": lambda: roll.std(ddof=0),
             "quantile": lambda: roll.quantile(Q)}
    return calls.get(stat)


def polars_kernel(stat, pdf, window):
    if pl is None:
        return None
    mp = oracle.min_periods(window)
    exprs = {
        "ewm": lambda: pl.all().ewm_mean(com=window, adjust=False),
        "mean": lambda: pl.all().rolling_mean(window_size=window, min_samples=mp),
        "max": lambda: pl.all().rolling_max(window_size=window, min_samples=mp),
        "min": lambda: pl.all().rolling_min(window_size=window, min_samples=mp),
        "std": lambda: pl.all().rolling_std(window_size=window, min_samples=mp, ddof=0),
        "quantile": lambda: pl.all().rolling_quantile(quantile=Q, interpolation="linear", window_size=window,
                                                      min_samples=mp),
    }
    if stat not in exprs:
        return None
    return lambda: pdf.select(exprs[stat]())


def formulation(stat, df, cdf, ref_df, ref_cdf, merge_step, window):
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
    return out


def formula_seconds(stat, tables, merge_step, window):
    if stat not in PER_COLUMN_FORMULAS:
        return once(lambda: formulation(stat, *tables, merge_step, window))
    part = [t.iloc[:, :FORMULA_COLUMNS] for t in tables]
    return once(lambda: formulation(stat, *part, merge_step, window)) * SYMBOLS / FORMULA_COLUMNS


def ratio(other, ours):
    return "-" if other is None else f"{other / ours:.1f}x"


def main():
    started = time.perf_counter()
    print(f"rolling statistics, interpolated: {ROWS} rows x {SYMBOLS} symbols, {os.cpu_count()} cores"
          + ("" if pl is not None else " (polars not installed)"))
    header = (f"{'type':9} {'merge':>5} {'window':>6} {'layout':>6} {'ours ms':>8} "
              f"{'pandas':>8} {'polars':>8} {'formula':>9}")
    print(header)
    print("-" * len(header))
    for merge_step, window in CONFIGS:
        base = (*make_tables(merge_step, 1), *make_tables(merge_step, 2))  # df, cdf, ref_df, ref_cdf
        df, cdf, ref_df, ref_cdf = base
        pdf = pl.from_pandas(df) if pl is not None else None
        for stat in TYPES:
            formula = formula_seconds(stat, base, merge_step, window)
            for layout in LAYOUTS:
                tables = [in_layout(t, layout) for t in base]
                calc = rq.feature.RollingStatisticsCalculator(stat, merge_step, window, True,
                                                              q=Q if stat == "quantile" else None)
                ours = best_of(lambda: calc.calculate(*tables))
                pandas_time = polars_time = None
                if merge_step == 1:
                    pk = pandas_kernel(stat, tables[0], window)
                    pandas_time = best_of(pk) if pk else None
                    plk = polars_kernel(stat, pdf, window)
                    polars_time = best_of(plk) if plk else None
                print(f"{stat:9} {merge_step:5d} {window:6d} {layout:>6} {ours * 1e3:8.1f} "
                      f"{ratio(pandas_time, ours):>8} {ratio(polars_time, ours):>8} {ratio(formula, ours):>9}",
                      flush=True)
    print("-" * len(header))
    print("ratios: the other side's time / ours (above 1: the library is faster); "
          f"whole run {time.perf_counter() - started:.0f} s")


if __name__ == "__main__":
    main()
