"""The dataset run over dates: real worker processes, the per-date task and its pipeline,
the shared task record, the merged issues, and another joblib backend."""
import contextlib
import copy
import ctypes
import fcntl
import functools
import gc
import io
import json
import multiprocessing
import os
import pickle
import pathlib
import re
import signal
import subprocess
import sys
import threading
import time
import warnings

import joblib
import numpy as np
import pandas as pd
import pytest

import ravelquist._ext as rq

from support.pipeline_params import run_params
from support.processes import child_processes
from support.results_folder import make_results

P = rq.parallel
STANDIN_DIR = pathlib.Path(__file__).resolve().parents[1] / "standin"
STAGES = ["data", "feature", "label", "sampler", "transform"]
# The cores a call may use: the process's CPU affinity where the platform has one.
CORES = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()


def init_worker(standin_dir, constants, run_id=None):
    """The run's initializer: the stand-in engine on the path and the run's constants; counts its
    calls in this process for the run `run_id` (a kept worker serves several runs)."""
    if standin_dir not in sys.path:
        sys.path.insert(0, standin_dir)
    rq.tools.set_constants(constants)
    global INIT_CALLS, RUN_ID
    INIT_CALLS = globals().get("INIT_CALLS", 0) + 1 if globals().get("RUN_ID") == run_id else 1
    RUN_ID = run_id


@pytest.fixture(scope="module")
def market(tmp_path_factory, market_data):
    """Five days of 4 symbols, one of them delisted and one without its file on the first run
    date; the run covers the three middle days, each read with one day before and after."""
    info = market_data.make_market_data(str(tmp_path_factory.mktemp("md")), symbols=4, days=5, seed=11,
                                        delisted=True, missing_day=True)
    return info




# the dates of this module's generated market, with the engine the workers load
@pytest.fixture
def dates(market, restore_constants, qev_engine):
    restore_constants.DATES = market["dates"][1:4]
    return restore_constants.DATES


def initializer(dates):
    return functools.partial(init_worker, str(STANDIN_DIR), {"DATES": list(dates)}, os.urandom(8).hex())


def run(info, dates, n_jobs=2, parallel_function=None, **sampler):
    params = run_params(info, **sampler)
    task = parallel_function or P.prepare_daily_full_features_df
    return P.prepare_full_features_df(initializer(dates), task, *params, n_jobs)


@pytest.fixture(scope="module")
def default_run(market, tmp_path_factory):
    """One real run with two workers, and the caller's dictionaries before it."""
    saved = list(rq.tools.Constants.DATES)
    rq.tools.Constants.DATES = market["dates"][1:4]
    if str(STANDIN_DIR) not in sys.path:
        sys.path.insert(0, str(STANDIN_DIR))
    try:
        params = run_params(market)
        before = copy.deepcopy(params)
        result = P.prepare_full_features_df(initializer(rq.tools.Constants.DATES), P.prepare_daily_full_features_df,
                                            *params, 2)
        return {"params": params, "before": before, "result": result, "dates": list(rq.tools.Constants.DATES)}
    finally:
        rq.tools.Constants.DATES = saved


def direct_days(info, dates):
    """The per-date pipeline called in this process, one date at a time."""
    out = []
    for date in dates:
        out.append(P.prepare_daily_full_features_df_impl(*[dict(p, date=date) for p in run_params(info)]))
    return out


def test_run_equals_the_daily_pipeline_called_directly(default_run, market, dates):
    full, qev_full, plan, issues, _ = default_run["result"]
    days = direct_days(market, default_run["dates"])
    pd.testing.assert_frame_equal(full, pd.concat([d[0] for d in days]).sort_index(), check_exact=True)
    pd.testing.assert_frame_equal(qev_full, pd.concat([d[1] for d in days]).sort_index(), check_exact=True)
    assert type(plan).__name__ == type(days[0][2]).__name__ and plan is not None
    assert list(issues) == [d for d, day in zip(default_run["dates"], days) if day[3]]
    assert list(full.index.names) == ["ts", "symbol"] and full.index.is_monotonic_increasing
    # every day is present; in shared mode the symbol without data all day on the first date
    # neither blocks the others nor is sampled
    day_of_row = pd.to_datetime(full.index.get_level_values("ts")).strftime("%Y%m%d")
    symbols_by_day = pd.Series(full.index.get_level_values("symbol")).groupby(day_of_row).unique()
    [missing] = [c["symbol"] for c in market["cases"] if c["kind"] == "missing_day"]
    live = sorted(set(market["trade_symbols"]) - {market["delisted_trade"]})
    assert list(symbols_by_day.index) == default_run["dates"]
    assert sorted(symbols_by_day[default_run["dates"][0]]) == sorted(set(live) - {missing})
    assert all(sorted(symbols_by_day[d]) == live for d in default_run["dates"][1:])


def test_expression_table_takes_the_built_in_labels(default_run):
    full, qev_full, *_ = default_run["result"]
    ret = [c for c in full.columns if c.startswith("ret-")]
    assert ret == ["ret-30", "ret-60"]
    assert not any(c.startswith("ret_decay-") for c in qev_full.columns)
    assert len(qev_full) > 0
    common = qev_full.index.intersection(full.index)
    pd.testing.assert_frame_equal(qev_full.loc[common, ret], full.loc[common, ret], check_exact=True)


def test_caller_dictionaries_are_unchanged(default_run):
    assert default_run["params"] == default_run["before"]


