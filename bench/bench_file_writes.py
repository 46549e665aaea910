"""The library's file writes and reads of a results folder, for comparing two builds side by side:
run it with each build's venv on one machine, one after the other.

One line per measurement, the median wall time of its repeats in ms (each side timed in turn),
beside the plain formulation and the fastest tool a user would pick, with the ratio ours /
theirs; between two builds, the ratios cancel the machine's drift between the runs:
- save_data "json" (three sizes): json.dump into an open file; by hand made whole, json.dump into
  a temporary file beside it then os.replace, as save_data promises;
- save_data "dataframe" (three sizes): pandas' to_feather; pyarrow's write_feather, made whole
  by hand alike;
- a load (ModelInfo.load_all) of a results folder at the demo's size, and of one of many symbols:
  os.walk and json.load of every meta file;
- a load of one meta file (ModelInfo.load_init_score, PER_KEY_LOADS times): json.load of the file
  as many times;
- an archive (ModelInfo.save_all of the loaded folder into a new target): shutil.copytree of
  results and scripts; cp -a of them.

Usage: bench_file_writes.py [RESULTS_FOLDER]; without one, a results folder is made as
bench_archive.py makes its own.

Side by side: bench_file_writes.py --against OTHER_PACKAGE_FOLDER [RESULTS_FOLDER] times the loads
of this build and of the other (a folder holding its `ravelquist` package, as build/dev/pkg does)
in child processes, the two builds in turn, SIDE_ROUNDS rounds, in CPU time (a busy machine's other work counts less): PER_KEY_LOADS calls of each of
SIDE_LOADERS, and LOAD_ALLS calls of load_all, each round; one line per load, the median over the
rounds per call of each build, and this build's / the other's.
"""
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd
import pyarrow.feather as feather

import ravelquist
import ravelquist._ext as rq

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_archive import made_results  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
from support.results_folder import make_results  # noqa: E402

REPEATS = 21
FOLDER_REPEATS = 9
JSON_ENTRIES = (10, 10_000, 100_000)
DATAFRAME_ROWS = (1_000, 100_000, 1_000_000)
DATAFRAME_COLUMNS = 8
MANY_SYMBOLS = 500
PER_KEY_LOADS = 1000


def medians_ms(calls, repeats=REPEATS, after=None):
    """Median wall time in ms of each of `calls` ({label: callable}), timed in turn, `repeats`
    rounds, so that a change in the machine's load meets them all alike; `after` runs after each
    call, untimed."""
    times = {label: [] for label in calls}
    for _ in range(repeats):
        for label, fn in calls.items():
            t0 = time.perf_counter()
            fn()
            times[label].append(time.perf_counter() - t0)
            if after:
                after()
    return {label: statistics.median(seconds) * 1e3 for label, seconds in times.items()}


def made_whole(path, write):
    """A user's whole write: into a temporary file beside `path`, then renamed onto it."""
    fd, partial = tempfile.mkstemp(dir=os.path.dirname(path), prefix=".", suffix=".partial")
    os.close(fd)
    try:
        write(partial)
        os.replace(partial, path)
    except BaseException:
        os.unlink(partial)
        raise


def json_dump(value, path):
    with open(path, "w") as f:
        json.dump(value, f, indent=4)


def size_text(nbytes):
    for unit in ("B", "KiB", "MiB", "GiB"):
        if nbytes < 1024 or unit == "GiB":
            return f"{nbytes:.0f} {unit}"
        nbytes /= 1024


def line(name, medians):
    """One measurement: ours, then each other with the ratio ours / theirs."""
    ours, *others = medians.items()
    text = "  ".join(f"{label} {ms:9.3f} ms (x{ours[1] / ms:.2f})" for label, ms in others)
    print(f"{name:<34} {ours[1]:9.3f} ms  {text}", flush=True)


def bench_json(tmp):
    for entries in JSON_ENTRIES:
        value = {f"key {k}": k * 0.5 for k in range(entries)}
        path = str(tmp / "out.json")
        rq.tools.save_data(value, "", "json", path)
        line(f"save_data json {size_text(os.path.getsize(path))}", medians_ms({
            "ours": lambda: rq.tools.save_data(value, "", "json", path),
            "json.dump": lambda: json_dump(value, path),
            "by hand whole": lambda: made_whole(path, lambda p: json_dump(value, p)),
        }))


def bench_dataframe(tmp):
    rng = np.random.default_rng(0)
    for rows in DATAFRAME_ROWS:
        df = pd.DataFrame(rng.normal(size=(rows, DATAFRAME_COLUMNS)),
                          columns=[f"c{k}" for k in range(DATAFRAME_COLUMNS)])
        path = str(tmp / "table.feather")
        line(f"save_data dataframe {rows} x {DATAFRAME_COLUMNS}", medians_ms({
            "ours": lambda: rq.tools.save_data(df, "", "dataframe", path),
            "to_feather": lambda: df.to_feather(path),
            "pyarrow whole": lambda: made_whole(path, lambda p: feather.write_feather(df, p)),
        }))


def plain_load(source):
    """What a user's own load of a results folder reads: every file listed, every meta file parsed."""
    found = []
    for where, _, files in os.walk(source):
        for name in files:
            found.append(os.path.join(where, name))
            if name.endswith(".json"):
                with open(found[-1]) as f:
                    json.load(f)
    return found


