"""Loads beside the writers of the folder they read. A child writes two runs into one folder in turn
(archives into one target, or a report re-run into one model folder) while this process loads the
folder over and over: every load returns one run's files, none missing, since it waits for the
write in progress; every archive made from the folder holds one run; and no writer is refused for
the loads, since a writer waits only for the loads already inside. A folder copy paused part-way
is such a writer too."""
import collections
import fcntl
import itertools
import json
import os
import pathlib
import pickle
import shutil
import signal
import struct
import tempfile
import threading
import time
from types import SimpleNamespace

import pytest

import ravelquist._ext as rq
from support.acl import set_acl
from support.archive_child import files_of, move_shim, start_paused, start_writer, writer_done  # noqa: F401
from support.errors import process_holder, written_by
from support.model_record import make_overall_record
from support.results_folder import canonical, make_results, relative, with_meta_of_run
from support.users import THIRD_USER

ModelInfo = rq.model.ModelInfo
RUNS = (0, 1)
ACL_WRITER = THIRD_USER


def state_of(info, folder):
    """What a load returned: each meta entry's canonical text (a copied file's path relative), and
    the rest of the info dict."""
    results = dict(info.info_dict["results"])
    meta = results.pop("meta")
    listing = relative({"scripts": info.info_dict["scripts"], "results": results}, folder)
    return {key: canonical(relative(v, folder) if isinstance(v, str) else v) for key, v in meta.items()}, listing


def told_apart(expected):
    """The meta entries a load reads (neither absent nor a copied file's path), which differ by run."""
    return [key for key, text in expected[0].meta.items() if text != canonical(None) and not text.startswith('"')]


def expected_of(folder, scratch):
    """What a load and an archive of `folder`, holding one run alone, give."""
    info = ModelInfo(str(folder), None, None, None)
    info.load_all()
    meta, listing = state_of(info, folder)
    copy = scratch / f"expected-{folder.parent.name}-{folder.name}"
    rq.model.load_and_save_model_info(str(folder), output_dir=str(copy))
    return SimpleNamespace(meta=meta, listing=listing, files=files_of(copy))


def one_run(found, expected):
    """Whether the entries `found` (meta texts or files) are all one run's; absent ones count apart."""
    return any(all(value == e.get(key) for key, value in found.items()) for e in expected)


def load_faults(state, expected):
    """What is wrong with a load: nothing when it is one run's whole."""
    meta, listing = state
    present = {key: text for key, text in meta.items() if text != canonical(None)}
    faults = []
    if not one_run(present, [e.meta for e in expected]):
        faults.append("meta files of two runs")
    if present.keys() != {key for key, text in expected[0].meta.items() if text != canonical(None)}:
        faults.append("a meta file missing")
    if all(listing != e.listing for e in expected):
        faults.append("a booster or figure missing")
    return faults


def timed(beside, call, *args, **kwargs):
    """A library call, each of which takes its read lock once, with its span kept."""
    start = time.monotonic()
    try:
        return call(*args, **kwargs)
    finally:
        beside.spans.append((start, time.monotonic()))


def by_load_all(beside):
    info = ModelInfo(str(beside.folder), None, None, None)
    timed(beside, info.load_all)
    return load_faults(state_of(info, beside.folder), beside.expected)


def by_load_and_save(beside):
    info = timed(beside, rq.model.load_and_save_model_info, str(beside.folder))
    return load_faults(state_of(info, beside.folder), beside.expected)


def by_earlier_info(beside):
    # a ModelInfo made before the writer started, its loaders called one by one: each reads one run
    info = beside.earlier
    for loader in (info.initialize_info_dict, info.load_scripts, info.load_meta, info.load_overall,
                   info.load_evaluated_symbols):
        timed(beside, loader)
    faults = load_faults(state_of(info, beside.folder), beside.expected)
    for key in told_apart(beside.expected):
        timed(beside, getattr(info, f"load_{key}"))
        if canonical(info.info_dict["results"]["meta"][key]) not in {e.meta[key] for e in beside.expected}:
            faults.append(f"load_{key} of neither run")
    return faults


def by_archive(beside):
    copy = beside.scratch / f"copy-{next(beside.copies)}"
    timed(beside, rq.model.load_and_save_model_info, str(beside.folder), output_dir=str(copy))
    files = files_of(copy)
    shutil.rmtree(copy)
    faults = []
    if not one_run(files, [e.files for e in beside.expected]):
        faults.append("an archive of two runs")
    if files.keys() != beside.expected[0].files.keys():
        faults.append("an archive missing a file")
    return faults


READERS = {"load_all": by_load_all, "load_and_save_model_info": by_load_and_save,
           "loaders of an earlier ModelInfo": by_earlier_info, "archive": by_archive}


