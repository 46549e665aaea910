"""A script whose dataset run is in a thread of its own: Ctrl-C, a kill while the run's workers
start, and the script's own joblib loop beside the run. Each case is a script in a child process
of its own session; every process it starts carries a mark in its environment, by which the test
finds any that outlives it."""
import os
import signal
import subprocess
import sys
import textwrap
import time
import uuid

import pytest

# Longest wait for a script, and for the processes of its run once it has ended, in seconds.
SCRIPT_SECONDS = 120
LEFTOVER_SECONDS = 60
TRIES = 10
MARK = "RQ_TEST_RUN_MARK"

# The run of two dates in a thread of the script's; each task says so on stderr, then sleeps.
RUN_IN_A_THREAD = """
import signal, sys, threading, time
import ravelquist._ext as rq

n_jobs, daemon = int(sys.argv[1]), sys.argv[2] == "daemon"


def task(*args):
    sys.stderr.write("inside\\n")
    sys.stderr.flush()
    time.sleep(600)


rq.tools.set_constants({"DATES": ["20240102", "20240103"]})
run = threading.Thread(target=rq.parallel.prepare_full_features_df, args=(None, task, *[{}] * 4, n_jobs),
                       daemon=daemon, name="script-run")
run.start()
run.join()
"""


def marked_processes(mark):
    """The live processes whose environment holds `mark` (zombies are ended already)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as stat:
                state = stat.read().rsplit(b")", 1)[1].split()[0]
            with open(f"/proc/{entry}/environ", "rb") as environ:
                variables = environ.read().split(b"\0")
        except OSError:
            continue
        if state != b"Z" and mark in variables:
            found.append(int(entry))
    return found


def leftovers(mark):
    """The marked processes still alive LEFTOVER_SECONDS after the script ended, then killed."""
    deadline = time.monotonic() + LEFTOVER_SECONDS
    while (alive := marked_processes(mark)) and time.monotonic() < deadline:
        time.sleep(0.1)
    for pid in alive:
        with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
            alive[alive.index(pid)] = (pid, cmdline.read().replace(b"\0", b" ").decode(errors="replace")[:200])
        os.kill(pid, signal.SIGKILL)
    return alive


# Ctrl-C as at a terminal, even where the suite runs with SIGINT ignored (started in the
# background by a script), which a Python started so keeps.
AS_AT_A_TERMINAL = "import signal; signal.signal(signal.SIGINT, signal.default_int_handler)\n"


def start_script(code, *args, env=None, output=subprocess.PIPE):
    """The script in a session of its own, its processes marked, Ctrl-C as at a terminal; returns
    it with its mark. Its output goes to pipes, or to `output`, a file, where the script must be
    reaped as it ends."""
    value = uuid.uuid4().hex
    env = dict(os.environ if env is None else env, **{MARK: value})
    script = subprocess.Popen([sys.executable, "-c", AS_AT_A_TERMINAL + code, *map(str, args)], stdout=output,
                              stderr=output, env=env, start_new_session=True)
    return script, f"{MARK}={value}".encode()


def ended(script):
    """The script's status and output; a script that does not end is killed with its group."""
    try:
        out, err = script.communicate(timeout=SCRIPT_SECONDS)
    except subprocess.TimeoutExpired:
        os.killpg(script.pid, signal.SIGKILL)
        out, err = script.communicate()
        pytest.fail(f"the script did not end within {SCRIPT_SECONDS} s:\n{(err or b'').decode(errors='replace')}")
    return script.returncode, (out or b"").decode(errors="replace"), (err or b"").decode(errors="replace")


def thread_tracebacks(err):
    """The lines that open a thread's traceback, or would have before they were cut off, and any
    report of the interpreter's own end (an abort at exit)."""
    return [line for line in err.splitlines() if line.startswith(("Exception in thread", "Fatal Python error"))]


