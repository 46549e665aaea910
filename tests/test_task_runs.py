"""The task-run record, the stage timer and the progress bar."""
import itertools
import json
import os
import threading
from multiprocessing import Manager

import pytest
from joblib import Parallel, delayed

import ravelquist._ext as rq
from support.fresh_pickle import round_trips_by_reference

P = rq.parallel
BLOCK = "\u2588"
DATES = ["20240101", "20240102", "20240103"]
STAGES = ["data", "feature", "label", "sampler", "transform"]


class FakeClock:
    """get_current_time with scripted monotonic readings and numbered log times."""

    def __init__(self, readings=()):
        self.readings = iter(readings)
        self.stamps = itertools.count()

    def __call__(self, is_log=True):
        if is_log:
            return f"2024-01-01 00:00:00.{next(self.stamps):06d}"
        return next(self.readings)


@pytest.fixture
def clock(monkeypatch):
    def install(readings=()):
        fake = FakeClock(readings)
        monkeypatch.setattr(rq.tools, "get_current_time", fake)
        return fake
    return install


class PlainManager:
    """A stand-in process manager whose dictionary is a plain one."""

    def dict(self):
        return {}


def line(n, total, percent):
    blocks = BLOCK * percent + " " * (100 - percent)
    return f"{percent}% |{blocks}| {n}/{total}" + ("\r" if n < total else "\n")


# --- stage timer --------------------------------------------------------------------------------

def test_recorder_measures_between_consecutive_marks(clock):
    clock([10.0, 10.5, 12.0, 15.25])
    recorder = P.DurationRecorder()
    assert recorder.last_time == 10.0 and recorder.durations == {}
    recorder.record("A")
    recorder.record("B")
    recorder.record("A")
    assert list(recorder.durations) == ["A", "B"]
    assert recorder.durations == {"A": 3.25, "B": 1.5}
    assert recorder.last_time == 15.25


def test_recorder_with_real_clock_gives_float_seconds():
    recorder = P.DurationRecorder()
    for stage in STAGES:
        recorder.record(stage)
    assert list(recorder.durations) == STAGES
    assert all(isinstance(v, float) and v >= 0 for v in recorder.durations.values())


# --- progress bar -------------------------------------------------------------------------------

@pytest.mark.parametrize("n, total, percent", [
    (0, 3, 0), (1, 3, 33), (2, 3, 66), (3, 3, 100), (3, 8, 37), (0, 1, 0), (1, 1, 100),
    (0, 0, 100),  # a run without dates is complete from the start
])
def test_progress_bar_line(capsys, n, total, percent):
    P.ProgressBar(total).update(n)
    out = capsys.readouterr().out
    assert out == line(n, total, percent)
    assert len(out.split("|")[1]) == 100


def test_progress_bar_example_line(capsys):
    P.ProgressBar(8).update(3)
    assert capsys.readouterr().out == "37% |" + BLOCK * 37 + " " * 63 + "| 3/8\r"


class ScriptedEvent:
    """An event whose waits step the record through scripted completion counts."""

    def __init__(self, task_runs, counts):
        self.task_runs, self.counts = task_runs, iter(counts)
        self.waits = []

    def wait(self, timeout=None):
        self.waits.append(timeout)
        overall = dict(self.task_runs["overall"])
        overall["n_completed"] = next(self.counts)
        self.task_runs["overall"] = overall

    def clear(self):
        pass