def read_beside(child, readers, beside):
    """Reads with `readers` in turn until the writer child ends; asserts every read found one run whole."""
    beside.earlier = ModelInfo(str(beside.folder), None, None, None)
    beside.copies, beside.spans = itertools.count(), []
    reads, faults, examples = collections.Counter(), collections.Counter(), {}
    longest, failed = 0.0, 0
    for name in itertools.cycle(readers):
        if child.poll() is not None:
            break
        start = time.monotonic()
        try:
            found = READERS[name](beside)
        except Exception as e:  # noqa: BLE001  (any error of a load beside a writer is a fault)
            found = [f"{type(e).__name__} raised"]
            examples.setdefault((name, found[0]), str(e))
        longest = max(longest, time.monotonic() - start)
        reads[name] += 1
        faults.update((name, fault) for fault in found)
        failed += bool(found)
    done = writer_done(child)
    print(f"reads {dict(reads)}, faults {dict(faults)}, writes {done.writes}, "
          f"longest write {done.longest:.3f}, longest read {longest:.3f}")
    assert done.returncode == 0 and done.error is None, (done.error, done.stderr)
    assert done.writes >= len(RUNS)
    assert set(reads) == set(readers)
    assert not faults, f"{failed} of {sum(reads.values())} reads failed: {dict(faults)}; {examples}"
    return done


# Seconds each writer writes for: long enough that each case failed on every try without the
# loads' lock, on two cores.
ARCHIVE_SECONDS = 2
REPORT_SECONDS = 4


def two_runs(tmp_path, top, folder_bits=None):
    """Two runs in `top`, each telling its run, and the reading of their target there: (the runs,
    the reading). `folder_bits`: the runs' folders' bits, which an archive gives its copies."""
    sources = [with_meta_of_run(make_results(top / f"run-{run}", run=f"run {run} "), run) for run in RUNS]
    for folder in (f for source in sources for f in [source, *source.rglob("*")] if folder_bits and f.is_dir()):
        folder.chmod(folder_bits)
    beside = SimpleNamespace(folder=top / "target", scratch=tmp_path,
                             expected=[expected_of(source, tmp_path) for source in sources])
    assert all(beside.expected[0].meta[key] != beside.expected[1].meta[key] for key in told_apart(beside.expected))
    return sources, beside


def archived_runs(tmp_path, seconds):
    """A child archiving two runs in turn into one target, started: (the child, the target's reading)."""
    sources, beside = two_runs(tmp_path, tmp_path)
    return start_writer("archives in turn", sources, beside.folder, seconds), beside


# A read waits for the write in progress alone: the next write waits for the read in turn. A
# write's end counts a while after the read began, since the writer reads its clock after its
# write, so that a write ended just before the read may seem to end after it.
SETTLED = 0.005


def assert_one_write_at_most(done, beside):
    passed = [(start, end) for start, end in beside.spans
              if sum(start + SETTLED < written < end for written in done.ends) >= 2]
    assert not passed, (f"{len(passed)} of {len(beside.spans)} calls waited through two writes or more, "
                        f"the longest for {max(end - start for start, end in passed):.3f} s; "
                        f"the longest write took {done.longest:.3f} s")


# One writer beside the loads shows both faults: a read of two runs, and a read kept waiting
# through the next write too.
def test_loads_beside_archives_of_two_runs_into_one_target_read_one_run_after_one_write_at_most(tmp_path):
    child, beside = archived_runs(tmp_path, ARCHIVE_SECONDS)
    done = read_beside(child, list(READERS), beside)
    assert_one_write_at_most(done, beside)


# The writer is another user whom the ACL of root's archive alone lets write it: root archived
# the first run into its 0755 folder, whose default ACL (`u:<writer>:rwx`) every folder made in it
# inherits. The writer's lock is a writer's, and the copies made beside it hold one run each.
@pytest.mark.other_users
def test_copies_beside_archives_of_a_writer_the_acl_lets_write_hold_one_run(tmp_path):
    top = pathlib.Path(os.path.realpath(tempfile.mkdtemp(prefix="acl-writer-", dir="/tmp")))
    try:
        top.chmod(0o755)  # pytest's own folder is closed to other users
        (top / "target").mkdir()
        set_acl(top / "target", users={ACL_WRITER: 0o7}, inherited=True)
        # group-writable folders, whose mask lets the named user's write through
        sources, beside = two_runs(tmp_path, top, folder_bits=0o775)
        rq.model.load_and_save_model_info(str(sources[0]), output_dir=str(beside.folder))
        child = start_writer("archives in turn", sources, beside.folder, ARCHIVE_SECONDS, user=ACL_WRITER)
        read_beside(child, ["archive"], beside)
    finally:
        shutil.rmtree(top)