def test_ctrl_c_ends_a_script_whose_run_is_in_a_thread_by_sigint():
    for attempt in range(TRIES):
        n_jobs, daemon = (1, 2, -1)[attempt % 3], ("plain", "daemon")[attempt // 3 % 2]
        script, mark = start_script(RUN_IN_A_THREAD, n_jobs, daemon)
        assert script.stderr.readline() == b"inside\n", "the run's task never started"
        os.killpg(script.pid, signal.SIGINT)  # as a terminal sends it, to the whole group
        status, _, err = ended(script)
        left = leftovers(mark)
        assert (status, thread_tracebacks(err), left) == (-signal.SIGINT, [], []), \
            f"try {attempt + 1} (n_jobs {n_jobs}, {daemon} thread):\n{err[-3000:]}"


# A run of three dates in the main thread or a daemon thread; once its tasks are under way (each
# says so on stderr), the script ends as asked: sys.exit(3), an exception of its own,
# or SIGINT to its process alone (not its workers). A task sleeps long enough for the script's end
# to wait for it: a run's task is never waited for where the script's end does not wait for the
# run (a daemon thread's), and whatever the run's end then raises is never printed.
SCRIPT_ENDS_BESIDE_A_RUN = """
import os, signal, sys, threading, time
import ravelquist._ext as rq

how, place, n_jobs = sys.argv[1], sys.argv[2], int(sys.argv[3])


def task(*args):
    sys.stderr.write("inside\\n")
    sys.stderr.flush()
    time.sleep(30)


def end(*args):
    if how == "exit":
        sys.exit(3)
    if how == "raise":
        raise RuntimeError("the script's own end")
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(30)


rq.tools.set_constants({"DATES": ["20240102", "20240103", "20240104"]})
run = lambda: rq.parallel.prepare_full_features_df(None, task, *[{}] * 4, n_jobs)
# the end comes by SIGUSR1, whose handler the main thread runs, inside the run's call or its wait
signal.signal(signal.SIGUSR1, end)
if place == "main":
    run()
thread = threading.Thread(target=run, daemon=place == "daemon", name="user-act")
thread.start()
thread.join()
"""

# What the script prints of its own as it ends: the last line of its traceback, or nothing.
SCRIPT_END = {"exit": (3, None), "raise": (1, "RuntimeError: the script's own end"),
              "sigint": (-signal.SIGINT, "KeyboardInterrupt")}


@pytest.mark.parametrize("how, place, n_jobs", [
    ("exit", "daemon", 2), ("raise", "daemon", -1), ("sigint", "daemon", 2), ("sigint", "daemon", 1),
    ("exit", "main", 2), ("sigint", "main", -1),
])
def test_a_script_that_ends_beside_its_run_prints_nothing_of_the_run(how, place, n_jobs):
    status_wanted, last_line = SCRIPT_END[how]
    for attempt in range(3):
        script, mark = start_script(SCRIPT_ENDS_BESIDE_A_RUN, how, place, n_jobs)
        assert script.stderr.readline() == b"inside\n", "the run's task never started"
        time.sleep(attempt * 0.5)  # the end a little later into the run at each try
        os.kill(script.pid, signal.SIGUSR1)
        status, _, err = ended(script)
        left = leftovers(mark)
        lines = [line for line in err.splitlines() if line != "inside"]
        # the script's own traceback, whole and alone, or nothing
        own = (lines[:1] == ["Traceback (most recent call last):"] and lines[-1] == last_line
               and sum(line.startswith("Traceback") for line in lines) == 1) if last_line else lines == []
        assert (status, own, left) == (status_wanted, True, []), f"try {attempt + 1}:\n{err[-3000:]}"


# Started at the interpreter's start in each loky worker of the marked script: as the worker
# first imports the library, to unpickle the run's setup, it kills the script and waits until the
# script is reaped, so that the kill lands while the run's workers start, before their setup.
KILL_AT_WORKER_START = """
import os, signal, sys, time


def kill_the_run(run):
    try:
        os.kill(run, getattr(signal, os.environ["RQ_TEST_KILL_WITH"]))
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            os.kill(run, 0)  # a zombie still answers
            time.sleep(0.01)
    except ProcessLookupError:
        pass


class KillAtTheLibrary:
    def __init__(self, run):
        self.run = run  # by then, the worker's parent may be another

    def find_spec(self, name, path=None, target=None):
        if name == "ravelquist":
            sys.meta_path.remove(self)
            kill_the_run(self.run)
        return None


if os.environ.get("RQ_TEST_KILL_AT_WORKER_START") == str(os.getppid()):
    with open("/proc/self/cmdline", "rb") as cmdline:
        if b"popen_loky_posix" in cmdline.read():
            sys.meta_path.insert(0, KillAtTheLibrary(os.getppid()))
"""

# The script waits for its workers' kill; its run passes the script's pid to them by a variable.
# The run's initializer would keep a worker that outlives it busy long after the test's bound.
KILLED_WHILE_WORKERS_START = """
import functools, os, sys, threading, time
import ravelquist._ext as rq

os.environ["RQ_TEST_KILL_AT_WORKER_START"] = str(os.getpid())
os.environ["RQ_TEST_KILL_WITH"] = sys.argv[2]
rq.tools.set_constants({"DATES": ["20240102", "20240103"]})
run = threading.Thread(target=rq.parallel.prepare_full_features_df,
                       args=(functools.partial(time.sleep, 600), lambda *args: time.sleep(600), *[{}] * 4,
                             int(sys.argv[1])), daemon=True)
run.start()
run.join()
"""


def test_a_kill_while_the_runs_workers_start_leaves_no_process(tmp_path):
    (tmp_path / "sitecustomize.py").write_text(textwrap.dedent(KILL_AT_WORKER_START))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(tmp_path), os.environ.get("PYTHONPATH")])))
    for attempt in range(TRIES):
        how = ("SIGKILL", "SIGTERM")[attempt % 2]
        n_jobs = (2, -1)[attempt // 2 % 2]
        with open(tmp_path / f"output-{attempt}", "w+b") as output:
            script, mark = start_script(KILLED_WHILE_WORKERS_START, n_jobs, how, env=env, output=output)
            status = ended(script)[0]
            left = leftovers(mark)
            output.seek(0)
            assert (status, left) == (-getattr(signal, how), []), \
                f"try {attempt + 1} ({how}, n_jobs {n_jobs}):\n{output.read().decode(errors='replace')}"


# The script's own loky loop in a thread while the run, with an initializer, runs on two workers.
JOBLIB_BESIDE_A_RUN = """
import sys, threading, time
import joblib
import pandas as pd
import ravelquist._ext as rq

P = rq.parallel


def square(i):
    time.sleep(0.02)
    return i * i


def task(date, data_params, feature_params, return_params, sampler_params, task_runs, lock, event):
    P.update_task_runs_before_running(date, task_runs, lock)
    P.update_task_runs_after_running(date, task_runs, 0.0, {}, lock, event)
    frame = pd.DataFrame({"x": [1.0]}, index=pd.Index([date], name="date"))
    return frame, frame, "plan", {}


def init():
    rq.tools.set_constants({"DATES": ["20240102", "20240103"]})


init()
loop = []
mine = threading.Thread(target=lambda: loop.append(joblib.Parallel(n_jobs=2)(joblib.delayed(square)(i)
                                                                            for i in range(40))))
mine.start()
full = P.prepare_full_features_df(init, task, *[{}] * 4, 2)[0]
mine.join()
print(full.index.tolist(), loop == [[i * i for i in range(40)]])
"""


def test_a_joblib_loop_of_the_scripts_beside_a_run_ends_and_the_run_returns():
    script, mark = start_script(JOBLIB_BESIDE_A_RUN)
    status, out, err = ended(script)
    assert (status, out.splitlines()[-1:]) == (0, ["['20240102', '20240103'] True"]), err
    assert leftovers(mark) == []


# Ctrl-C as numpy starts to load in the library's import.
INTERRUPTED_IMPORT = """
import os, signal, sys


class CtrlCAtNumpy:
    def find_spec(self, name, path=None, target=None):
        if name == "numpy":
            sys.meta_path.remove(self)
            os.kill(os.getpid(), signal.SIGINT)
        return None


sys.meta_path.insert(0, CtrlCAtNumpy())
import ravelquist._ext
"""


def test_ctrl_c_during_the_import_ends_the_script_by_sigint_blaming_nothing():
    script, mark = start_script(INTERRUPTED_IMPORT)
    status, _, err = ended(script)
    # the traceback may quote the module's source line, which names numpy's loading step where the
    # checkout lies under the script's working folder: only an ImportError would blame numpy
    blamed = "ImportError" in err or "could not be loaded" in err
    assert (status, err.splitlines()[-1:], blamed) == (-signal.SIGINT, ["KeyboardInterrupt"], False), err


# Runs one after another in a script, as a notebook or a sweep does: each task names its worker
# process; a worker's second task grows it past the size loky takes for a leak, once, so that the
# test holds little more than that growth a worker (the sanitizers' suite runs many tests beside it).
RUNS_IN_A_ROW = """
import os, sys, time
import numpy as np
import pandas as pd
import ravelquist._ext as rq

P = rq.parallel


def task(date, data_params, feature_params, return_params, sampler_params, task_runs, lock, event):
    P.update_task_runs_before_running(date, task_runs, lock)
    held = sys.__dict__.setdefault("held_by_the_worker", [])  # a module's, not shipped with the task
    if len(held) == 1:
        held.append(np.ones(int(sys.argv[1]) // 8))  # every page written
    held.append(None)
    time.sleep(1.2)  # past loky's pause between two looks at a worker's size
    P.update_task_runs_after_running(date, task_runs, 0.0, {}, lock, event)
    frame = pd.DataFrame({"pid": [os.getpid()]}, index=pd.Index([date], name="date"))
    return frame, frame, "plan", {}


def init():
    rq.tools.set_constants({"DATES": [f"202401{day:02d}" for day in range(2, 8)]})


init()
workers = [sorted(set(P.prepare_full_features_df(init, task, *[{}] * 4, 2)[0]["pid"])) for _ in range(2)]
print(workers[0] == workers[1], len(workers[0]), all(os.path.exists(f"/proc/{pid}") for pid in workers[1]))
"""


def test_runs_in_a_row_share_their_workers_which_end_with_the_script_quietly():
    script, mark = start_script(RUNS_IN_A_ROW, 300 * 2**20)
    status, out, err = ended(script)
    # the second run's workers are the first's, alive as its call returns; none is replaced as
    # it grows, and the interpreter's end ends them without a word
    assert (status, out.splitlines()[-1:], err) == (0, ["True 2 True"], ""), err
    assert leftovers(mark) == []
