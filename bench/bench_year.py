"""The headline of the dataset run: a year of dates at 100 symbols with bench_pipeline.py's plan
(every built-in family, labels, sampler) run as users run it, in parts of dates in one script.
For each n_jobs, a fresh script runs K parts of D dates one after another through
`prepare_full_features_df`, each part with its own DATES and its own initializer object, as
docs/data-and-models.md builds them:

    rq.tools.set_constants({"DATES": part})
    initializer = functools.partial(rq.tools.set_constants, {"DATES": part})

Between parts the script holds nothing of the last part's table and waits a few seconds (--idle),
then reads what the kept workers hold. It prints, over the loop and part by part: the CPU seconds
a date of the whole process tree (user + system of the script's process, of every worker and of
every process below them), the wall time of the calls, the run's process's own CPU and page faults
a date (beside its table a date) and how long after the last task's end its call returned, the
page faults a date of the tree, the tasks' own CPU a date (a process's first date of a part, which
parses all of its days, apart from the dates after it, which parse one), the peak resident size of
every process, the resident size of the idle workers between parts, and a year of dates projected on 8 cores (ceil(365 / D) parts). With
--baseline, each setting runs again on another build (a PYTHONPATH, or "installed" for the package
the interpreter imports with PYTHONPATH unset), alternately, and the ratios are printed. A year at
100 symbols needs about 67 GB of day files: run the parts the disk and the time allow, and read
the projection.

CPU is counted from the kernel's figures: the script's process reads its own and its reaped
children's usage before and after each part, adds what any process of the run still alive has
spent (with what its own reaped children spent), and reaps any that ended as orphans below it.
The market folder is made once per size and kept under the system's temporary folder (or --data)."""
import argparse
import ctypes
import functools
import hashlib
import json
import math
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
GOAL_CPU, GOAL_WORKER_GIB, GOAL_IDLE_GIB, GOAL_MAIN_EXTRA_GIB = 6.6, 1.5, 0.3, 0.5
STAGES = ["data", "feature", "label", "sampler", "transform"]
PR_SET_CHILD_SUBREAPER = 36
GIB, MIB = 2.0**30, 2.0**20
PAGE = os.sysconf("SC_PAGE_SIZE")
TICK = os.sysconf("SC_CLK_TCK")


# ---- the loop of one setting, in its own process ---------------------------------------------

def measured_task(record_dir, *args):
    """The library's task, then a line of this process's figures at the task's end (its peak
    resident size, its CPU, the time), appended to a file per process."""
    import ravelquist._ext as rq

    before = cpu_of(resource.RUSAGE_SELF)
    result = rq.parallel.prepare_daily_full_features_df(*args)
    use = resource.getrusage(resource.RUSAGE_SELF)
    with open(os.path.join(record_dir, f"{os.getpid()}.jsonl"), "a") as f:
        f.write(json.dumps({"end": time.time(), "peak": use.ru_maxrss * 1024,
                            "cpu": use.ru_utime + use.ru_stime,
                            "task_cpu": use.ru_utime + use.ru_stime - before}) + "\n")
    return result


def cpu_of(who):
    use = resource.getrusage(who)
    return use.ru_utime + use.ru_stime


def descendants(pid):
    """The processes below `pid` that are still there (zombies included)."""
    found = []
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return found
    for task in tasks:
        try:
            children = open(f"/proc/{pid}/task/{task}/children").read().split()
        except OSError:
            continue
        for child in map(int, children):
            found.append(child)
            found.extend(descendants(child))
    return found


def proc_figures(pid):
    """A live process's state, its CPU seconds and page faults with those of its reaped children,
    and its resident and peak resident bytes, from /proc."""
    stat = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    cpu = sum(int(stat[i]) for i in (11, 12, 13, 14)) / TICK  # utime, stime, cutime, cstime
    faults = sum(int(stat[i]) for i in (7, 8, 9, 10))  # minflt, cminflt, majflt, cmajflt
    status = {}
    for line in open(f"/proc/{pid}/status"):
        key, _, value = line.partition(":")
        if key in ("VmRSS", "VmHWM"):
            status[key] = int(value.split()[0]) * 1024
    return stat[0], cpu, faults, status.get("VmRSS", 0), status.get("VmHWM", 0)


