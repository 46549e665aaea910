"""The writer of the race tests, run as a child (root, or an ordinary user through setpriv) beside
the planter (race_planter.c). It writes each of its jobs once into a private folder of its own,
which gives the files every later write must leave, prints "ready", and at "go" on its standard
input writes its jobs for its time, each job as long as the others, checking after each write
what the write left.

The check reads through descriptors that follow no link: every file the job writes must be a
plain file of this user's with the bytes written. A write that fails is recorded with its error;
the test judges it. Events go to the log, one JSON object a line: {"start": job} as a write
begins, {"job": job, "error": ..., "faults": [...]} when it ends.

Usage: race_writer.py CALL, a JSON object with
  jobs: [{"kind", "path"}]; kind: a kind of save_data, "run records", "report", "dump" or
        "archive"; path: the file, the model folder or the archive's target
  tag: what the written contents say of their writer; pad: characters added to the JSON file
  private: a folder of this user's own; log: the file events go to
  mode: the bits of the model folders and archive targets it makes (null: as made)
  source, sources: the archive's results folder, the copies' folder (a.txt and scripts/)
  seconds, verify, alternates: {folder: its other name} for a folder that another user swaps
  free_names: before every other write of a file or folder kind, what lies at its name is
        removed, so that the write makes a new entry
"""
import contextlib
import errno
import io
import json
import os
import shutil
import stat
import sys
import time

import lightgbm as lgb
import numpy as np
import pandas as pd
from matplotlib.figure import Figure

import ravelquist._ext as rq
from support import long_table
from support.model_record import make_overall_record
from support.results_folder import PNG_SIGNATURE

SAVE_KINDS = ("json", "dataframe", "figure", "lightgbm", "qev", "copy file", "copy folder")
MODEL_KINDS = ("run records", "report", "dump")
DATAFRAME_ROWS = 2000
FOLDER_TRIES = 1000  # a swapped folder is found under one of its names within so many tries


class Plan:
    """An expression plan as the "qev" writer takes one: it saves itself to a path or a file."""

    def __init__(self, tag):
        self.text = f"the plan of {tag}\n"

    def save_to_file(self, target):
        if hasattr(target, "write"):
            target.write(self.text if isinstance(target, io.TextIOBase) else self.text.encode())
            return
        with open(target, "w") as f:
            f.write(self.text)


real_savefig = Figure.savefig


def unrendered(fig, target, **options):
    """The report's figures written, not drawn, so that a report takes a fraction of a second;
    the "figure" kind's own figure is drawn."""
    if getattr(fig, "drawn", False):
        return real_savefig(fig, target, **options)
    data = PNG_SIGNATURE + fig.get_suptitle().encode()
    if hasattr(target, "write"):
        target.write(data)
        return
    with open(target, "wb") as f:
        f.write(data)


def save_values(tag, pad, sources):
    figure = Figure(figsize=(1, 1))
    figure.text(0.5, 0.5, tag)
    figure.drawn = True
    rng = np.random.default_rng(0)
    x = rng.normal(size=(60, 2))
    booster = lgb.train({"objective": "regression", "verbose": -1, "num_leaves": 3, "min_data_in_leaf": 5,
                         "num_threads": 1}, lgb.Dataset(x, x[:, 0]), num_boost_round=2)
    return {
        "json": ({"written by": tag, "pad": "." * pad}, "json"),
        "dataframe": (pd.DataFrame({"x": np.arange(DATAFRAME_ROWS, dtype=float), "by": tag}), "dataframe"),
        "figure": (figure, "figure"),
        "lightgbm": (booster, "lightgbm"),
        "qev": (Plan(tag), "qev"),
        "copy file": (os.path.join(sources, "a.txt"), "copy"),
        "copy folder": (os.path.join(sources, "scripts"), "copy"),
    }


def writers(call):
    """Each kind's write, given the job's path."""
    tag = call["tag"]
    values = save_values(tag, call.get("pad", 0), call.get("sources", ""))
    record = make_overall_record() if "report" in {job["kind"] for job in call["jobs"]} else None
    rq.tools.Constants.DATES = list(long_table.DATES)
    table = long_table.make_long_table(n_ts=300)
    params = long_table.model_params(None, num_iterations=[2])

    def save(kind):
        value, dtype = values[kind]
        return lambda path: rq.tools.save_data(value, "", dtype, path)

    def in_model_folder(write):
        return lambda path: write(*os.path.split(path))

    return {
        **{kind: save(kind) for kind in SAVE_KINDS},
        "run records": in_model_folder(lambda out, name: rq.tools.save_data_issues_and_task_runs(
            out, name, {"by": tag}, {"by": tag})),
        "report": in_model_folder(lambda out, name: rq.model.summarize_and_save_results(out, name, record)),
        "dump": in_model_folder(lambda out, name: rq.model.run_model(out, name, True, table.copy(), params)),
        "archive": lambda path: rq.model.load_and_save_model_info(call["source"], output_dir=path),
    }


