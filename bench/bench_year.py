"""The headline of the dataset run: a month of dates at 100 symbols with bench_pipeline.py's
plan (every built-in family, labels, sampler) through `prepare_full_features_df`, once per
n_jobs, each in a fresh process. For each it prints the CPU seconds a date of the whole process
tree (user + system of the run's process and every worker), the wall time, the largest resident
size of any process, the stage shares from the task records, and a year of dates projected on 8
cores. With --baseline, each setting runs again on another build (a PYTHONPATH, or "installed"
for the package the interpreter imports with PYTHONPATH unset), alternately, and the ratios
are printed.

CPU is counted from the kernel's figures: the run's process reads its own and its reaped
children's usage before and after the call (the pool's workers are joined when the call
returns), adds what any process of the run still alive has spent, and reaps any that ended as
orphans below it. The market folder is made once per size and kept under the system's temporary
folder (or --data)."""
import argparse
import ctypes
import functools
import hashlib
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))

START, SEED = "20240103", 5
YEAR_DATES, YEAR_CORES = 365, 8
GOAL_CPU, GOAL_PEAK_GIB = 6.6, 2.0  # CPU seconds a date, GiB a process
STAGES = ["data", "feature", "label", "sampler", "transform"]
PR_SET_CHILD_SUBREAPER = 36
GIB = 2.0**30


# ---- the run of one setting, in its own process ----------------------------------------------

def measured_task(record_dir, *args):
    """The library's task, then this process's peak resident size (after its first task too) and
    CPU, kept in a file per process (the last task of a process writes last)."""
    import ravelquist._ext as rq

    result = rq.parallel.prepare_daily_full_features_df(*args)
    use = resource.getrusage(resource.RUSAGE_SELF)
    path = os.path.join(record_dir, f"{os.getpid()}.json")
    first = json.load(open(path))["first"] if os.path.exists(path) else use.ru_maxrss * 1024
    with open(path, "w") as f:
        json.dump({"first": first, "peak": use.ru_maxrss * 1024, "cpu": use.ru_utime + use.ru_stime}, f)
    return result


def cpu_of(who):
    use = resource.getrusage(who)
    return use.ru_utime + use.ru_stime


def descendants(pid):
    """The processes below `pid` that are still there (zombies included)."""
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            children = open(f"/proc/{pid}/task/{task}/children").read().split()
        except OSError:
            continue
        for child in map(int, children):
            found.append(child)
            found.extend(descendants(child))
    return found


def proc_figures(pid):
    """CPU seconds and peak resident bytes of a live process, from /proc."""
    stat = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    cpu = (int(stat[11]) + int(stat[12])) / os.sysconf("SC_CLK_TCK")
    peak = 0
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM:"):
            peak = int(line.split()[1]) * 1024
    return stat[0], cpu, peak


def digest(out):
    """The table's columns, index and values, and the data issues, as one hash."""
    full, issues = out[0], out[3]
    h = hashlib.sha256()
    h.update(repr(list(full.columns)).encode())
    h.update(repr(list(full.index.names)).encode())
    for values in [full.index.get_level_values(i) for i in range(full.index.nlevels)] + [full[c] for c in full]:
        values = values.to_numpy()
        h.update(json.dumps(values.tolist()).encode() if values.dtype == object else values.tobytes())
    h.update(json.dumps(issues, sort_keys=True).encode())
    return h.hexdigest()[:16]