def test_task_runs_of_a_real_run(default_run):
    runs = default_run["result"][4]
    assert list(runs) == ["overall"] + default_run["dates"]
    assert list(runs["overall"]) == ["start_time", "end_time", "total"]
    assert all(isinstance(runs["overall"][k], str) for k in ("start_time", "end_time"))
    assert isinstance(runs["overall"]["total"], float) and runs["overall"]["total"] > 0
    pids = set()
    for date in default_run["dates"]:
        record = runs[date]
        assert list(record) == ["pid", "start_time", "end_time", "total"] + STAGES
        assert isinstance(record["pid"], int) and record["pid"] != os.getpid()
        assert isinstance(record["start_time"], str) and isinstance(record["end_time"], str)
        assert record["start_time"] <= record["end_time"]
        assert all(isinstance(record[k], float) and record[k] >= 0 for k in ["total"] + STAGES)
        assert sum(record[k] for k in STAGES) <= record["total"]
        pids.add(record["pid"])
    assert 1 <= len(pids) <= 2
    assert json.loads(json.dumps(runs)) == runs


def test_records_of_a_real_run_saved_and_read_back(default_run, tmp_path, capsys):
    _, _, _, issues, runs = default_run["result"]
    assert issues, "the delisted symbols are recorded"
    (tmp_path / "m" / "results" / "meta").mkdir(parents=True)
    rq.tools.save_data_issues_and_task_runs(str(tmp_path), "m", issues, runs)
    meta = tmp_path / "m" / "results" / "meta"
    assert json.loads((meta / "data_issues.json").read_text()) == issues
    assert json.loads((meta / "task_runs.json").read_text()) == runs
    assert capsys.readouterr().out == "save data issues\nsave task runs\n"


# --- replacement tasks, run in real workers --------------------------------------------------

# Per date: its issue dictionary as a task would record it, and its plan.
SCRIPTED_ISSUES = {
    "20240104": {"BBB": [[(2, 60, 0), "b-label"], [(0, 2, 20240104), "b-file"]],
                 "all_symbols": [[(1, 0, 1), "second"], [(1, 0, 0), "first"]],
                 "AAA": [[(1, 0, 0), "a-one"], [(0, 2, 20240105), "a-file"], [(1, 0, 0), "a-two"]],
                 "dynamic_symbols": [[(0, 0, 0), "meta"]]},
    "20240105": {},
    "20240106": {"Z": [[(0, 1, 0), "delisted"]], "_symbols": [[(0, 0, 0), "odd key"]]},
}
MERGED_ISSUES = {
    "20240104": {"all_symbols": ["first", "second"], "dynamic_symbols": ["meta"],
                 "AAA": ["a-file", "a-one", "a-two"], "BBB": ["b-file", "b-label"]},
    "20240106": {"_symbols": ["odd key"], "Z": ["delisted"]},
}


def scripted_table(date, value):
    ts = pd.Timestamp(date).value + np.array([20, 10]) * 10**9
    index = pd.MultiIndex.from_arrays([ts, ["B", "A"]], names=["ts", "symbol"])
    return pd.DataFrame({"x": [value, value + 0.5], "pid": os.getpid(), "init_calls": globals().get("INIT_CALLS", 0),
                         "threads": rq._thread_budget()}, index=index)


def scripted_task(date, data_params_dict, feature_params_dict, return_params_dict, sampler_params_dict, task_runs,
                  progress_lock, progress_update_event):
    """Counts itself complete as the library's task does, and returns scripted results."""
    P.update_task_runs_before_running(date, task_runs, progress_lock)
    P.update_task_runs_after_running(date, task_runs, 0.5, {"data": 0.25}, progress_lock, progress_update_event)
    value = float(date[-1])
    return (scripted_table(date, value), scripted_table(date, -value), "plan-" + date,
            {date: copy.deepcopy(SCRIPTED_ISSUES[date])})


def uncounted_task(*args):
    result = scripted_task(*args)
    task_runs, lock = args[5], args[6]
    with lock:
        overall = dict(task_runs["overall"])
        overall["n_completed"] -= 1
        task_runs["overall"] = overall
    return result


def failing_task(*args):
    raise RuntimeError("day failed: " + args[0])


@pytest.fixture
def scripted_dates(restore_constants):
    restore_constants.DATES = list(SCRIPTED_ISSUES)
    return restore_constants.DATES