def bench_folder(tmp, source):
    files = sum(1 for p in source.rglob("*") if p.is_file())
    size = sum(p.stat().st_size for p in source.rglob("*") if p.is_file())
    print(f"results folder: {files} files, {size_text(size)}", flush=True)
    line("load (ModelInfo.load_all)", medians_ms({
        "ours": lambda: rq.model.ModelInfo(str(source), None, None, None).load_all(),
        "os.walk + json.load": lambda: plain_load(source),
    }, FOLDER_REPEATS))

    info = rq.model.ModelInfo(str(source), None, None, None)
    info.load_all()
    target = tmp / "archive"

    def host_copy():
        for part in ("results", "scripts"):  # what the archive copies
            shutil.copytree(source / part, target / part, symlinks=True)

    def cp():
        target.mkdir()
        subprocess.run(["cp", "-a", str(source / "results"), str(source / "scripts"), str(target)], check=True)

    line("archive (save_all, new target)", medians_ms({
        "ours": lambda: info.save_all(str(target)),
        "shutil.copytree": host_copy,
        "cp -a": cp,
    }, FOLDER_REPEATS, after=lambda: shutil.rmtree(target)))


def bench_many_symbols(tmp):
    """A load's cost per symbol: each symbol's folders are listed and their state kept."""
    source = make_results(tmp / "many", horizons=(300,), symbols=tuple(f"S{k}" for k in range(MANY_SYMBOLS)))
    line(f"load (load_all), {MANY_SYMBOLS} symbols", medians_ms({
        "ours": lambda: rq.model.ModelInfo(str(source), None, None, None).load_all(),
        "os.walk + json.load": lambda: plain_load(source),
    }))


def json_loads(path, times):
    for _ in range(times):
        with open(path) as f:
            json.load(f)


def bench_per_key(source):
    """A load of one meta file, as a caller that needs one key makes it."""
    info = rq.model.ModelInfo(str(source), None, None, None)
    info.initialize_info_dict()

    def ours():
        for _ in range(PER_KEY_LOADS):
            info.load_init_score()

    line(f"{PER_KEY_LOADS} x load_init_score", medians_ms({
        "ours": ours,
        "json.load": lambda: json_loads(source / "results" / "meta" / "init_score.json", PER_KEY_LOADS),
    }))


SIDE_ROUNDS = 21
SIDE_LOADERS = ("load_data_issues", "load_feature_plan", "load_init_score")
LOAD_ALLS = 100
# One round of one build, in a child: its per-call times in microseconds, as JSON.
SIDE_ROUND = """
import json, sys, time
import ravelquist._ext as rq
source, loaders, calls, load_alls = sys.argv[1], sys.argv[2].split(","), int(sys.argv[3]), int(sys.argv[4])
info = rq.model.ModelInfo(source, None, None, None)
info.initialize_info_dict()
times = {}
for name in loaders:
    load = getattr(info, name)
    load()
    start = time.process_time()
    for _ in range(calls):
        load()
    times[name] = (time.process_time() - start) / calls * 1e6
start = time.process_time()
for _ in range(load_alls):
    rq.model.ModelInfo(source, None, None, None).load_all()
times["load_all"] = (time.process_time() - start) / load_alls * 1e6
print(json.dumps(times))
"""


def side_by_side(other, source):
    """This build's loads beside the build in `other`, in child processes taken in turn."""
    builds = {"this": str(pathlib.Path(ravelquist.__file__).resolve().parent.parent), "other": other}
    rounds = {label: [] for label in builds}
    for k in range(SIDE_ROUNDS):
        for label in (builds if k % 2 == 0 else reversed(list(builds))):
            env = {**os.environ, "PYTHONPATH": builds[label]}
            done = subprocess.run([sys.executable, "-c", SIDE_ROUND, str(source), ",".join(SIDE_LOADERS),
                                   str(PER_KEY_LOADS), str(LOAD_ALLS)], env=env, capture_output=True, text=True,
                                  check=True)
            rounds[label].append(json.loads(done.stdout))
    print(f"this: {builds['this']}; other: {other}; median of {SIDE_ROUNDS} rounds, CPU microseconds per call")
    for name in (*SIDE_LOADERS, "load_all"):
        this, that = (statistics.median(r[name] for r in rounds[label]) for label in builds)
        calls = LOAD_ALLS if name == "load_all" else PER_KEY_LOADS
        print(f"{calls} x {name:<18} this {this:9.1f}  other {that:9.1f}  this / other {this / that:5.2f}")


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--against":
        with tempfile.TemporaryDirectory() as tmp:
            source = pathlib.Path(sys.argv[3]) if len(sys.argv) > 3 else made_results(pathlib.Path(tmp) / "made")
            side_by_side(sys.argv[2], source)
        return
    print(f"build: {pathlib.Path(ravelquist.__file__).resolve().parent}; median of {REPEATS} "
          f"({FOLDER_REPEATS} for the folder), ours then the others (ours / theirs)", flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        bench_json(tmp)
        bench_dataframe(tmp)
        source = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else made_results(tmp / "made")
        bench_folder(tmp, source)
        bench_per_key(source)
        bench_many_symbols(tmp)


if __name__ == "__main__":
    main()
