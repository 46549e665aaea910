"""The report of a trained model on one core and on every core: 2 label columns x 1 iteration count
x 1 signal x (overall + N symbols), at 20 and 100 symbols (--symbols), each drawn in a fresh
process, pinned to one core (`sched_setaffinity`, as `taskset` pins it) or given every core the
bench may use. For each it prints the wall time of `summarize_and_save_results`, the CPU seconds of
the whole process tree (user + system of the report's process and of every process below it), the
figures a second, the largest resident size of any process, and the speed-up of every core over
one. With --baseline, each setting runs again on another build (a PYTHONPATH, or "installed" for
the package the interpreter imports with PYTHONPATH unset), alternately, and the ratios are
printed, with whether every file of the two reports is byte for byte the same.

The record is the tests' (`make_record`: LightGBM boosters trained on a synthetic table), made
once per size and kept under the system's temporary folder (or --data). CPU and peak sizes come
from the kernel: the report's process reads its own and its reaped children's usage, and, once
the report returns, /proc of every process still below it; the drawing processes, which end with
the report, are counted by its reaping them (the largest resident size of those: the largest
reaped)."""
import argparse
import ctypes
import hashlib
import json
import os
import pathlib
import pickle
import resource
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
sys.path.insert(0, str(HERE))
from bench_year import cpu_of, descendants, proc_figures  # noqa: E402  (the process tree's figures)

LABELS = ("ret-30", "ret-60")
COUNTS = (50,)
TIMESTAMPS, INSAMPLE_TIMESTAMPS = 2_000, 1_500
ROUNDS = 60
GOAL_SPEEDUP, GOAL_PEAK_GIB = 6.0, 0.5
PR_SET_CHILD_SUBREAPER = 36
GIB = 2.0**30


# ---- one report, in its own process ---------------------------------------------------------

def digest(root):
    """Every file of the report, by its path under the model folder, as one hash."""
    h = hashlib.sha256()
    for path in sorted(p for p in pathlib.Path(root).rglob("*") if p.is_file()):
        h.update(str(path.relative_to(root)).encode())
        h.update(hashlib.sha256(path.read_bytes()).digest())
    return h.hexdigest()[:16]