def child(setting):
    """Runs the dataset run once and prints its figures as one JSON line."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)  # a run's orphans end below this process
    import ravelquist._ext as rq
    from bench_pipeline import params

    info, dates, n_jobs, record_dir = (setting[k] for k in ("info", "dates", "n_jobs", "record_dir"))
    rq.tools.set_constants({"DATES": dates})
    init = functools.partial(rq.tools.set_constants, {"DATES": dates})
    task = functools.partial(measured_task, record_dir)
    load = os.getloadavg()
    cpu0 = cpu_of(resource.RUSAGE_SELF) + cpu_of(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    out = rq.parallel.prepare_full_features_df(init, task, *params(info), n_jobs)
    wall = time.perf_counter() - t0
    live_cpu, live_peak, alive = 0.0, 0, []
    for pid in descendants(os.getpid()):
        try:
            state, cpu, peak = proc_figures(pid)
            if state == "Z":
                os.waitpid(pid, 0)  # its figures go to this process's children's usage
                continue
            command = open(f"/proc/{pid}/cmdline").read().replace("\0", " ")
        except (OSError, ChildProcessError):  # ended meanwhile, or reaped by its own parent
            continue
        live_cpu, live_peak = live_cpu + cpu, max(live_peak, peak)
        if "resource_tracker" not in command:  # the pools' trackers end with this process
            alive.append(command[:120])
    cpu = cpu_of(resource.RUSAGE_SELF) + cpu_of(resource.RUSAGE_CHILDREN) + live_cpu - cpu0
    main_peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    child_peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024
    workers = [json.load(open(os.path.join(record_dir, f))) for f in os.listdir(record_dir)]
    runs = out[4]
    print(json.dumps({
        "build": os.path.dirname(rq.__file__), "wall": wall, "cpu": cpu, "load": load, "alive": alive,
        "main_peak": main_peak, "other_peak": max(child_peak, live_peak), "workers": len(workers),
        "date_peak": max(w["first"] for w in workers), "table": int(out[0].memory_usage(deep=True).sum()),
        "worker_cpu": sum(w["cpu"] for w in workers if n_jobs != 1),
        "stages": {s: sum(runs[d][s] for d in dates) for s in STAGES + ["total"]},
        "rows": len(out[0]), "columns": out[0].shape[1], "digest": digest(out)}))


# ---- the bench --------------------------------------------------------------------------------

def market(symbols, days, root):
    """The generated market of this size, made once and kept in `root` under a name of its size."""
    import make_market_data

    folder = os.path.join(root, f"ravelquist-bench-market-{symbols}x{days}-{START}-seed{SEED}-uid{os.getuid()}")
    mark = os.path.join(folder, "info.json")
    if os.path.isfile(mark) and os.stat(folder).st_uid == os.getuid():
        return json.load(open(mark))
    t0 = time.perf_counter()
    os.makedirs(root, exist_ok=True)
    fresh = tempfile.mkdtemp(prefix=".ravelquist-bench-market-", dir=root)
    info = make_market_data.make_market_data(fresh, symbols=symbols, days=days, start_date=START, seed=SEED,
                                             jobs=min(4, os.cpu_count()))
    info["data_dir"] = folder
    with open(os.path.join(fresh, "info.json"), "w") as f:
        json.dump(info, f)
    try:
        os.rename(fresh, folder)  # whole or not at all
    except OSError:  # another run kept the same market first
        shutil.rmtree(fresh)
        return json.load(open(mark))
    print(f"market data: {symbols} symbols x {days} days written in {time.perf_counter() - t0:.1f} s to {folder}")
    return info


def available_gib():
    for line in open("/proc/meminfo"):
        if line.startswith("MemAvailable:"):
            return int(line.split()[1]) / 2**20
    return float("nan")


def run_setting(name, info, dates, n_jobs, pythonpath):
    """One run in a fresh interpreter on the build `pythonpath` (None: the installed one)."""
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [pythonpath, HERE]))
    with tempfile.TemporaryDirectory() as record_dir:
        setting = {"info": info, "dates": dates, "n_jobs": n_jobs, "record_dir": record_dir}
        done = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", json.dumps(setting)],
                              env=env, capture_output=True, text=True)
    if done.returncode:
        sys.exit(f"the run with n_jobs {n_jobs} failed (exit status {done.returncode}; -9 is a kill, as by the "
                 f"kernel when memory runs out):\n{done.stderr}")
    # the progress line aside, what the run printed: its warnings
    for line in done.stderr.splitlines():
        if "Warning" in line:
            print(f"{name}: n_jobs {n_jobs} printed: {line.strip()}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def projected_peak(figures, n_jobs):
    """About the memory a run with n_jobs may hold at once, from the runs so far: each worker as
    large as a process after its first date, and the run's process holding the dates' tables and
    their join."""
    if not figures:
        return 0.0
    return (max(f["date_peak"] for f in figures) * n_jobs + 2 * max(f["table"] for f in figures)) / GIB


def peak(f):
    return max(f["main_peak"], f["other_peak"])


def report(name, f, dates):
    n = len(dates)
    load = "/".join(f"{x:.1f}" for x in f["load"])
    others = f"{f['other_peak'] / GIB:.2f}" if f["n_jobs"] > 1 else "-"
    print(f"{name:>10} {f['n_jobs']:>6} {f['cpu'] / n:>10.2f} {f['wall']:>7.1f} {f['wall'] / n:>7.2f} "
          f"{f['main_peak'] / GIB:>8.2f} {others:>8} {f['date_peak'] / GIB:>8.2f} {f['table'] / GIB:>8.2f} "
          f"{load:>15} {f['digest']:>17}")


def stages(name, f):
    total = f["stages"]["total"]
    cells = "  ".join(f"{s} {100 * f['stages'][s] / total:.1f}%" for s in STAGES)
    print(f"  {name}, n_jobs {f['n_jobs']} (task time {total:.1f} s): {cells}")


def year(name, f, dates):
    """A year at this run's CPU a date with every one of YEAR_CORES cores busy; and, for a run with
    YEAR_CORES jobs, at its own wall time a date."""
    n = len(dates)
    busy = f["cpu"] / n * YEAR_DATES / YEAR_CORES
    paced = f", at this run's wall time a date {f['wall'] / n * YEAR_DATES / 60:.1f} min" \
        if f["n_jobs"] == YEAR_CORES else ""
    print(f"  {name}, n_jobs {f['n_jobs']}: a year ({YEAR_DATES} dates) on {YEAR_CORES} busy cores "
          f"{busy / 60:.1f} min{paced}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--symbols", type=int, default=100)
    parser.add_argument("--dates", type=int, default=30, help="run dates (each reads a day before and after)")
    parser.add_argument("--jobs", default="1,2,4,8", help="n_jobs settings, comma-separated")
    parser.add_argument("--baseline", help='another build to run alike: a PYTHONPATH, or "installed"')
    parser.add_argument("--data", default=tempfile.gettempdir(), help="folder that keeps the generated markets")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    a = parser.parse_args()
    if a.child:
        return child(json.loads(a.child))
    jobs = [int(j) for j in a.jobs.split(",")]
    info = market(a.symbols, a.dates + 2, a.data)
    dates = info["dates"][1:-1]
    builds = {"this": os.environ.get("PYTHONPATH")}
    if a.baseline:
        builds["baseline"] = None if a.baseline == "installed" else a.baseline
    print(f"{len(dates)} dates x {a.symbols} symbols, bench_pipeline.py's plan; {os.cpu_count()} cores, "
          f"{available_gib():.1f} GiB available")
    figures = {name: [] for name in builds}
    for n_jobs in jobs:
        for name, path in builds.items():
            need, free = projected_peak(figures[name], n_jobs), available_gib()
            if need > free:
                print(f"{name}: n_jobs {n_jobs} skipped: its processes may need {need:.1f} GiB, "
                      f"{free:.1f} GiB available")
                continue
            f = dict(run_setting(name, info, dates, n_jobs, path), n_jobs=n_jobs)
            figures[name].append(f)
            if f["alive"]:
                print(f"{name}: n_jobs {n_jobs}: processes of the run still there after the call: {f['alive']}")
            if n_jobs > 1 and f["worker_cpu"] > f["cpu"]:
                print(f"{name}: n_jobs {n_jobs}: the workers' own CPU ({f['worker_cpu']:.1f} s) exceeds the "
                      f"counted ({f['cpu']:.1f} s): workers uncounted")
    for name, path in builds.items():
        print(f"{name}: {next((f['build'] for f in figures[name]), path)}")
    print("GiB: the peak resident size of the run's process (main), of the largest other process (other:"
          " a worker), of a process after its first date (date), and the size of the returned table")
    print(f"{'build':>10} {'n_jobs':>6} {'CPU s/date':>10} {'wall s':>7} {'s/date':>7} {'main':>8} {'other':>8} "
          f"{'date':>8} {'table':>8} {'load 1/5/15':>15} {'table digest':>17}")
    for name in builds:
        for f in figures[name]:
            report(name, f, dates)
    print(f"goal: at most {GOAL_CPU} CPU s a date, every process under {GOAL_PEAK_GIB} GiB")
    print("stage shares of the tasks' time:")
    for name in builds:
        for f in figures[name]:
            stages(name, f)
    print("projection:")
    for name in builds:
        for f in figures[name]:
            year(name, f, dates)
    if a.baseline:
        print("ratio baseline / this (above 1: this build is better):")
        before = {f["n_jobs"]: f for f in figures["baseline"]}
        for f in figures["this"]:
            b = before.get(f["n_jobs"])
            if b:
                print(f"  n_jobs {f['n_jobs']}: CPU {b['cpu'] / f['cpu']:.2f} x, wall {b['wall'] / f['wall']:.2f} x, "
                      f"largest process {peak(b) / peak(f):.2f} x, same table: {b['digest'] == f['digest']}")
    digests = {f["digest"] for fs in figures.values() for f in fs}
    print(f"tables of every run equal: {len(digests) <= 1}")


if __name__ == "__main__":
    main()