def live_processes():
    """The run's processes still there below this one (zombies reaped, the pools' resource
    trackers apart): {pid: (cpu, faults, rss, peak)}."""
    found = {}
    for pid in descendants(os.getpid()):
        try:
            state, cpu, faults, rss, peak = proc_figures(pid)
            if state == "Z":
                os.waitpid(pid, 0)  # its figures go to this process's children's usage
                continue
            command = open(f"/proc/{pid}/cmdline").read()
        except (OSError, ChildProcessError):  # ended meanwhile, or reaped by its own parent
            continue
        found[pid] = (cpu, faults, rss, peak, "resource_tracker" in command)
    return found


def tree_figures():
    """The CPU seconds and page faults of the whole tree so far, and the live processes."""
    live = live_processes()
    cpu, faults = 0.0, 0
    for who in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN):
        use = resource.getrusage(who)
        cpu += use.ru_utime + use.ru_stime
        faults += use.ru_minflt + use.ru_majflt
    return cpu + sum(p[0] for p in live.values()), faults + sum(p[1] for p in live.values()), live


def own_figures():
    use = resource.getrusage(resource.RUSAGE_SELF)
    return {"user": use.ru_utime, "sys": use.ru_stime, "faults": use.ru_minflt + use.ru_majflt}


def digest(out):
    """The table's columns, index and values, and the data issues, as one hash."""
    import pandas as pd

    full, issues = out[0], out[3]
    h = hashlib.sha256()
    h.update(repr(list(full.columns)).encode())
    h.update(repr(list(full.index.names)).encode())
    for values in [full.index.get_level_values(i) for i in range(full.index.nlevels)] + [full[c] for c in full]:
        values = values.to_numpy()
        h.update(pd.util.hash_array(values).tobytes() if values.dtype == object else values.tobytes())
    h.update(json.dumps(list(issues.items())).encode())  # their order too
    return h.hexdigest()[:16]


def task_records(record_dir):
    """Every task's line so far, with its process: [(pid, record)]."""
    found = []
    for name in os.listdir(record_dir):
        with open(os.path.join(record_dir, name)) as f:
            found += [(int(name.split(".")[0]), json.loads(line)) for line in f]
    return found


def run_part(rq, task, params, part, n_jobs, record_dir, idle):
    """One part of the loop, as a user's script runs it, then the idle wait; its figures."""
    cpu0, faults0, _ = tree_figures()
    own0 = own_figures()
    start = time.time()
    t0 = time.perf_counter()
    rq.tools.set_constants({"DATES": part})
    initializer = functools.partial(rq.tools.set_constants, {"DATES": part})
    out = rq.parallel.prepare_full_features_df(initializer, task, *params, n_jobs)
    wall = time.perf_counter() - t0
    returned = time.time()
    own1 = own_figures()
    time.sleep(idle)
    cpu1, faults1, live = tree_figures()
    tasks = sorted(((pid, r) for pid, r in task_records(record_dir) if start <= r["end"] <= returned),
                   key=lambda t: t[1]["end"])
    ends = [r["end"] for _, r in tasks]
    # each process's first date of the part parses all its days, the dates after it one
    first_seen, first_dates, later_dates = set(), [], []
    for pid, r in tasks:
        (later_dates if pid in first_seen else first_dates).append(r["task_cpu"])
        first_seen.add(pid)
    table = int(out[0].memory_usage(deep=True).sum())
    figures = {
        "dates": len(part), "wall": wall, "cpu": cpu1 - cpu0, "faults": faults1 - faults0,
        "own": {k: own1[k] - own0[k] for k in own0}, "join": returned - max(ends) if ends else float("nan"),
        "table": table, "rows": len(out[0]), "columns": out[0].shape[1],
        "stages": {s: sum(out[4][d][s] for d in part) for s in STAGES + ["total"]},
        "idle": sorted((p[2] for p in live.values() if not p[4]), reverse=True),
        "workers": sorted(pid for pid, p in live.items() if not p[4]),
        "main_rss": own_rss(), "first_dates": first_dates, "later_dates": later_dates,
    }
    figures["digest"] = digest(out)
    del out
    return figures


