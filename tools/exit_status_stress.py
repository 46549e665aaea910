"""Counts the exit statuses of scripts that end while a daemon thread of theirs is inside the
library: half read a date's features map, half run the daily pipeline on joblib threads. Each
script exits with status 3 at a random moment; any other status is a fault. Runs TOTAL scripts,
AT_ONCE at a time, beside BURNERS busy loops that load the machine.

    PYTHONPATH=build/dev/pkg .venv/bin/python tools/exit_status_stress.py --total 300 --at-once 30 --burners 2
"""
import argparse
import collections
import json
import pathlib
import random
import subprocess
import sys
import tempfile
import threading
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
EXIT_STATUS = 3


def script(spec, kind, delay):
    """One script: a daemon thread inside the library, the exit after `delay` seconds."""
    import joblib
    import ravelquist._ext as rq

    info = json.loads(spec)
    sys.path[:0] = [str(REPO / "standin"), str(REPO / "tests")]
    from support.pipeline_params import run_params

    dates = info["dates"][1:3]
    rq.tools.set_constants({"DATES": dates})
    data, feature, ret, samp = run_params(info)
    P = rq.parallel

    def read_map():
        while True:
            rq.data.read_data_to_features_map(dict(data, date=dates[0]))

    def daily_run():
        task_runs = P.initialize_task_runs(__import__("types").SimpleNamespace(dict=dict), dates)
        lock, event = threading.Lock(), threading.Event()
        while True:
            joblib.Parallel(n_jobs=2, backend="threading")(
                joblib.delayed(P.prepare_daily_full_features_df)(d, data, feature, ret, samp, task_runs, lock, event)
                for d in dates)

    threading.Thread(target=read_map if kind == "map" else daily_run, daemon=True).start()
    time.sleep(delay)
    sys.exit(EXIT_STATUS)


def drive(total, at_once, burners, seed):
    sys.path.insert(0, str(REPO / "tools"))
    import make_market_data

    out = pathlib.Path(tempfile.mkdtemp(prefix="exit-status-stress-"))
    spec = json.dumps(make_market_data.make_market_data(str(out / "md"), symbols=4, days=4, seed=5))
    rng = random.Random(seed)
    load = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(burners)]
    statuses, faults = collections.Counter(), collections.Counter()
    running, started = [], 0
    try:
        while started < total or running:
            while started < total and len(running) < at_once:
                kind = ("map", "daily")[started % 2]
                args = [sys.executable, __file__, "--script", spec, kind, str(rng.uniform(0.5, 4.0))]
                running.append((subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE), kind))
                started += 1
            still = []
            for p, kind in running:
                if p.poll() is None:
                    still.append((p, kind))
                    continue
                lines = p.stderr.read().decode(errors="replace").strip().splitlines()
                statuses[(kind, p.returncode)] += 1
                if p.returncode != EXIT_STATUS:
                    faults[(kind, p.returncode, lines[-1] if lines else "")] += 1
            running = still
            time.sleep(0.05)
    finally:
        for p in load:
            p.kill()
            p.wait()
    for (kind, status), n in sorted(statuses.items()):
        print(f"{kind}: status {status}: {n}")
    for (kind, status, last), n in faults.most_common():
        print(f"{kind}: status {status}, last line {last!r}: {n}")
    return 1 if faults else 0


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--script":
        script(*sys.argv[2:4], float(sys.argv[4]))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--total", type=int, default=300)
    parser.add_argument("--at-once", type=int, default=30)
    parser.add_argument("--burners", type=int, default=2)
    parser.add_argument("--seed", type=int, default=1)
    a = parser.parse_args()
    sys.exit(drive(a.total, a.at_once, a.burners, a.seed))


if __name__ == "__main__":
    main()