def test_results_join_in_date_order_with_issues_merged(scripted_dates, market):
    full, qev_full, plan, issues, runs = run(market, scripted_dates, parallel_function=scripted_task)
    assert plan == "plan-20240104"
    assert issues == MERGED_ISSUES
    assert [list(day) for day in issues.values()] == [list(day) for day in MERGED_ISSUES.values()]
    assert full["x"].tolist() == [4.5, 4.0, 5.5, 5.0, 6.5, 6.0]
    assert full.index.is_monotonic_increasing and qev_full["x"].tolist() == [-3.5, -4.0, -4.5, -5.0, -5.5, -6.0]
    assert list(runs[scripted_dates[0]]) == ["pid", "start_time", "end_time", "total", "data"]
    # each worker process ran the initializer once, before its first task, and uses its share
    # of the cores
    assert full["init_calls"].eq(1).all() and not full["pid"].eq(os.getpid()).any()
    assert full["threads"].eq(max(1, CORES // 2)).all()


def progress_threads():
    return [t for t in threading.enumerate() if getattr(t, "_target", None) is rq._follow_progress]


@pytest.mark.parametrize("task,error,match", [
    (uncounted_task, AssertionError, "^$"),
    (failing_task, RuntimeError, "day failed: 2024010[456]"),
])
def test_a_failed_run_raises_and_leaves_no_progress_thread(scripted_dates, market, task, error, match):
    before = set(progress_threads())
    with pytest.raises(error, match=match):
        run(market, scripted_dates, parallel_function=task)
    started = set(progress_threads()) - before
    assert len(started) <= 1
    for thread in started:
        thread.join(10)
        assert not thread.is_alive()
    # nor the memory file its workers handed their tables through
    assert run_files() == []


def fetch_failed_task(*args):
    """A task whose fetch of something fails: an error of its own, of a type the connections to
    the run's process manager raise too; it says when it was raised."""
    error = ConnectionResetError("fetch failed: " + args[0])
    error.raised_at = time.monotonic()  # the workers' clock is the machine's
    raise error


@pytest.mark.parametrize("place, n_jobs", [("main", 2), ("thread", 1), ("thread", 2)])
def test_a_tasks_own_connection_error_is_raised_at_once_as_itself(scripted_dates, market, place, n_jobs):
    caught = []

    def call():
        try:
            run(market, scripted_dates, n_jobs=n_jobs, parallel_function=fetch_failed_task)
        except Exception as e:  # what the test looks at
            caught.append((e, time.monotonic()))

    if place == "main":
        call()
    else:
        thread = threading.Thread(target=call)
        thread.start()
        thread.join()
    [(error, caught_at)] = caught
    assert type(error) is ConnectionResetError and re.fullmatch(r"fetch failed: 2024010[456]", str(error))
    # what an interruption gave would wait for the script's end for 10 s
    assert caught_at - error.raised_at < 8


# Threads of the script's still inside the library when it ends: the interpreter ends each as it
# wants its lock back, by an unwinding through the library's frames, which must let it pass. One
# child holds them all: a progress thread drawing; a load waiting, with the lock given back, for a
# folder's lock that the test holds; a day read, and the features map's reader threads, recording
# a missing day into records that never take it.
LEFT_AT_EXIT = """
import json, sys, threading, time
import ravelquist._ext as rq

data_dir, folder, symbols, dates = sys.argv[1], sys.argv[2], json.loads(sys.argv[3]), json.loads(sys.argv[4])


# an update event whose wait gives the interpreter's lock back every millisecond, and says when
# the thread is inside the library
class Polled:
    inside = threading.Event()

    def wait(self, timeout):
        self.inside.set()
        time.sleep(0.001)

    def clear(self):
        pass


# the console, which says when the load's wait has said what it waits for
class Console:
    said = threading.Event()

    def write(self, text):
        sys.__stderr__.write(text)
        self.said.set()

    def flush(self):
        sys.__stderr__.flush()


# the records of a read, which say when a read has come to record a missing day, and give the
# lock back every millisecond
class Endless(dict):
    inside = threading.Event()

    def __contains__(self, key):
        Endless.inside.set()
        while True:
            time.sleep(0.001)


def started(target, *args, inside):
    threading.Thread(target=target, args=args, daemon=True).start()
    assert inside.wait(60), f"{target.__name__} never came inside the library"
    inside.clear()


record = {"overall": {"N": 1, "n_completed": 0}}
started(rq.parallel.update_progress_bar, record, Polled(), inside=Polled.inside)
sys.stderr = Console()
started(rq.model.ModelInfo(folder, None, None, None).load_all, inside=Console.said)
no_files = "19990101"
started(rq.data.read_raw_features, data_dir, ["main"], False, "Binance", "LinearSwap", symbols[0], [no_files],
        Endless(), inside=Endless.inside)
rq.data.get_dynamic_symbols = lambda *args: ([], Endless())
started(rq.data.read_data_to_features_map, dict(
    data_dir=data_dir, look_back_days=1, look_ahead_days=0, static_symbols=symbols,
    dynamic_symbols={"rule": None, "count": 0}, symbol_mode="any", sources=["main"], is_sources_combined=False,
    feeds=[{"exchange": "Binance", "market": "LinearSwap", "is_trade": True}], mapping="spot", date=no_files),
    inside=Endless.inside)
sys.exit(3)
"""


def test_threads_left_inside_the_library_at_exit_leave_the_scripts_own_exit_status(market, tmp_path):
    folder = make_results(tmp_path / "m", horizons=(300,))
    held = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(held, fcntl.LOCK_EX)  # as a writer holds it
        done = subprocess.run([sys.executable, "-c", LEFT_AT_EXIT, market["data_dir"], str(folder),
                               json.dumps(market["trade_symbols"]), json.dumps(market["dates"])],
                              capture_output=True, text=True, timeout=120)
    finally:
        os.close(held)
    assert done.returncode == 3 and re.fullmatch(r"ravelquist: waiting for .*\n", done.stderr), done.stderr


# A script ended inside a run (killed, interrupted, or by its task's error) while its tasks are
# at work: the run's process manager and workers end with it. The supervisor takes in the
# script's orphans (a subreaper), so that it can wait for each of them to end.
ENDED_INSIDE_A_RUN = """
import faulthandler, signal, sys, time
import joblib
import ravelquist._ext as rq

faulthandler.register(signal.SIGUSR1, all_threads=True)

how, backend, n_jobs = sys.argv[1], sys.argv[2], int(sys.argv[3])


def task(*args):
    sys.stderr.write("inside\\n")
    sys.stderr.flush()
    if how == "raise":
        raise RuntimeError("task failed")
    # short sleeps: a signal whose handler ran just before a long sleep began would wait for its end
    for _ in range(6000):
        time.sleep(0.1)


rq.tools.set_constants({"DATES": ["20240102", "20240103"]})
with joblib.parallel_config(backend=backend):
    rq.parallel.prepare_full_features_df(None, task, *[{}] * 4, n_jobs)
"""

SUPERVISOR = """
import ctypes, os, signal, subprocess, sys, time

PR_SET_CHILD_SUBREAPER = 36
assert ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
# A suite started as a background job ignores Ctrl-C, and the script would inherit that: it takes
# SIGINT as a script started at a terminal does.
signal.signal(signal.SIGINT, signal.SIG_DFL)
how = sys.argv[2]
script = subprocess.Popen([sys.executable, "-c"] + sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          start_new_session=True)
assert script.stderr.readline() == b"inside\\n", "the script's task never started"
if how != "raise":
    os.kill(script.pid, getattr(signal, how))
try:
    print(script.wait(60))
except subprocess.TimeoutExpired:
    os.kill(script.pid, signal.SIGUSR1)  # its threads' stacks, on its stderr
    time.sleep(1)
    os.killpg(script.pid, signal.SIGKILL)
    sys.exit(f"the script did not end within 60 s of {how}:\\n" + script.stderr.read().decode(errors="replace"))
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    try:
        if os.waitpid(-1, os.WNOHANG)[0] == 0:
            time.sleep(0.05)
    except ChildProcessError:
        sys.exit(0)
os.killpg(script.pid, signal.SIGKILL)
sys.exit("processes the run started still run 60 s after the script ended")
"""


@pytest.mark.parametrize("how, backend, n_jobs, status", [
    ("SIGTERM", "loky", 2, -signal.SIGTERM),
    ("SIGKILL", "multiprocessing", 2, -signal.SIGKILL),
    ("SIGINT", "loky", 1, -signal.SIGINT),
    ("raise", "loky", 1, 1),
])
def test_no_process_of_a_run_outlives_its_script(how, backend, n_jobs, status):
    done = subprocess.run([sys.executable, "-c", SUPERVISOR, ENDED_INSIDE_A_RUN, how, backend, str(n_jobs)],
                          capture_output=True, text=True, timeout=300)
    assert (done.returncode, done.stdout) == (0, f"{status}\n"), done.stderr


class CountingBackend(joblib.parallel.ThreadingBackend):
    """A thread backend that keeps the n_jobs each parallel map asks it for."""
    asked = []

    def configure(self, n_jobs=1, parallel=None, **backend_kwargs):
        CountingBackend.asked.append(n_jobs)
        return super().configure(n_jobs=n_jobs, parallel=parallel, **backend_kwargs)


@pytest.mark.parametrize("n_jobs, workers", [(8, 3), (-1, min(CORES, 3)), (3, 3), (2, 2), (2.0, 2),
                                             (np.int64(3), 3), (2**62, 3), (None, 1)])
def test_no_more_workers_than_dates_are_asked_for(scripted_dates, market, n_jobs, workers):
    joblib.register_parallel_backend("counting", CountingBackend)
    CountingBackend.asked = []
    with joblib.parallel_config(backend="counting"):
        full, *_ = run(market, scripted_dates, n_jobs=n_jobs, parallel_function=scripted_task)
    assert [joblib.effective_n_jobs(n) for n in CountingBackend.asked] == [workers]
    assert full["x"].tolist() == [4.5, 4.0, 5.5, 5.0, 6.5, 6.0]


@pytest.mark.parametrize("n_jobs, error, message", [
    (1.5, ValueError, "n_jobs must be a whole number, got 1.5"),
    (2**70, ValueError, "n_jobs must be a whole number within int64, got 1180591620717411303424"),
    ("2", TypeError, "n_jobs must be a whole number, got '2'"),
    ([2], TypeError, "n_jobs must be a whole number, got [2]"),
])
def test_n_jobs_that_is_no_whole_number_is_refused_before_any_task(scripted_dates, market, n_jobs, error, message):
    with pytest.raises(error) as e:
        run(market, scripted_dates, n_jobs=n_jobs, parallel_function=failing_task)
    assert str(e.value) == message


def test_more_jobs_than_dates_start_one_worker_per_date_with_its_share_of_cores(scripted_dates, market):
    full, *_ = run(market, scripted_dates, n_jobs=6, parallel_function=scripted_task)
    assert full["x"].tolist() == [4.5, 4.0, 5.5, 5.0, 6.5, 6.0]
    assert full["pid"].nunique() <= 3 and not full["pid"].eq(os.getpid()).any()
    assert full["threads"].eq(max(1, CORES // 3)).all()


def test_one_job_runs_in_the_callers_process(scripted_dates, market):
    full, *_ = run(market, scripted_dates, n_jobs=1, parallel_function=scripted_task)
    assert full["pid"].eq(os.getpid()).all() and full["threads"].eq(CORES).all()


def ordered_table(date, value):
    """A date's table already in timestamp and symbol order."""
    ts = pd.Timestamp(date).value + np.array([10, 10, 20]) * 10**9
    index = pd.MultiIndex.from_arrays([ts, ["A", "B", "A"]], names=["ts", "symbol"])
    return pd.DataFrame({"x": value + np.arange(3.0), "y": value - np.arange(3.0)}, index=index)


def blocks_apart_table(date, value):
    """In order, with columns added one at a time, each in a block of its own."""
    table = ordered_table(date, value)
    table["n"] = np.arange(3)
    table["z"] = value * 2
    return table


def first_day_rowless_table(date, value):
    """In order, the first date's table without rows but with the others' columns."""
    table = ordered_table(date, value)
    return table.iloc[:0] if date == "20240104" else table


def one_day_wider_table(date, value):
    """In order, one date's table with a column the others lack."""
    table = ordered_table(date, value)
    if date == "20240105":
        table["w"] = value
    return table


def attrs_table(date, value):
    """In order, every table carrying the same attrs, which concat hands on."""
    table = ordered_table(date, value)
    table.attrs["source"] = "task"
    return table


RETURNED = []  # every table a returning_task gave back in this process


def returning_task(make_table, without_rows, date, *args):
    """Counts itself as the scripted task does and returns tables it keeps a hold of."""
    scripted_task(date, *args)
    value = float(date[-1])
    tables = (pd.DataFrame() if date in without_rows else make_table(date, value), make_table(date, -value))
    RETURNED.extend(tables)
    return (*tables, "plan", {})


TABLE_CASES = pytest.mark.parametrize("make_table, listed, without_rows", [
    (ordered_table, ["20240104", "20240105", "20240106"], []),
    (ordered_table, ["20240106", "20240104", "20240105"], []),
    (ordered_table, ["20240105"], []),
    (blocks_apart_table, ["20240104", "20240105", "20240106"], []),
    # the stack of one table beside an empty one views that table's arrays
    (ordered_table, ["20240104", "20240105"], ["20240104"]),
    (first_day_rowless_table, ["20240104", "20240105", "20240106"], []),
    (one_day_wider_table, ["20240104", "20240105", "20240106"], []),
    (attrs_table, ["20240104", "20240105"], []),
], ids=["in order", "dates out of order", "one date", "blocks apart", "a day without rows", "a day of no rows",
        "a day wider", "attrs"])


@TABLE_CASES
def test_joined_tables_are_the_sorted_stack_and_share_nothing_with_the_tasks_tables(
        restore_constants, market, make_table, listed, without_rows):
    restore_constants.DATES = listed
    RETURNED.clear()
    task = functools.partial(returning_task, make_table, without_rows)
    full, qev_full, *_ = run(market, listed, n_jobs=1, parallel_function=task)
    for joined, parts in [(full, RETURNED[0::2]), (qev_full, RETURNED[1::2])]:
        expected = pd.concat(parts, axis=0).sort_index()
        # the same values, index, dtypes, flags and memory layout
        assert pickle.dumps(joined, protocol=5) == pickle.dumps(expected, protocol=5)
        assert joined.flags.allows_duplicate_labels == expected.flags.allows_duplicate_labels
        for column in joined:
            assert not any(column in part and np.shares_memory(joined[column].to_numpy(), part[column].to_numpy())
                           for part in parts)


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ["arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost"]]


def heap_keeps_a_freed_block():
    """Whether the allocator takes a 30 MiB block from its heap and keeps it there once freed; its
    defaults map such a block on its own and hand it back when freed."""
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype, libc.malloc.restype = MallInfo2, ctypes.c_void_p
    libc.malloc.argtypes, libc.free.argtypes = [ctypes.c_size_t], [ctypes.c_void_p]
    block = libc.malloc(30 << 20)
    taken = libc.mallinfo2()
    libc.free(block)
    freed = libc.mallinfo2()
    return taken.hblks == freed.hblks and freed.arena >= taken.arena


def run_files():
    """This process's descriptors of a run's memory file, through which workers hand their tables."""
    folder = "/proc/self/fd"
    links = []
    for fd in os.listdir(folder):
        with contextlib.suppress(OSError):
            links.append(os.readlink(os.path.join(folder, fd)))
    return [link for link in links if link.startswith("/memfd:ravelquist-run-tables-")]


def block_layout(table):
    """The table's blocks: dtype, columns and memory order of each."""
    return [(b.dtype, b.mgr_locs.as_array.tolist(), b.values.flags.c_contiguous) for b in table._mgr.blocks]


@TABLE_CASES
def test_tables_of_worker_processes_join_as_the_tables_themselves(restore_constants, market, make_table, listed,
                                                                  without_rows):
    restore_constants.DATES = listed
    task = functools.partial(returning_task, make_table, without_rows)
    full, qev_full, *_ = run(market, listed, n_jobs=2, parallel_function=task)
    # each table as a pickled copy of it would come back from its worker
    made = [pickle.loads(pickle.dumps((pd.DataFrame() if date in without_rows else make_table(date, float(date[-1])),
                                       make_table(date, -float(date[-1]))))) for date in listed]
    for joined, parts in [(full, [m[0] for m in made]), (qev_full, [m[1] for m in made])]:
        expected = pd.concat(parts, axis=0).sort_index()
        pd.testing.assert_frame_equal(joined, expected, check_exact=True)
        assert block_layout(joined) == block_layout(expected)
    assert run_files() == []


HANDOVER_CHILD = """
import json, pickle, sys
import numpy as np, pandas as pd
import ravelquist._ext as rq

handover = pickle.loads(bytes.fromhex(sys.argv[1]))
table = pd.DataFrame(np.asfortranarray(np.arange(12.0).reshape(4, 3)), columns=["a", "b", "c"])
result = rq._hand_over_table(handover, lambda date, *args: (table, date), "20240105", *[None] * 7)
first = result[0]
print(json.dumps("table" if first is table else [first[0], first[2], first[3], first[4], list(first[6])]))
"""


def hand_over_in_child(handover):
    """What a process this one started hands over of a table of 4 rows x 3 columns for 20240105."""
    done = subprocess.run([sys.executable, "-c", HANDOVER_CHILD, pickle.dumps(handover).hex()],
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


SLOT_BYTES = 1 << 40  # where the run's file keeps a date's values: at the date's position times this


@pytest.mark.parametrize("file, run_pid, handed", [
    ("run's", "this", True),
    ("another run's", "this", False),
    ("regular", "this", False),
    ("run's", "another", False),
], ids=["the run's memory file", "another run's memory file", "a regular file at the number",
        "started by another process"])
def test_a_worker_writes_its_table_only_into_its_own_runs_memory_file(tmp_path, file, run_pid, handed):
    token = "0123456789abcdef"
    names = {"run's": token, "another run's": "fedcba9876543210"}
    fd = (os.memfd_create("ravelquist-run-tables-" + names[file]) if file in names
          else os.open(tmp_path / "notes", os.O_RDWR | os.O_CREAT))
    try:
        pid = os.getpid() if run_pid == "this" else os.getppid()
        got = hand_over_in_child((pid, fd, token, ("20240104", "20240105")))
        written = os.pread(fd, 96, SLOT_BYTES)
        if handed:
            assert got == ["ravelquist handed table", 1, 4, 3, ["a", "b", "c"]]
            # the values column after column, at the date's slot
            assert written == np.arange(12.0).reshape(4, 3).T.tobytes()
        else:
            assert got == "table" and os.fstat(fd).st_size == 0
    finally:
        os.close(fd)


def test_a_task_in_the_runs_own_process_keeps_its_table():
    table = pd.DataFrame(np.arange(4.0).reshape(2, 2))
    fd = os.memfd_create("ravelquist-run-tables-0123456789abcdef")
    try:
        result = rq._hand_over_table((os.getpid(), fd, "0123456789abcdef", ("20240105",)),
                                     lambda *args: (table, "plan"), "20240105", *[None] * 7)
        assert result[0] is table and os.fstat(fd).st_size == 0
    finally:
        os.close(fd)


def allocator_settings_task(*args):
    """The scripted task, with the allocator settings of the process it ran in, and the
    environment a program it starts gets."""
    full, *rest = scripted_task(*args)
    full["tunables"] = os.environ.get("GLIBC_TUNABLES")
    full["program_sees"] = subprocess.run(
        [sys.executable, "-c", "import os; print(os.environ.get('GLIBC_TUNABLES'))"], capture_output=True,
        text=True, check=True).stdout.strip()
    full["keeps"] = heap_keeps_a_freed_block()
    return (full, *rest)


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer runtime replaces the allocator whose settings this checks")
@pytest.mark.parametrize("callers, keeps", [
    (None, True),
    ("glibc.malloc.tcache_count=0", True),
    ("glibc.malloc.mmap_threshold=131072", False),  # the caller's own setting wins
], ids=["none", "the caller's own", "the caller's threshold"])
def test_the_runs_own_workers_keep_the_memory_they_free_and_a_program_a_task_starts_gets_the_callers_environment(
        scripted_dates, market, monkeypatch, callers, keeps):
    if callers is None:
        monkeypatch.delenv("GLIBC_TUNABLES", raising=False)
    else:
        monkeypatch.setenv("GLIBC_TUNABLES", callers)
    in_workers, *_ = run(market, scripted_dates, n_jobs=2, parallel_function=allocator_settings_task)
    assert not in_workers["pid"].eq(os.getpid()).any()
    assert in_workers["keeps"].eq(keeps).all()
    assert in_workers["tunables"].eq(callers).all() if callers else in_workers["tunables"].isna().all()
    assert in_workers["program_sees"].eq(str(callers)).all()
    in_caller, *_ = run(market, scripted_dates, n_jobs=1, parallel_function=allocator_settings_task)
    assert in_caller["program_sees"].eq(str(callers)).all() and os.environ.get("GLIBC_TUNABLES") == callers


def thread_settings_task(*args):
    """The scripted task, with the BLAS threads of its process and the OpenMP threads its
    environment gives."""
    full, *rest = scripted_task(*args)
    full["blas_threads"] = loaded_blas_threads()
    full["omp_threads"] = os.environ.get("OMP_NUM_THREADS")
    return (full, *rest)


def test_a_kept_pool_serves_a_later_run_only_in_the_environment_it_would_start_in(scripted_dates, market,
                                                                                   monkeypatch):
    monkeypatch.delenv("OPENBLAS_NUM_THREADS", raising=False)
    monkeypatch.delenv("OMP_NUM_THREADS", raising=False)
    plain, *_ = run(market, scripted_dates, n_jobs=2, parallel_function=thread_settings_task)
    kept = child_processes()
    again, *_ = run(market, scripted_dates, n_jobs=2, parallel_function=thread_settings_task)
    with joblib.parallel_config(backend="loky", inner_max_num_threads=2):
        inner, *_ = run(market, scripted_dates, n_jobs=2, parallel_function=thread_settings_task)
    monkeypatch.setenv("OPENBLAS_NUM_THREADS", "3")
    callers, *_ = run(market, scripted_dates, n_jobs=2, parallel_function=thread_settings_task)
    # a run with another initializer and the same settings takes the kept workers
    assert set(again["pid"]) <= kept and again["blas_threads"].eq(1).all()
    # joblib's inner threads, then the caller's variable, as a new pool gives them
    assert inner["blas_threads"].eq(blas_threads_for(2)).all() and inner["omp_threads"].eq("2").all()
    assert callers["blas_threads"].eq(blas_threads_for(3)).all()
    assert not set(inner["pid"]) & set(plain["pid"]) and not set(callers["pid"]) & set(inner["pid"])


def blas_threads_for(setting):
    """The threads numpy's BLAS library runs for a setting: no more than the cores the process may use."""
    return min(setting, len(os.sched_getaffinity(0)))


def loaded_blas_threads():
    """The threads numpy's BLAS library runs."""
    [path] = {line.split()[-1] for line in open("/proc/self/maps") if "numpy.libs" in line and "openblas" in line}
    lib = ctypes.CDLL(path)
    name = next(n for n in ["scipy_openblas_get_num_threads64_", "openblas_get_num_threads64_",
                            "openblas_get_num_threads"] if hasattr(lib, n))
    return getattr(lib, name)()


def worker_settings_task(*args):
    """The scripted task, with the BLAS threads and the collector's frozen objects of its process,
    and the BLAS setting its environment hands to a program it starts."""
    full, *rest = scripted_task(*args)
    full["blas_setting"] = os.environ.get("OPENBLAS_NUM_THREADS")
    full["blas_threads"] = loaded_blas_threads()
    full["frozen"] = gc.get_freeze_count()
    return (full, *rest)


@pytest.mark.parametrize("backend, callers, inner, blas_setting, blas_threads, frozen", [
    ("loky", None, None, None, 1, True),  # the run's own setting, for the worker's loading alone
    ("loky", "3", None, "3", 3, True),  # the caller's environment wins
    ("loky", None, 2, "2", 2, True),  # and so does the caller's joblib setting
    ("multiprocessing", None, None, None, None, False),  # another pool's workers keep theirs
], ids=["own pool", "caller's variable", "caller's inner threads", "another pool"])
def test_the_runs_own_workers_load_one_blas_thread_and_leave_their_setup_to_the_collector_alone(
        scripted_dates, market, monkeypatch, backend, callers, inner, blas_setting, blas_threads, frozen):
    monkeypatch.delenv("OPENBLAS_NUM_THREADS", raising=False)
    if callers:
        monkeypatch.setenv("OPENBLAS_NUM_THREADS", callers)
    with joblib.parallel_config(backend=backend, inner_max_num_threads=inner):
        full, *_ = run(market, scripted_dates, n_jobs=2, parallel_function=worker_settings_task)
    assert not full["pid"].eq(os.getpid()).any()
    assert full["blas_setting"].eq(blas_setting).all() if blas_setting else full["blas_setting"].isna().all()
    if backend == "loky":
        assert full["blas_threads"].eq(blas_threads_for(blas_threads)).all()
    assert full["frozen"].gt(0).all() == frozen and full["frozen"].eq(0).all() != frozen


# --- inside a daemonic worker (a multiprocessing pool's), which may start no process --------------

def run_in_daemonic_worker(info, dates, n_jobs, task):
    """A researcher's configuration run in a pool worker: the worker sets its own constants and
    calls the run; its result or error, warnings, console output, pid and leftover progress
    threads come back."""
    assert multiprocessing.current_process().daemon
    init_worker(str(STANDIN_DIR), {"DATES": list(dates)})
    out = io.StringIO()
    with warnings.catch_warnings(record=True) as caught, contextlib.redirect_stdout(out):
        warnings.simplefilter("always")
        try:
            result = run(info, dates, n_jobs=n_jobs, parallel_function=task)
        except Exception as e:
            result = (type(e), str(e))
    for thread in progress_threads():
        thread.join(10)
    job_warnings = [str(w.message) for w in caught if "n_jobs" in str(w.message)]
    return {"result": result, "warnings": job_warnings, "out": out.getvalue(),
            "pid": os.getpid(), "progress_threads": len(progress_threads())}


@pytest.fixture(scope="module")
def daemonic_worker():
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        yield lambda *args: pool.apply(run_in_daemonic_worker, args)


def test_one_job_in_a_daemonic_worker_gives_the_tables_of_a_run_outside(default_run, market, daemonic_worker):
    got = daemonic_worker(market, default_run["dates"], 1, P.prepare_daily_full_features_df)
    full, qev_full, plan, issues, runs = got["result"]
    want = default_run["result"]
    pd.testing.assert_frame_equal(full, want[0], check_exact=True)
    pd.testing.assert_frame_equal(qev_full, want[1], check_exact=True)
    assert type(plan) is type(want[2]) and issues == want[3]
    assert list(runs) == list(want[4]) and all(runs[d]["pid"] == got["pid"] for d in default_run["dates"])
    assert all(list(runs[d]) == list(want[4][d]) for d in default_run["dates"])
    assert got["out"].endswith("| 3/3\n") and got["warnings"] == []


@pytest.mark.parametrize("n_jobs, warned", [(1, False), (2, True), (-1, True), (None, False)])
def test_more_jobs_in_a_daemonic_worker_run_as_one_with_a_warning(scripted_dates, market, daemonic_worker, n_jobs,
                                                                   warned):
    got = daemonic_worker(market, scripted_dates, n_jobs, scripted_task)
    full, _, _, issues, runs = got["result"]
    assert full["x"].tolist() == [4.5, 4.0, 5.5, 5.0, 6.5, 6.0] and issues == MERGED_ISSUES
    assert full["pid"].eq(got["pid"]).all() and [runs[d]["pid"] for d in scripted_dates] == [got["pid"]] * 3
    assert got["out"].endswith("| 3/3\n")
    message = (f"n_jobs={n_jobs}: a daemonic process may start no worker process, so the run's tasks run in it "
               "one at a time, as with n_jobs=1")
    assert got["warnings"] == ([message] if warned else [])


@pytest.mark.parametrize("task,error", [(uncounted_task, (AssertionError, "")),
                                        (failing_task, (RuntimeError, "day failed: 20240104"))])
def test_a_failed_run_in_a_daemonic_worker_leaves_no_progress_thread(scripted_dates, market, daemonic_worker, task,
                                                                      error):
    got = daemonic_worker(market, scripted_dates, 1, task)
    assert got["result"] == error and got["progress_threads"] == 0


def failing_initializer():
    raise LookupError("no engine licence in this worker")


@pytest.fixture(params=["loky", "multiprocessing", "dask"])
def process_backend(request):
    """Each joblib backend that runs the tasks in worker processes."""
    if request.param != "dask":
        with joblib.parallel_config(backend=request.param):
            yield
        return
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1, dashboard_address=None) as cluster, \
            distributed.Client(cluster), joblib.parallel_config(backend="dask"):
        yield


def test_an_initializer_that_raises_gives_its_own_error(scripted_dates, market, process_backend):
    # loky reported a terminated worker instead, and multiprocessing started new workers without end
    with pytest.raises(LookupError, match="^no engine licence in this worker$"):
        P.prepare_full_features_df(failing_initializer, scripted_task, *run_params(market), 2)


# --- another joblib backend ----------------------------------------------------------------------

def test_dask_backend_gives_the_default_backends_results(default_run, market, dates):
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1, dashboard_address=None) as cluster, \
            distributed.Client(cluster), joblib.parallel_config(backend="dask"):
        scripted = run(market, dates, parallel_function=scripted_task)
        got = run(market, dates)
    want = default_run["result"]
    for i in (0, 1):
        pd.testing.assert_frame_equal(got[i], want[i], check_exact=True)
    assert type(got[2]) is type(want[2]) and got[3] == want[3]
    assert list(got[4]) == list(want[4])
    assert all(list(got[4][d]) == list(want[4][d]) for d in dates)
    # the initializer ran once in each worker process although the backend does not run it
    assert scripted[0]["init_calls"].eq(1).all() and not scripted[0]["pid"].eq(os.getpid()).any()
    assert scripted[0]["threads"].eq(max(1, CORES // 2)).all()


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs CPU affinity")
def test_thread_share_counts_the_cores_the_process_may_use():
    # a container's cpuset or taskset allows fewer cores than the machine has: a call's threads
    # follow the allowed ones
    code = ("import os; os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]}); "
            "import ravelquist._ext as rq; print(rq._thread_budget())")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, env=os.environ)
    assert out.stdout.strip() == "1"


# --- prices that are no finite number above 0 ----------------------------------------------------

TICK = "11:06:50"


@pytest.fixture(scope="module")
def bad_prices(tmp_path_factory, market_data):
    """Three symbols over three days; on the middle day one symbol's price is 0 at 11:06:50 and
    another's is 0 all day."""
    info = market_data.make_market_data(str(tmp_path_factory.mktemp("md")), symbols=3, days=3, seed=7,
                                        feeds=["LinearSwap"])
    date = info["dates"][1]
    _, tick, whole_day = info["trade_symbols"]
    for symbol in (tick, whole_day):
        file = (f"{info['data_dir']}/main/binance/linearswap_vorn/10s/{date}/"
                f"Binance_LinearSwap_{symbol}_{date}.csv.zst")
        day = pd.read_csv(file)
        price = f"Binance_LinearSwap_{symbol}.mclose_10s"
        at = pd.to_datetime(day["ts"]).dt.strftime("%H:%M:%S") == TICK if symbol == tick else slice(None)
        day.loc[at, price] = 0.0
        day.to_csv(file, index=False, compression="zstd")
    return info, date, tick, whole_day


@pytest.mark.parametrize("shared", [False, True])
def test_a_bad_price_tick_is_recorded_and_stops_no_move_clock(bad_prices, restore_constants, shared):
    info, date, tick, whole_day = bad_prices
    restore_constants.DATES = [date]
    data, feature, ret, samp = run_params(info, recency_method=None, is_move_shared=shared)
    feature.update(features={"time": [[]]}, is_validating=False)
    full, _, _, issues, _ = P.prepare_full_features_df(None, P.prepare_daily_full_features_df, data, feature, ret,
                                                       samp, 1)
    tick_ts = pd.Timestamp(f"{date[:4]}-{date[4:6]}-{date[6:]} {TICK}").value
    first_ts = pd.Timestamp(date).value + 10**10
    assert issues[date][tick] == [
        f"InvalidPriceWarning: 1 of the day's 8640 prices (Binance_LinearSwap_{tick}.mclose_10s) is no finite "
        f"number above 0: 1 row at 0, the first at ts {tick_ts}"]
    assert issues[date][whole_day] == [
        f"InvalidPriceWarning: 8640 of the day's 8640 prices (Binance_LinearSwap_{whole_day}.mclose_10s) are no "
        f"finite number above 0: 8640 rows at 0, the first at ts {first_ts}"]
    symbols = full.index.get_level_values("symbol")
    assert whole_day not in set(symbols)
    # after the tick the move still samples rows sooner than min_time (300 s) would
    stamps = full.index.get_level_values("ts")[symbols == tick]
    after = np.diff(stamps[stamps > tick_ts]) / 10**9
    assert len(after) > 10 and after.min() < 300