def load_waits(folder):
    """Whether a load waits to come into `folder`: the read lock on its byte 0 that a waiting load takes."""
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        probe = fcntl.fcntl(fd, fcntl.F_OFD_GETLK, struct.pack("hhqqi", fcntl.F_WRLCK, os.SEEK_SET, 0, 1, 0))
    finally:
        os.close(fd)
    return struct.unpack("hhqqi", probe)[0] != fcntl.F_UNLCK


WAIT_BOUND = 60  # seconds a load is given to start waiting: no more than a bound on a broken case


# A folder copy paused between two of its moves into place, its target marked unfinished meanwhile,
# is a writer at work: a load of the target, an archive of it and a folder copy of it wait for it,
# then read the new copy whole, never told that it was stopped; a second writer is refused before it
# writes anything.
@pytest.mark.parametrize("beside", ["load_all", "archive", "copy of it"])
def test_reads_beside_a_paused_folder_copy_wait_for_it_and_read_it_whole(tmp_path, move_shim, beside):
    sources, runs = two_runs(tmp_path, tmp_path)
    # the shim counts moves out of folders named '.archive-staging...': the staging folder takes the target's name
    target = tmp_path / "archive-staging-target"
    rq.tools.save_data(str(sources[0]), "", "copy", str(target))

    def loaded():
        info = ModelInfo(str(target), None, None, None)
        info.load_all()
        return state_of(info, target)

    def archived():
        rq.model.load_and_save_model_info(str(target), output_dir=str(tmp_path / "copy"))
        return files_of(tmp_path / "copy")

    def copied():
        rq.tools.save_data(str(target), "", "copy", str(tmp_path / "copy"))
        return files_of(tmp_path / "copy")

    new_run = runs.expected[1]
    read, whole = {"load_all": (loaded, (new_run.meta, new_run.listing)), "archive": (archived, new_run.files),
                   "copy of it": (copied, files_of(sources[1]))}[beside]
    done = []

    def reading():
        try:
            done.append(read())
        except Exception as e:  # noqa: BLE001  (judged by the test's thread)
            done.append(e)

    reader = threading.Thread(target=reading)
    copying = start_paused("copy", sources[1], target, move_shim, move=2)
    try:
        reader.start()
        deadline = time.monotonic() + WAIT_BOUND
        while not done and not load_waits(target) and time.monotonic() < deadline:
            time.sleep(0.01)
        assert not done, done  # it went on beside the copy at work
        with pytest.raises(BlockingIOError) as refused:
            rq.tools.save_data(str(sources[0]), "", "copy", str(target))
        assert str(refused.value) == f"[Errno 11] {written_by(process_holder(copying.pid))}: '{target}'"
    finally:
        os.kill(copying.pid, signal.SIGCONT)
        _, err = copying.communicate(timeout=60)
        if reader.is_alive():
            reader.join(60)
    assert copying.returncode == 0, err
    assert done == [whole]
    assert files_of(target) == files_of(sources[1])


def model_folder(output_dir):
    """The folder a report writes into, as a training run leaves it."""
    (output_dir / "m" / "results" / "meta").mkdir(parents=True)
    (output_dir / "m" / "scripts").mkdir()
    (output_dir / "m" / "scripts" / "run.py").write_text("print('train')\n")
    return output_dir


def without_symbols(value, symbols):
    if not isinstance(value, dict):
        return value
    return {key: without_symbols(v, symbols) for key, v in value.items() if key not in symbols}


def record_of_run(run):
    """A small training record whose every meta file tells its run; its statistics name no symbol
    but "overall", as its report evaluates none, so that the archive takes it for finished."""
    record = make_overall_record(seed=7 + run)
    details = record["details"]["ret-30"]
    details["full_features_stats"] = without_symbols(details["full_features_stats"], ("AAA", "BBB"))
    details["init_score"] = {"overall": [0.5 + run]}
    for name in ("X_scaler_stats", "y_scaler_stats"):
        details[name] = {"lower": {"overall": {"price|a": -1.0 - run}}, "upper": {"overall": {"price|a": 1.0 + run}}}
    return record


def test_loads_and_archives_beside_report_reruns_into_one_model_folder(tmp_path):
    pickles = [tmp_path / f"record-{run}.pkl" for run in RUNS]
    for path, run in zip(pickles, RUNS):
        path.write_bytes(pickle.dumps(record_of_run(run)))
    alone = [model_folder(tmp_path / f"run-{run}") for run in RUNS]
    child = start_writer("reports in turn", pickles, model_folder(tmp_path / "model"), REPORT_SECONDS,
                         model_name="m", alone=alone)
    beside = SimpleNamespace(folder=tmp_path / "model" / "m", scratch=tmp_path,
                             expected=[expected_of(folder / "m", tmp_path) for folder in alone])
    assert all(beside.expected[0].meta[key] != beside.expected[1].meta[key] for key in told_apart(beside.expected))
    read_beside(child, list(READERS), beside)