def own_rss():
    for line in open("/proc/self/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    return 0


def child(setting):
    """Runs the loop of parts once and prints its figures as one JSON line."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)  # a run's orphans end below this process
    import ravelquist._ext as rq
    from bench_pipeline import params

    info, parts, n_jobs, record_dir, idle = (setting[k] for k in ("info", "parts", "n_jobs", "record_dir", "idle"))
    task = functools.partial(measured_task, record_dir)
    load = os.getloadavg()
    figures = [run_part(rq, task, params(info), part, n_jobs, record_dir, idle) for part in parts]
    _, _, live = tree_figures()
    peaks = {}  # each worker's peak: its own figure while alive, else its last task's
    for pid, record in task_records(record_dir):
        peaks[pid] = max(peaks.get(pid, 0), record["peak"])
    for pid, p in live.items():
        if not p[4]:
            peaks[pid] = max(peaks.get(pid, 0), p[3])
    peaks.pop(os.getpid(), None)  # with one job the tasks ran in this process
    print(json.dumps({
        "build": os.path.dirname(rq.__file__), "load": load, "parts": figures,
        "main_peak": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024,
        "reaped_peak": resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024,
        "worker_peaks": sorted(peaks.values(), reverse=True), "processes": len(peaks)}))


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


def run_setting(name, info, parts, n_jobs, idle, pythonpath):
    """One loop in a fresh interpreter on the build `pythonpath` (None: the installed one)."""
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [pythonpath, HERE]))
    with tempfile.TemporaryDirectory() as record_dir:
        setting = {"info": info, "parts": parts, "n_jobs": n_jobs, "record_dir": record_dir, "idle": idle}
        done = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", json.dumps(setting)],
                              env=env, capture_output=True, text=True)
    if done.returncode:
        sys.exit(f"the loop with n_jobs {n_jobs} failed (exit status {done.returncode}; -9 is a kill, as by the "
                 f"kernel when memory runs out):\n{done.stderr}")
    # the progress line aside, what the run printed: its warnings
    for line in done.stderr.splitlines():
        if "Warning" in line:
            print(f"{name}: n_jobs {n_jobs} printed: {line.strip()}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def projected_need(loops, n_jobs):
    """About the memory a loop with n_jobs may hold at once, from the loops so far: each worker
    as large as the largest worker seen, and the run's process holding a part's table twice."""
    if not loops:
        return 0.0
    worker = max([max(f["worker_peaks"], default=0) for f in loops] + [f["main_peak"] for f in loops])
    return (worker * n_jobs + 2 * max(p["table"] for f in loops for p in f["parts"])) / GIB


def totals(f):
    """The loop's sums over its parts."""
    parts = f["parts"]
    n = sum(p["dates"] for p in parts)
    return {"n": n, "cpu": sum(p["cpu"] for p in parts), "wall": sum(p["wall"] for p in parts),
            "faults": sum(p["faults"] for p in parts), "user": sum(p["own"]["user"] for p in parts),
            "sys": sum(p["own"]["sys"] for p in parts), "own_faults": sum(p["own"]["faults"] for p in parts),
            "table": sum(p["table"] for p in parts)}


def gib(x):
    return f"{x / GIB:.2f}"


def report_parts(name, f):
    print(f"  {name}, n_jobs {f['n_jobs']} (load 1/5/15 at its start "
          f"{'/'.join(f'{x:.1f}' for x in f['load'])}):")
    print(f"    {'part':>4} {'dates':>5} {'CPU s/date':>10} {'wall s':>7} {'main CPU':>9} {'main sys':>8} "
          f"{'main MiB':>8} {'x table':>7} {'join s':>6} {'faults/date':>11} {'new':>3} "
          f"{'first/later':>11} {'idle workers GiB':>24} {'main GiB':>8} {'digest':>16}")
    before = set()
    for k, p in enumerate(f["parts"]):
        n = p["dates"]
        faulted = p["own"]["faults"] * PAGE / n
        new = len(set(p["workers"]) - before)
        before = set(p["workers"])
        idle = " ".join(gib(r) for r in p["idle"][:4]) + (" ..." if len(p["idle"]) > 4 else "") or "-"
        print(f"    {k + 1:>4} {n:>5} {p['cpu'] / n:>10.2f} {p['wall']:>7.1f} "
              f"{(p['own']['user'] + p['own']['sys']) / n:>9.3f} {p['own']['sys'] / n:>8.3f} "
              f"{faulted / MIB:>8.0f} {faulted / (p['table'] / n):>7.2f} {p['join']:>6.2f} "
              f"{p['faults'] / n:>11.0f} {new:>3} {first_later(p):>11} {idle:>24} {gib(p['main_rss']):>8} "
              f"{p['digest']:>16}")


def first_later(p):
    """The tasks' own CPU seconds a date: a process's first date of the part, and the dates after it."""
    mean = [f"{sum(x) / len(x):.2f}" if x else "-" for x in (p["first_dates"], p["later_dates"])]
    return "/".join(mean)


def report_loop(name, f):
    t = totals(f)
    n = t["n"]
    parts = f["parts"]
    idle = max((max(p["idle"], default=0) for p in parts), default=0)
    largest_table = max(p["table"] for p in parts)
    print(f"{name:>10} {f['n_jobs']:>6} {len(parts):>5} {n:>5} {t['cpu'] / n:>10.2f} {t['wall']:>7.1f} "
          f"{t['wall'] / n:>7.2f} {(t['user'] + t['sys']) / n:>9.3f} "
          f"{t['own_faults'] * PAGE / t['table']:>7.2f} {t['faults'] / n:>11.0f} "
          f"{gib(max(f['worker_peaks'], default=0)):>8} {gib(idle):>8} {gib(f['main_peak']):>8} "
          f"{gib(f['main_peak'] - largest_table):>8}")


def stages(name, f):
    total = sum(p["stages"]["total"] for p in f["parts"])
    cells = "  ".join(f"{s} {100 * sum(p['stages'][s] for p in f['parts']) / total:.1f}%" for s in STAGES)
    print(f"  {name}, n_jobs {f['n_jobs']} (task time {total:.1f} s): {cells}")


def year(name, f, dates_a_part):
    """A year at this loop's CPU a date with every one of YEAR_CORES cores busy; and, for a loop
    with YEAR_CORES jobs, at its own wall time a date."""
    t = totals(f)
    busy = t["cpu"] / t["n"] * YEAR_DATES / YEAR_CORES
    paced = f", at this loop's wall time a date {t['wall'] / t['n'] * YEAR_DATES / 60:.1f} min" \
        if f["n_jobs"] == YEAR_CORES else ""
    print(f"  {name}, n_jobs {f['n_jobs']}: a year ({YEAR_DATES} dates, {math.ceil(YEAR_DATES / dates_a_part)} "
          f"parts of {dates_a_part}) on {YEAR_CORES} busy cores {busy / 60:.1f} min{paced}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--symbols", type=int, default=100)
    parser.add_argument("--parts", type=int, default=3, help="parts of the loop (K)")
    parser.add_argument("--dates", type=int, default=30,
                        help="run dates a part (D); the market holds K x D dates and a day before and after")
    parser.add_argument("--jobs", default=str(YEAR_CORES), help="n_jobs settings, comma-separated")
    parser.add_argument("--idle", type=float, default=3.0, help="seconds waited after each part before "
                        "reading what the idle workers hold")
    parser.add_argument("--baseline", help='another build to run alike: a PYTHONPATH, or "installed"')
    parser.add_argument("--data", default=tempfile.gettempdir(), help="folder that keeps the generated markets")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    a = parser.parse_args()
    if a.child:
        return child(json.loads(a.child))
    jobs = [int(j) for j in a.jobs.split(",")]
    info = market(a.symbols, a.parts * a.dates + 2, a.data)
    dates = info["dates"][1:-1]
    parts = [dates[k * a.dates:(k + 1) * a.dates] for k in range(a.parts)]
    builds = {"this": os.environ.get("PYTHONPATH")}
    if a.baseline:
        builds["baseline"] = None if a.baseline == "installed" else a.baseline
    print(f"{a.parts} parts x {a.dates} dates x {a.symbols} symbols in one script, bench_pipeline.py's plan; "
          f"{os.cpu_count()} cores, {available_gib():.1f} GiB available")
    loops = {name: [] for name in builds}
    for n_jobs in jobs:
        for name, path in builds.items():
            need, free = projected_need(loops[name], n_jobs), available_gib()
            if need > free:
                print(f"{name}: n_jobs {n_jobs} skipped: its processes may need {need:.1f} GiB, "
                      f"{free:.1f} GiB available")
                continue
            loops[name].append(dict(run_setting(name, info, parts, n_jobs, a.idle, path), n_jobs=n_jobs))
    for name, path in builds.items():
        print(f"{name}: {next((f['build'] for f in loops[name]), path)}")
    print(f"part by part (main: the script's process, its CPU s and the MiB it faulted a date, that "
          f"against its table a date, and the seconds from the last task's end to the call's return; "
          f"new: workers not there after the part before; first/later: the tasks' own CPU s a date, each "
          f"process's first date of the part (which parses all its days) and the dates after it; idle workers: their resident size {a.idle:g} s "
          f"after the call returned; main GiB: the script's process's resident size then, the table held):")
    for name in builds:
        for f in loops[name]:
            report_parts(name, f)
    print("the loop (main x table: what the script's process faulted against the tables it received; "
          "GiB: the largest worker's peak, the largest idle worker, the script's process's peak and that "
          "less its largest part's table)")
    print(f"{'build':>10} {'n_jobs':>6} {'parts':>5} {'dates':>5} {'CPU s/date':>10} {'wall s':>7} {'s/date':>7} "
          f"{'main CPU':>9} {'x table':>7} {'faults/date':>11} {'worker':>8} {'idle':>8} {'main':>8} "
          f"{'main-tbl':>8}")
    for name in builds:
        for f in loops[name]:
            report_loop(name, f)
    print(f"goal: at most {GOAL_CPU} CPU s a date over the loop, every worker under {GOAL_WORKER_GIB} GiB, idle "
          f"workers at {GOAL_IDLE_GIB} GiB or less, the script's process at its part's table plus "
          f"{GOAL_MAIN_EXTRA_GIB} GiB or less")
    print("stage shares of the tasks' time:")
    for name in builds:
        for f in loops[name]:
            stages(name, f)
    print("projection:")
    for name in builds:
        for f in loops[name]:
            year(name, f, a.dates)
    if a.baseline:
        print("ratio baseline / this (above 1: this build is better):")
        before = {f["n_jobs"]: f for f in loops["baseline"]}
        for f in loops["this"]:
            b = before.get(f["n_jobs"])
            if b:
                tb, tf = totals(b), totals(f)
                print(f"  n_jobs {f['n_jobs']}: CPU {tb['cpu'] / tf['cpu']:.2f} x, wall {tb['wall'] / tf['wall']:.2f} x, "
                      f"the script's process's CPU {(tb['user'] + tb['sys']) / (tf['user'] + tf['sys']):.2f} x, "
                      f"largest worker {max(b['worker_peaks'], default=0) / max(max(f['worker_peaks'], default=0), 1):.2f} x, "
                      f"same tables: {[p['digest'] for p in b['parts']] == [p['digest'] for p in f['parts']]}")
    digests = {tuple(p["digest"] for p in f["parts"]) for fs in loops.values() for f in fs}
    print(f"tables of every loop equal, part by part: {len(digests) <= 1}")


if __name__ == "__main__":
    main()