def open_folder(path):
    """A descriptor of the folder `path`, reached one part at a time, following no link."""
    fd = os.open("/", os.O_RDONLY | os.O_DIRECTORY)
    try:
        for part in filter(None, path.split("/")):
            inner = os.open(part, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
            os.close(fd)
            fd = inner
    except OSError:
        os.close(fd)
        raise
    return fd


def folder_of(path, alternates):
    """A descriptor of the folder `path`, or of the same folder under its other name while another
    user has swapped it for a link."""
    names = [path] + [alt + path[len(name):] for name, alt in alternates.items()
                      if path == name or path.startswith(name + "/")]
    for _ in range(FOLDER_TRIES):
        for name in names:
            try:
                return open_folder(name)
            except OSError as e:
                if e.errno not in (errno.ELOOP, errno.ENOTDIR, errno.ENOENT):
                    raise
    raise FileNotFoundError(errno.ENOENT, "no folder under either name", path)


def kind_of(mode):
    return next((name for test, name in ((stat.S_ISLNK, "a link"), (stat.S_ISFIFO, "a fifo"),
                                         (stat.S_ISDIR, "a folder")) if test(mode)), "not a plain file")


def fault_of(path, data, alternates):
    """What is wrong with the file at `path` that should hold `data`, none when nothing is."""
    folder, name = os.path.split(path)
    try:
        fd = folder_of(folder, alternates)
    except OSError as e:
        return f"its folder is not reached ({e.strerror})"
    try:
        st = os.stat(name, dir_fd=fd, follow_symlinks=False)
        if not stat.S_ISREG(st.st_mode):
            return f"the written file is {kind_of(st.st_mode)}"
        if st.st_uid != os.geteuid():
            return "the written file is another user's"
        file = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK, dir_fd=fd)
        with os.fdopen(file, "rb") as f:
            return None if f.read() == data else "the written file holds other bytes"
    except FileNotFoundError:
        return "the written file is missing"
    finally:
        os.close(fd)


def files_under(path):
    """Every plain file under `path` (or `path` itself), by relative path, with its bytes."""
    if os.path.isfile(path):
        with open(path, "rb") as f:
            return {"": f.read()}
    found = {}
    for where, _, names in os.walk(path):
        for name in names:
            full = os.path.join(where, name)
            with open(full, "rb") as f:
                found[os.path.relpath(full, path)] = f.read()
    return found


def make_folders(path, like, mode):
    """The folders of `like` made under `path`, each with `mode` when given."""
    for where, _, _ in os.walk(like):
        made = os.path.join(path, os.path.relpath(where, like))
        if not os.path.isdir(made):
            os.makedirs(made)
            if mode is not None:
                os.chmod(made, mode)


def set_up(call, write):
    """Each job written once in the private folder: the files each later write must leave. A job's
    model folder or archive target is made with the folders its write needs."""
    expected = []
    for k, job in enumerate(call["jobs"]):
        kind, path = job["kind"], job["path"]
        reference = os.path.join(call["private"], f"job{k}", os.path.basename(path))
        os.makedirs(os.path.dirname(reference))
        if kind in MODEL_KINDS:
            for sub in ("results/meta", "dump", "scripts"):
                os.makedirs(os.path.join(reference, sub))
        write[kind](reference)
        expected.append(files_under(reference))
        if kind in MODEL_KINDS:
            make_folders(path, reference, call["mode"])
        elif kind == "archive" and not os.path.isdir(path):
            make_folders(path, os.path.join(call["private"], "empty"), call["mode"])
    return expected


def free_name(path, alternates):
    """Frees the job's name for the planter: what is there is removed where this user may."""
    folder, name = os.path.split(path)
    try:
        fd = folder_of(folder, alternates)
    except OSError:
        return
    try:
        if stat.S_ISDIR(os.stat(name, dir_fd=fd, follow_symlinks=False).st_mode):
            shutil.rmtree(name, dir_fd=fd)
        else:
            os.unlink(name, dir_fd=fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def error_of(e):
    if isinstance(e, OSError):
        return {"type": type(e).__name__, "errno": e.errno, "filename": e.filename, "filename2": e.filename2,
                "text": str(e)}
    return {"type": type(e).__name__, "errno": None, "text": str(e)}


def race(call, write, expected, log):
    """Writes the jobs for the call's time, each as long as the others (a report takes as long as
    a hundred small files), every one at least once."""
    jobs, alternates = call["jobs"], call.get("alternates", {})
    spent, writes = [0.0] * len(jobs), [0] * len(jobs)
    end = time.monotonic() + call["seconds"]
    while min(writes) == 0 or time.monotonic() < end:
        k = min(range(len(jobs)), key=spent.__getitem__)
        kind, path = jobs[k]["kind"], jobs[k]["path"]
        if call.get("free_names") and kind in SAVE_KINDS and writes[k] % 2:
            free_name(path, alternates)  # every other write a new file, where the planter may link
        log.write(json.dumps({"start": k}) + "\n")
        error, faults = None, []
        start = time.monotonic()
        try:
            write[kind](path)
        except Exception as e:  # the test judges every failure
            error = error_of(e)
        spent[k] += time.monotonic() - start
        writes[k] += 1
        if error is None and call["verify"]:
            faults = sorted({f for rel, data in expected[k].items()
                             if (f := fault_of(os.path.join(path, rel) if rel else path, data, alternates))})
        log.write(json.dumps({"job": k, "error": error, "faults": faults}) + "\n")


def main():
    Figure.savefig = unrendered  # in the writer's own process only, never in a test's that imports this
    call = json.loads(sys.argv[1])
    os.makedirs(os.path.join(call["private"], "empty"))
    write = writers(call)
    with contextlib.redirect_stdout(io.StringIO()):
        expected = set_up(call, write)
    print("ready", flush=True)
    # the library's lines of progress would fill the pipe that nobody reads any more
    quiet = os.open(os.devnull, os.O_WRONLY)
    os.dup2(quiet, 1)
    sys.stdin.readline()
    with open(call["log"], "w", buffering=1) as log:
        race(call, write, expected, log)


if __name__ == "__main__":
    main()
