"""One training run of the demo (`run_model` on its table) per LightGBM thread setting, each in a
fresh process, with the machine's load average: what `num_threads` costs on a busy machine.

    python bench/bench_training_threads.py [--size demo|driver] [--folder build/bench-threads]
        [--settings 4 1 4:passive 1:passive] [--repeats 2] [--timeout 600]

A setting is a thread count, with ":passive" for OMP_WAIT_POLICY=PASSIVE (idle threads sleep
instead of spinning). The table is the demo's dataset (20 symbols x 8 days) or the README
driver's, built once and kept in --folder. Run it on a quiet machine, then beside a load, e.g. 32 busy loops:
    for i in $(seq 32); do (while :; do :; done) & done
"""
import argparse
import functools
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

DATASET_JOBS = 4  # workers that build the table, about 1 GiB each
ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))

# One training in a child, which reads the table and prints the seconds of run_model alone.
TRAIN = """
import contextlib, io, sys, time
import pandas as pd
sys.path.insert(0, {examples!r})
import demo
full = pd.read_pickle({table!r})
demo.rq.tools.set_constants({{"DATES": {dates!r}}})
params = demo.model_params(split_date={split!r})
params["training_sub_params"]["num_threads"] = {threads}
with contextlib.redirect_stdout(io.StringIO()):
    start = time.perf_counter()
    demo.rq.model.run_model({output!r}, "m", False, full, params)
    seconds = time.perf_counter() - start
print(seconds)
"""


# The README driver's market and plan: 4 symbols x 4 days, 2 run dates, two families.
DRIVER_PLAN = {"rsi": [[6, 14, "Binance_LinearSwap"]], "volume": [[6, 300, "Binance_LinearSwap", "Binance_Spot"]]}


def built_table(size, out):
    """The dataset of the demo (20 symbols x 8 days, every family, the last quarter of its dates
    out of sample) or of the README's driver (the last of its 2 dates out of sample), built under
    `out`: the table, its run dates and its split date."""
    import demo

    if size == "demo":
        demo.prepare_folders(str(out))
        with demo.out_folders.working_in(str(out)):
            info = demo.make_market("market", 20, 8, "market")
        info["data_dir"] = str(out / "market")
        dates = demo.run_dates(info)
        return demo.build_dataset(info, dates, DATASET_JOBS)[0], dates, dates[max(1, len(dates) * 3 // 4)]
    info = demo.make_market_data.make_market_data(str(out / "market"), symbols=4, days=4, start_date="20240101",
                                                  seed=1, plant="past")
    dates = info["dates"][1:-1]
    demo.rq.tools.set_constants({"DATES": dates})
    data, feature, label, sampler = demo.dataset_params(info)
    feature.update(features=DRIVER_PLAN, is_validating=False)
    initializer = functools.partial(demo.rq.tools.set_constants, {"DATES": dates})
    full = demo.rq.parallel.prepare_full_features_df(initializer, demo.rq.parallel.prepare_daily_full_features_df, data,
                                                     feature, label, sampler, 1)[0]
    return full, dates, dates[-1]


def kept_table(size, folder):
    """The table of `size`, built once and kept in `folder`."""
    import pandas as pd

    table, dates_file = folder / f"{size}.pkl", folder / f"{size}.json"
    if not table.exists():
        full, dates, split = built_table(size, folder / size)
        full.to_pickle(table)
        dates_file.write_text(json.dumps({"dates": list(dates), "split": split}))
    return table, pd.read_pickle(table), json.loads(dates_file.read_text())


def timed(table, dates, setting, timeout):
    threads, _, policy = setting.partition(":")
    env = dict(os.environ)
    env.pop("OMP_WAIT_POLICY", None)
    if policy == "passive":
        env["OMP_WAIT_POLICY"] = "PASSIVE"
    with tempfile.TemporaryDirectory() as output:
        os.makedirs(os.path.join(output, "m", "results", "meta"))
        script = TRAIN.format(examples=str(ROOT / "examples"), table=str(table), dates=dates["dates"],
                              split=dates["split"], threads=int(threads),
                              output=output)
        load = os.getloadavg()[0]
        try:
            done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout,
                                  env=env, check=True)
        except subprocess.TimeoutExpired:
            return None, load
    return float(done.stdout.split()[-1]), load


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--size", choices=("demo", "driver"), default="demo",
                   help="the demo's table, or the README driver's (4 symbols x 4 days, two families)")
    p.add_argument("--folder", default=str(ROOT / "build" / "bench-threads"), help="where the tables are kept")
    p.add_argument("--settings", nargs="+", default=["4", "1", "4:passive", "1:passive"])
    p.add_argument("--repeats", type=int, default=2)
    p.add_argument("--timeout", type=float, default=600, help="seconds before a run is given up")
    a = p.parse_args()
    folder = pathlib.Path(a.folder)
    folder.mkdir(parents=True, exist_ok=True)
    table, full, dates = kept_table(a.size, folder)
    print(f"table: {len(full)} rows, {full.shape[1]} columns; cores {os.cpu_count()}", flush=True)
    for setting in a.settings:
        for _ in range(a.repeats):
            start = time.time()
            seconds, load = timed(table, dates, setting, a.timeout)
            shown = f"{seconds:.2f} s" if seconds is not None else f"over {a.timeout:.0f} s (stopped)"
            print(f"num_threads {setting}: {shown}  (load {load:.1f} at start, {os.getloadavg()[0]:.1f} at end; "
                  f"{time.time() - start:.0f} s with start-up)", flush=True)


if __name__ == "__main__":
    main()
