"""Counts what loads of a results folder get beside a process that copies two results folders into
it in turn (`save_data(source, "", "copy", target)`, the two runs told apart by every meta file):
LOADERS processes each loop `ModelInfo(target, None, None, None).load_all()` until LOADS loads are
done in all, and each load is counted as one run whole, two runs (meta files of both), a run with
a file missing, refused as stopped ("a copy into it was stopped", "an archive into it was
stopped"), or another failure. Also counted: the copies made meanwhile, and the loads that waited
through two copies or more (a load waits for the copy in progress alone). With `--reader copy`
each "load" is a folder copy of the target instead (`save_data(target, "", "copy", elsewhere)`),
judged by a load of what it copied. A measurement, not a test.

    PYTHONPATH=build/dev/pkg .venv/bin/python tools/loads_beside_copies.py --loads 50000 --loaders 4
"""
import argparse
import bisect
import collections
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests"))  # the tests' results folders and their comparison
from support.results_folder import canonical, make_results, relative, with_meta_of_run  # noqa: E402
RUNS = (0, 1)
EXAMPLE_CHARS = 300
# A copy's end is read on its clock just after it, so one ended just before a load began may seem
# to end after it.
SETTLED = 0.005


def state_of(info, folder):
    """What a load returned: each meta entry's text, and the listing of the rest."""
    results = dict(info.info_dict["results"])
    meta = {key: canonical(relative(v, folder)) for key, v in results.pop("meta").items()}
    return meta, canonical(relative({"scripts": info.info_dict["scripts"], "results": results}, folder))


def judged(state, expected):
    """One run whole, two runs, or a file missing."""
    meta, listing = state
    if any(meta == e["meta"] and listing == e["listing"] for e in expected):
        return "one run whole"
    if not any(all(text == e["meta"].get(key) for key, text in meta.items()) for e in expected):
        return "two runs"
    return "a file missing"


def refusal(error):
    text = str(error)
    for kind in ("a copy", "an archive"):
        if f"{kind} into it was stopped" in text:
            return f"refused: {kind} into it was stopped"
    return f"{type(error).__name__}: {text[:60]}"


def loaded(folder):
    """What a load of `folder` returns."""
    import ravelquist._ext as rq

    info = rq.model.ModelInfo(folder, None, None, None)
    info.load_all()
    return state_of(info, folder)


def loader(reader, target, expected_path, count, out_path):
    import ravelquist._ext as rq

    expected = json.loads(pathlib.Path(expected_path).read_text())
    counts, examples, spans = collections.Counter(), {}, []
    copy = f"{out_path}.copy"
    for _ in range(count):
        start = time.monotonic()
        try:
            if reader == "copy":
                rq.tools.save_data(target, "", "copy", copy)
            outcome = judged(loaded(copy if reader == "copy" else target), expected)
        except Exception as e:  # noqa: BLE001  (every failure is counted)
            outcome = refusal(e)
            examples.setdefault(outcome, str(e)[:EXAMPLE_CHARS])
        spans.append((start, time.monotonic()))
        counts[outcome] += 1
        shutil.rmtree(copy, ignore_errors=True)
    pathlib.Path(out_path).write_text(json.dumps({"counts": counts, "examples": examples, "spans": spans}))


def copier(sources, target):
    """Copies the sources into the target in turn until its standard input closes; prints when each
    copy ended and the failures."""
    import ravelquist._ext as rq

    stop = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    ends, failures = [], collections.Counter()
    while not stop.is_set():
        try:
            rq.tools.save_data(sources[(len(ends) + 1) % len(sources)], "", "copy", target)
        except Exception as e:  # noqa: BLE001
            failures[f"{type(e).__name__}: {str(e)[:EXAMPLE_CHARS]}"] += 1
        ends.append(time.monotonic())
    print(json.dumps({"ends": ends, "failures": failures}))


def expected_of(folder):
    meta, listing = loaded(str(folder))
    return {"meta": meta, "listing": listing}


def through_two_copies(spans, ends):
    """The loads whose span holds two copies' ends or more."""
    ends = sorted(ends)
    return sum(bisect.bisect_left(ends, end) - bisect.bisect_right(ends, start + SETTLED) >= 2 for start, end in spans)


def drive(reader, loads, loaders):
    import ravelquist._ext as rq

    top = pathlib.Path(tempfile.mkdtemp(prefix="loads-beside-copies-"))
    copying = None
    try:
        sources = [with_meta_of_run(make_results(top / f"run-{run}", horizons=(300,), symbols=("A",),
                                                 run=f"run {run} "), run) for run in RUNS]
        target = top / "target"
        expected = [expected_of(source) for source in sources]
        assert all(expected[0]["meta"][k] != expected[1]["meta"][k] for k in ("init_score", "full_features_stats"))
        (top / "expected.json").write_text(json.dumps(expected))
        rq.tools.save_data(str(sources[0]), "", "copy", str(target))
        me = [sys.executable, __file__]
        copying = subprocess.Popen([*me, "--role", "copier", *map(str, sources), str(target)],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        began = time.monotonic()
        outs = [top / f"loader-{k}.json" for k in range(loaders)]
        share = [loads // loaders + (k < loads % loaders) for k in range(loaders)]
        loading = [subprocess.Popen([*me, "--role", "loader", reader, str(target), str(top / "expected.json"),
                                     str(n), str(out)]) for n, out in zip(share, outs)]
        codes = [p.wait() for p in loading]
        copying.stdin.close()
        copied = json.loads(copying.stdout.read().splitlines()[-1])
        copying.wait()
        seconds = time.monotonic() - began
        assert not any(codes) and copying.returncode == 0, (codes, copying.returncode)
        counts, examples, spans = collections.Counter(), {}, []
        for out in outs:
            found = json.loads(out.read_text())
            counts.update(found["counts"])
            examples.update(found["examples"])
            spans += found["spans"]
        longest = max(end - start for start, end in spans)
        print(f"{sum(counts.values())} loads ({reader}) by {loaders} loaders in {seconds:.1f} s beside "
              f"{len(copied['ends'])} copies ({len(copied['ends']) / seconds:.0f} a second)")
        for outcome, n in counts.most_common():
            print(f"  {n:7d}  {outcome}")
        print(f"  loads that waited through two copies or more: {through_two_copies(spans, copied['ends'])}; "
              f"the longest load {longest:.3f} s")
        for failure, n in copied["failures"].items():
            print(f"  copies failed {n}: {failure}")
        for outcome, text in examples.items():
            print(f"  e.g. {outcome}: {text}")
    finally:
        if copying is not None and copying.poll() is None:  # a loader failed: the copier ends first
            copying.kill()
            copying.wait()
        shutil.rmtree(top)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--loads", type=int, default=50000)
    parser.add_argument("--loaders", type=int, default=4)
    parser.add_argument("--reader", choices=("load_all", "copy"), default="load_all")
    parser.add_argument("--role", choices=("copier", "loader"), help=argparse.SUPPRESS)
    parser.add_argument("args", nargs="*", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.role == "copier":
        copier(options.args[:-1], options.args[-1])
    elif options.role == "loader":
        reader, target, expected, count, out = options.args
        loader(reader, target, expected, int(count), out)
    else:
        drive(options.reader, options.loads, options.loaders)


if __name__ == "__main__":
    main()
