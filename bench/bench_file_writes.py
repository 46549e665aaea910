"""The library's file writes and reads of a results folder, for comparing two builds side by side:
run it with each build's venv on one machine, one after the other.

One line per measurement, the median wall time of its repeats in ms, beside the plain
formulation and the fastest tool a user would pick:
- save_data "json" (three sizes): json.dump into an open file; by hand made whole, json.dump into
  a temporary file beside it then os.replace, as save_data promises;
- save_data "dataframe" (three sizes): pandas' to_feather; pyarrow's write_feather, made whole
  by hand alike;
- a load (ModelInfo.load_all) of a results folder at the demo's size: os.walk and json.load of
  every meta file;
- an archive (ModelInfo.save_all of the loaded folder into a new target): shutil.copytree of
  results and scripts; cp -a of them.

Usage: bench_file_writes.py [RESULTS_FOLDER]; without one, a results folder is made as
bench_archive.py makes its own.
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

REPEATS = 15
FOLDER_REPEATS = 7
JSON_ENTRIES = (10, 10_000, 100_000)
DATAFRAME_ROWS = (1_000, 100_000, 1_000_000)
DATAFRAME_COLUMNS = 8


def median_ms(fn, repeats=REPEATS, after=None):
    """Median wall time of `repeats` calls in ms; `after` runs after each, untimed."""
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
        if after:
            after()
    return statistics.median(times) * 1e3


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


def line(name, ours, references):
    others = "  ".join(f"{label} {ms:9.3f} ms (x{ours / ms:.2f})" for label, ms in references)
    print(f"{name:<34} {ours:9.3f} ms  {others}", flush=True)


def bench_json(tmp):
    for entries in JSON_ENTRIES:
        value = {f"key {k}": k * 0.5 for k in range(entries)}
        path = str(tmp / "out.json")
        ours = median_ms(lambda: rq.tools.save_data(value, "", "json", path))
        size = os.path.getsize(path)
        plain = median_ms(lambda: json_dump(value, path))
        whole = median_ms(lambda: made_whole(path, lambda p: json_dump(value, p)))
        line(f"save_data json {size_text(size)}", ours, [("json.dump", plain), ("by hand whole", whole)])


def bench_dataframe(tmp):
    rng = np.random.default_rng(0)
    for rows in DATAFRAME_ROWS:
        df = pd.DataFrame(rng.normal(size=(rows, DATAFRAME_COLUMNS)),
                          columns=[f"c{k}" for k in range(DATAFRAME_COLUMNS)])
        path = str(tmp / "table.feather")
        ours = median_ms(lambda: rq.tools.save_data(df, "", "dataframe", path))
        plain = median_ms(lambda: df.to_feather(path))
        tool = median_ms(lambda: made_whole(path, lambda p: feather.write_feather(df, p)))
        line(f"save_data dataframe {rows} x {DATAFRAME_COLUMNS}", ours,
             [("to_feather", plain), ("pyarrow whole", tool)])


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
    ours = median_ms(lambda: rq.model.ModelInfo(str(source), None, None, None).load_all(), FOLDER_REPEATS)
    line("load (ModelInfo.load_all)", ours, [("os.walk + json.load", median_ms(lambda: plain_load(source)))])

    target = tmp / "archive"

    def remove_target():
        shutil.rmtree(target)

    info = rq.model.ModelInfo(str(source), None, None, None)
    info.load_all()

    def host_copy():
        for part in ("results", "scripts"):  # what the archive copies
            shutil.copytree(source / part, target / part, symlinks=True)

    def cp():
        target.mkdir()
        subprocess.run(["cp", "-a", str(source / "results"), str(source / "scripts"), str(target)], check=True)

    ours = median_ms(lambda: info.save_all(str(target)), FOLDER_REPEATS, remove_target)
    line("archive (save_all, new target)", ours,
         [("shutil.copytree", median_ms(host_copy, FOLDER_REPEATS, remove_target)),
          ("cp -a", median_ms(cp, FOLDER_REPEATS, remove_target))])


def main():
    print(f"build: {pathlib.Path(ravelquist.__file__).resolve().parent}; median of {REPEATS} "
          f"({FOLDER_REPEATS} for the folder), ours then the others (ours / theirs)", flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        bench_json(tmp)
        bench_dataframe(tmp)
        source = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else made_results(tmp / "made")
        bench_folder(tmp, source)


if __name__ == "__main__":
    main()