@pytest.mark.parametrize("counts, drawn", [
    ([0, 1, 1, 3], [0, 1, 2, 3]),   # 1 to 3 between two passes: 2, then 3
    ([2, 2, 3], [0, 1, 2, 3]),      # the first pass draws every count up to the one read
    ([3], [0, 1, 2, 3]),
])
def test_progress_thread_draws_every_count_once(capsys, counts, drawn):
    task_runs = P.initialize_task_runs(PlainManager(), DATES)
    event = ScriptedEvent(task_runs, counts)
    P.update_progress_bar(task_runs, event)
    out = capsys.readouterr().out
    assert out == "".join(line(n, 3, 100 * n // 3) for n in drawn)
    assert event.waits == [0.1] * len(counts)


def test_progress_thread_of_empty_run_draws_one_line_and_ends(capsys):
    task_runs = P.initialize_task_runs(PlainManager(), [])
    P.update_progress_bar(task_runs, threading.Event())
    assert capsys.readouterr().out == line(0, 0, 100)


def test_progress_thread_follows_a_real_event(capsys):
    task_runs = P.initialize_task_runs(PlainManager(), DATES[:2])
    lock, event = threading.Lock(), threading.Event()
    thread = threading.Thread(target=P.update_progress_bar, args=(task_runs, event), daemon=True)
    thread.start()
    for date in DATES[:2]:
        P.update_task_runs_before_running(date, task_runs, lock)
        P.update_task_runs_after_running(date, task_runs, 1.0, {}, lock, event)
    thread.join(5)
    assert not thread.is_alive()
    assert capsys.readouterr().out == "".join(line(n, 2, 50 * n) for n in range(3))


# --- task-run record ----------------------------------------------------------------------------

def test_record_through_a_task_and_final_form(clock):
    clock()
    task_runs = P.initialize_task_runs(PlainManager(), DATES)
    assert list(task_runs) == ["overall"] + DATES
    assert task_runs["overall"] == {"N": 3, "n_completed": 0, "start_time": "2024-01-01 00:00:00.000000",
                                    "end_time": None, "total": None}
    assert task_runs[DATES[1]] == {"pid": None, "start_time": None, "end_time": None, "total": None}

    lock, event = threading.Lock(), threading.Event()
    P.update_task_runs_before_running(DATES[1], task_runs, lock)
    assert task_runs[DATES[1]] == {"pid": os.getpid(), "start_time": "2024-01-01 00:00:00.000001",
                                   "end_time": None, "total": None}
    durations = {s: 0.5 + k for k, s in enumerate(STAGES)}
    P.update_task_runs_after_running(DATES[1], task_runs, 7.5, durations, lock, event)
    assert event.is_set() and not lock.locked()
    assert task_runs["overall"]["n_completed"] == 1
    run = task_runs[DATES[1]]
    assert list(run) == ["pid", "start_time", "end_time", "total"] + STAGES
    assert run["end_time"] == "2024-01-01 00:00:00.000002" and run["total"] == 7.5
    assert [run[s] for s in STAGES] == [0.5, 1.5, 2.5, 3.5, 4.5]

    final = P.finalize_task_runs(task_runs, 12.25)
    assert list(final) == ["overall"] + DATES
    assert final["overall"] == {"start_time": "2024-01-01 00:00:00.000000",
                                "end_time": "2024-01-01 00:00:00.000003", "total": 12.25}
    assert final[DATES[1]] == run and final[DATES[1]] is not task_runs[DATES[1]]
    assert final[DATES[0]] == {"pid": None, "start_time": None, "end_time": None, "total": None}
    assert json.loads(json.dumps(final)) == final


def test_durations_cannot_replace_end_time_or_total(clock):
    clock()
    task_runs = P.initialize_task_runs(PlainManager(), DATES[:1])
    lock, event = threading.Lock(), threading.Event()
    P.update_task_runs_after_running(DATES[0], task_runs, 2.0, {"total": 99.0, "end_time": "x", "data": 1.0},
                                     lock, event)
    run = task_runs[DATES[0]]
    assert list(run) == ["pid", "start_time", "end_time", "total", "data"]
    assert run["total"] == 2.0 and run["end_time"] == "2024-01-01 00:00:00.000001"


@pytest.mark.parametrize("durations", [None, 3.0, [("data", 1.0)]])
def test_durations_must_be_a_mapping(durations):
    task_runs = P.initialize_task_runs(PlainManager(), DATES[:1])
    lock, event = threading.Lock(), threading.Event()
    with pytest.raises(TypeError, match="durations must be a mapping"):
        P.update_task_runs_after_running(DATES[0], task_runs, 2.0, durations, lock, event)
    # The count was stored first; the lock is released and the event stays unset.
    assert task_runs["overall"]["n_completed"] == 1
    assert task_runs[DATES[0]]["end_time"] is None
    assert not lock.locked() and not event.is_set()


def test_unknown_date_fails_and_releases_the_lock():
    task_runs = P.initialize_task_runs(PlainManager(), DATES[:1])
    lock = threading.Lock()
    with pytest.raises(KeyError):
        P.update_task_runs_before_running("20991231", task_runs, lock)
    assert not lock.locked()


def test_tasks_in_worker_processes_share_the_record():
    """Workers record their start and end through the run's process manager; a date listed
    twice has one entry and the count still reaches N."""
    dates = ["20240101", "20240102", "20240101"]
    with Manager() as manager:
        task_runs = P.initialize_task_runs(manager, dates)
        lock, event = manager.Lock(), manager.Event()
        Parallel(n_jobs=2)(delayed(P.update_task_runs_before_running)(d, task_runs, lock) for d in dates)
        durations = {s: 1.0 for s in STAGES}
        Parallel(n_jobs=2)(
            delayed(P.update_task_runs_after_running)(d, task_runs, 5.0, durations, lock, event) for d in dates)
        assert event.is_set()
        assert dict(task_runs["overall"])["n_completed"] == 3
        final = P.finalize_task_runs(task_runs, 9.0)
    assert list(final) == ["overall", "20240101", "20240102"]
    assert list(final["overall"]) == ["start_time", "end_time", "total"]
    for date in ("20240101", "20240102"):
        run = final[date]
        assert list(run) == ["pid", "start_time", "end_time", "total"] + STAGES
        assert isinstance(run["pid"], int) and run["pid"] != os.getpid()
        assert isinstance(run["start_time"], str) and run["total"] == 5.0
    assert json.loads(json.dumps(final)) == final


# --- shipping to workers ------------------------------------------------------------------------

def test_functions_and_methods_pickle_by_reference_in_fresh_interpreter():

    checked = round_trips_by_reference(["parallel", "sampler"], methods=["__init__", "record", "update"])
    assert set(checked) >= {
        "check_is_triggered", "sample_valid_data", "sample_data", "initialize_task_runs", "update_progress_bar",
        "update_task_runs_before_running", "update_task_runs_after_running", "finalize_task_runs",
        "DurationRecorder.__init__", "DurationRecorder.record", "ProgressBar.__init__", "ProgressBar.update"}
