"""The whole dataset run: 10 dates x 50 symbols x a plan of every built-in family, with as many
workers as cores and with one job. Prints the wall times and the speed-up, the peak resident
memory of each worker (its own maximum, reported by the worker), the share of each stage in
the tasks' time from the task record, and the machine's load when the run started. Then a
projection from the many-worker run's task times: seconds per date per worker at 100 symbols,
and the wall time of a year of dates on 8 workers."""
import argparse
import functools
import json
import os
import resource
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))

import make_market_data  # noqa: E402
from bench_price_families import all_plan  # noqa: E402

import ravelquist._ext as rq  # noqa: E402

SYMBOLS, DATES, START = 50, 10, "20240103"
# The projection: a year of dates at this many symbols on this many workers.
PROJECTED_SYMBOLS, YEAR_DATES, YEAR_WORKERS = 100, 365, 8
EM, REF = "Binance_LinearSwap", "Binance_Spot"
STAGES = ["data", "feature", "label", "sampler", "transform"]


def plan():
    """Every built-in family with two parameter lists, the reference being the Spot feed."""
    return all_plan(EM, REF, funding_time=[[EM]])


def params(info):
    data = dict(data_dir=info["data_dir"], look_back_days=1, look_ahead_days=1, static_symbols=info["trade_symbols"],
                dynamic_symbols={"rule": None, "count": 0}, symbol_mode="any", sources=["main"],
                is_sources_combined=False, mapping="spot",
                feeds=[{"exchange": "Binance", "market": "LinearSwap", "is_trade": True},
                       {"exchange": "Binance", "market": "Spot", "is_trade": False}])
    feature = {"features": plan(), "selector": {"method": None, "patterns": []}, "is_validating": False}
    ret = dict(pred_horizons=[60, 120, 180], decay_multipliers=[0.5, 2], return_type="time", is_inner_move=False,
               merge_step=1, is_internal_weighted=False, direction="forward", horizon_limits=[0.5, 2], n_multi=1,
               multi_limits=[1, 1], half_life=None, duration_handling_method=None, duration_vlimits=None,
               duration_qlimits=None, is_duration_qlimits_shared=False, target_time_selection_method=None,
               candidate_significance=1.0, candidate_compression_side=None, deduplication_method=None,
               is_funding_adjusting=False, is_horizon_adjusting=False, is_discrete=False, neutralization_method=None)
    sampler = {"recency_method": "linear", "recency_limit": 2, "is_move_shared": False, "trigger_mode": "any",
               "min_time": 300, "min_move": 20}
    return data, feature, ret, sampler


def measured_task(rss_dir, *args):
    """The library's task, then this worker's own peak resident size, kept in a file per process."""
    result = rq.parallel.prepare_daily_full_features_df(*args)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    with open(os.path.join(rss_dir, f"{os.getpid()}.json"), "w") as f:
        json.dump({"pid": os.getpid(), "peak": peak}, f)
    return result


def run(info, dates, n_jobs, rss_dir):
    init = functools.partial(rq.tools.set_constants, {"DATES": dates})
    task = functools.partial(measured_task, rss_dir)
    t0 = time.perf_counter()
    out = rq.parallel.prepare_full_features_df(init, task, *params(info), n_jobs)
    return time.perf_counter() - t0, out


def available_gib():
    for line in open("/proc/meminfo"):
        if line.startswith("MemAvailable:"):
            return int(line.split()[1]) / 2**20
    return float("nan")


def stage_shares(task_runs, dates):
    totals = {s: sum(task_runs[d][s] for d in dates) for s in STAGES}
    task_total = sum(task_runs[d]["total"] for d in dates)
    return {s: v / task_total for s, v in totals.items()}, task_total


def projection(task_runs, dates):
    """Seconds per date per worker at PROJECTED_SYMBOLS (the tasks' time grows with the symbols'
    columns), and the wall time of YEAR_DATES dates on YEAR_WORKERS workers of one thread each."""
    per_date = sum(task_runs[d]["total"] for d in dates) / len(dates) * PROJECTED_SYMBOLS / SYMBOLS
    rounds = -(-YEAR_DATES // YEAR_WORKERS)
    return per_date, rounds * per_date


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--jobs", type=int, default=os.cpu_count(),
                        help="workers of the parallel run (default: every core); lower it when the machine's "
                             "free memory cannot hold that many workers")
    cores = parser.parse_args().jobs
    with tempfile.TemporaryDirectory() as tmp:
        t0 = time.perf_counter()
        info = make_market_data.make_market_data(os.path.join(tmp, "md"), symbols=SYMBOLS, days=DATES + 2,
                                                 start_date=START, seed=5, jobs=cores)
        print(f"market data: {SYMBOLS} symbols x {DATES + 2} days written in {time.perf_counter() - t0:.1f} s")
        dates = info["dates"][1:-1]
        available = available_gib()
        rq.tools.set_constants({"DATES": dates})
        figures = {}
        for n_jobs in dict.fromkeys((cores, 1)):  # one run when cores is 1
            rss_dir = os.path.join(tmp, f"rss{n_jobs}")
            os.mkdir(rss_dir)
            load = os.getloadavg()
            wall, out = run(info, dates, n_jobs, rss_dir)
            peaks = [json.load(open(os.path.join(rss_dir, f)))["peak"] for f in os.listdir(rss_dir)]
            figures[n_jobs] = {"wall": wall, "out": out, "peaks": peaks, "load": load}
        full = figures[cores]["out"][0]
        n_features = sum("|" in c for c in full.columns)
        print(f"dataset: {len(dates)} dates, {n_features} features, {len(full)} rows x {full.shape[1]} columns")
        print(f"memory available at the start: {available:.1f} GiB")
        print(f"{'n_jobs':>6} {'wall s':>8} {'load (1/5/15 min)':>20} {'workers':>7} {'peak MiB/worker':>16}")
        for n_jobs, f in figures.items():
            load = "/".join(f"{x:.1f}" for x in f["load"])
            print(f"{n_jobs:>6} {f['wall']:>8.1f} {load:>20} {len(f['peaks']):>7} "
                  f"{max(f['peaks']) / 2**20:>16.0f}")
        speedup = figures[1]["wall"] / figures[cores]["wall"]
        print(f"speed-up over one job: {speedup:.2f} x with {cores} jobs ({speedup / cores:.2f} x jobs; "
              f"{os.cpu_count()} cores)")
        for n_jobs, f in figures.items():
            shares, task_total = stage_shares(f["out"][4], dates)
            cells = "  ".join(f"{s} {100 * v:.1f}%" for s, v in shares.items())
            print(f"stages, n_jobs {n_jobs} (task time {task_total:.1f} s): {cells}")
        same = figures[1]["out"][0].equals(full)
        print(f"tables of both runs equal: {same}")
        per_date, year = projection(figures[cores]["out"][4], dates)
        threads = max(1, os.cpu_count() // cores)
        print(f"projection at {PROJECTED_SYMBOLS} symbols: {per_date:.1f} s per date per worker "
              f"(task time of the {cores}-job run, {threads} thread(s) per worker, scaled by the symbols); "
              f"a year ({YEAR_DATES} dates) on {YEAR_WORKERS} workers: {year / 60:.1f} min")


if __name__ == "__main__":
    main()