def child(setting):
    """Draws the report once and prints its figures as one JSON line."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)  # the report's orphans end below this process
    if setting["cores"] == 1:
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
    import ravelquist._ext as rq

    with open(setting["record"], "rb") as f:
        record = pickle.load(f)
    with tempfile.TemporaryDirectory() as out:
        os.makedirs(f"{out}/m/results/meta")
        load = os.getloadavg()
        devnull = open(os.devnull, "w")
        stdout, sys.stdout = sys.stdout, devnull  # the "save ..." lines
        cpu0 = cpu_of(resource.RUSAGE_SELF) + cpu_of(resource.RUSAGE_CHILDREN)
        t0 = time.perf_counter()
        try:
            rq.model.summarize_and_save_results(out, "m", record)
        finally:
            sys.stdout = stdout
        wall = time.perf_counter() - t0
        cpu = cpu_of(resource.RUSAGE_SELF) + cpu_of(resource.RUSAGE_CHILDREN) - cpu0
        others = [proc_figures(pid) for pid in descendants(os.getpid())]
        cpu += sum(o[1] for o in others)
        figures = len(list(pathlib.Path(out).rglob("*.png")))
        print(json.dumps({
            "build": os.path.dirname(rq.__file__), "wall": wall, "cpu": cpu, "figures": figures,
            "main_peak": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024,
            # the drawing processes end with the report: the largest one reaped, or one still there
            "other_peak": max([resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024]
                              + [o[4] for o in others]), "processes": 1 + len(others),
            "load": load, "digest": digest(f"{out}/m")}))


# ---- the settings, each in a fresh process ---------------------------------------------------

def record_file(symbols, root):
    """The record of a training run at `symbols` symbols, made once and kept."""
    path = pathlib.Path(root) / f"rq-bench-report-{symbols}.pkl"
    if not path.exists():
        from support.model_record import make_record

        t0 = time.perf_counter()
        record = make_record(ret_cols=LABELS, symbols=[f"S{k:03d}" for k in range(symbols)], counts=COUNTS,
                             n_ts=TIMESTAMPS, split=INSAMPLE_TIMESTAMPS, rounds=ROUNDS)
        partial = path.with_suffix(".partial")
        partial.write_bytes(pickle.dumps(record))
        partial.rename(path)
        print(f"record of {symbols} symbols made in {time.perf_counter() - t0:.0f} s: {path}")
    return str(path)


def run_setting(record, cores, pythonpath):
    """One report in a fresh interpreter on the build `pythonpath` (None: the installed one)."""
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    if pythonpath:
        env["PYTHONPATH"] = pythonpath
    setting = {"record": record, "cores": cores}
    done = subprocess.run([sys.executable, str(HERE / "bench_report_cores.py"), "--child", json.dumps(setting)],
                          env=env, capture_output=True, text=True)
    if done.returncode:
        sys.exit(f"the report on {cores} core(s) failed (exit status {done.returncode}):\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def line(name, symbols, cores, f):
    load = "/".join(f"{x:.1f}" for x in f["load"])
    print(f"{name:>9} {symbols:>7} {cores:>5} {f['figures']:>7} {f['wall']:>8.1f} {f['cpu']:>8.1f} "
          f"{f['figures'] / f['wall']:>9.2f} {f['main_peak'] / GIB:>7.2f} {f['other_peak'] / GIB:>7.2f} "
          f"{f['processes']:>5} {load:>15} {f['digest']:>17}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--symbols", default="20,100", help="evaluated symbols, comma-separated")
    parser.add_argument("--cores", default="all,1", help='"1" and "all" (every core the bench may use)')
    parser.add_argument("--baseline", help='another build to run alike: a PYTHONPATH, or "installed"')
    parser.add_argument("--data", default=tempfile.gettempdir(), help="folder that keeps the records")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    a = parser.parse_args()
    if a.child:
        return child(json.loads(a.child))
    every = len(os.sched_getaffinity(0))
    settings = [(int(s), 1 if c == "1" else every) for s in a.symbols.split(",") for c in a.cores.split(",")]
    builds = {"this": os.environ.get("PYTHONPATH")}
    if a.baseline:
        builds["baseline"] = None if a.baseline == "installed" else a.baseline
    print(f"{len(LABELS)} labels x {len(COUNTS)} count x 1 signal x (overall + symbols); {every} cores given")
    records = {s: record_file(s, a.data) for s, _ in settings}
    for name, path in builds.items():
        print(f"{name}: {path or 'the installed package'}")
    print("wall and CPU in seconds (CPU: every process of the report); GiB: the peak resident size of the "
          "report's process (main) and of the largest other (drawing) process")
    print(f"{'build':>9} {'symbols':>7} {'cores':>5} {'figures':>7} {'wall':>8} {'CPU':>8} {'figures/s':>9} "
          f"{'main':>7} {'other':>7} {'procs':>5} {'load 1/5/15':>15} {'files digest':>17}", flush=True)
    figures = {}
    for symbols, cores in settings:
        for name, path in builds.items():
            f = figures[name, symbols, cores] = run_setting(records[symbols], cores, path)
            line(name, symbols, cores, f)
    print(f"goal: every core at least {GOAL_SPEEDUP}x faster than one at 20 symbols or more, every drawing "
          f"process under {GOAL_PEAK_GIB} GiB")
    for name in builds:
        for symbols in sorted({s for _, s, _ in figures}):
            one, all_ = figures.get((name, symbols, 1)), figures.get((name, symbols, every))
            if one and all_ and every > 1:
                print(f"  {name}, {symbols} symbols: {every} cores {one['wall'] / all_['wall']:.2f}x faster than one")
    if a.baseline:
        print("ratio baseline / this (above 1: this build is better):")
        for (name, symbols, cores), f in figures.items():
            b = figures.get(("baseline", symbols, cores))
            if name == "this" and b:
                print(f"  {symbols} symbols, {cores} core(s): wall {b['wall'] / f['wall']:.2f} x, CPU "
                      f"{b['cpu'] / f['cpu']:.2f} x, same files: {b['digest'] == f['digest']}")
    digests = {(s, f["digest"]) for (_, s, _), f in figures.items()}
    print(f"files of every run of a size equal: {len(digests) == len({s for _, s, _ in figures})}")


if __name__ == "__main__":
    main()
