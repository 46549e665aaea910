"""A script whose dataset run is in a thread of its own: Ctrl-C, a kill while the run's workers
start, and the script's own joblib loop beside the run. Each case is a script in a child process
of its own session; every process it starts carries a mark in its environment, by which the test
finds any that outlives it."""
import json
import os
import re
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
              "sigint": (-signal.SIGINT, "KeyboardInterrupt"), "normal": (0, None)}


def own_end_only(err, last_line):
    """Whether stderr holds the script's own traceback, whole and alone, or nothing."""
    lines = err.splitlines()
    if not last_line:
        return lines == []
    return (lines[:1] == ["Traceback (most recent call last):"] and lines[-1] == last_line
            and sum(line.startswith("Traceback") for line in lines) == 1)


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
        own = own_end_only("\n".join(line for line in err.splitlines() if line != "inside"), last_line)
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


# A run in a daemon thread whose script ends just as the run starts: as its process manager has
# been forked, before the manager says where it serves (the script's own fork handler holds the
# new process back a moment), or as the run has registered its exit handler, before its progress
# thread starts (the script's atexit.register holds the run's thread back a moment). The script
# ends by sys.exit(3), its last line, an exception of its own, or Ctrl-C to its group.
ENDS_AS_THE_RUN_STARTS = """
import atexit, os, signal, sys, threading, time
import ravelquist._ext as rq

how, window, n_jobs = sys.argv[1], sys.argv[2], int(sys.argv[3])
now = threading.Event()
if window == "manager":
    os.register_at_fork(after_in_parent=now.set, after_in_child=lambda: time.sleep(2))
else:
    register = atexit.register

    def registered_then_held(f, *args, **kwargs):
        register(f, *args, **kwargs)
        if threading.current_thread().name == "script-run" and not hasattr(f, "__code__"):
            now.set()
            time.sleep(2)
        return f

    atexit.register = registered_then_held


def task(*args):
    time.sleep(600)


rq.tools.set_constants({"DATES": ["20240102", "20240103"]})
threading.Thread(target=rq.parallel.prepare_full_features_df, args=(None, task, *[{}] * 4, n_jobs), daemon=True,
                 name="script-run").start()
now.wait()
if how == "exit":
    sys.exit(3)
if how == "raise":
    raise RuntimeError("the script's own end")
if how == "sigint":
    print("now", flush=True)
    for _ in range(600):  # short sleeps: a Ctrl-C another thread takes wakes no long one
        time.sleep(0.1)
"""

# Longest wait for a script that ends as its run starts, in seconds: it ends at once.
PROMPT_END_SECONDS = 30


def ended_promptly(script):
    """The script's status and stderr, or a failure where it runs on past PROMPT_END_SECONDS."""
    try:
        _, err = script.communicate(timeout=PROMPT_END_SECONDS)
    except subprocess.TimeoutExpired:
        os.killpg(script.pid, signal.SIGKILL)
        pytest.fail(f"the script did not end within {PROMPT_END_SECONDS} s:\n{script.communicate()[1].decode()}")
    return script.returncode, err.decode(errors="replace")


@pytest.mark.parametrize("how, window, n_jobs", [
    ("exit", "manager", 2), ("normal", "manager", -1), ("sigint", "manager", 2),
    ("exit", "progress", 2), ("raise", "progress", -1),
])
def test_a_script_that_ends_as_its_daemon_run_starts_ends_at_once_printing_nothing_of_it(how, window, n_jobs):
    status_wanted, last_line = SCRIPT_END[how]
    script, mark = start_script(ENDS_AS_THE_RUN_STARTS, how, window, n_jobs)
    if how == "sigint":
        assert script.stdout.readline() == b"now\n", "the script never came to its end"
        os.killpg(script.pid, signal.SIGINT)
    status, err = ended_promptly(script)
    assert (status, own_end_only(err, last_line), leftovers(mark)) == (status_wanted, True, []), err[-3000:]


# The script's main thread ends a moment after its run starts in a daemon thread, as a script
# ends that forgot to wait for it: by sys.exit(3), its last line, or Ctrl-C to its group.
ENDS_SOON_AFTER_THE_RUN_STARTS = """
import signal, sys, threading, time
import ravelquist._ext as rq

how, n_jobs, delay = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
started = threading.Event()


def task(*args):
    time.sleep(600)


def go():
    started.set()
    rq.parallel.prepare_full_features_df(None, task, *[{}] * 4, n_jobs)


rq.tools.set_constants({"DATES": ["20240102", "20240103"]})
threading.Thread(target=go, daemon=True).start()
started.wait()
if how == "sigint":
    print("started", flush=True)
    for _ in range(600):  # short sleeps: a Ctrl-C another thread takes wakes no long one
        time.sleep(0.1)
time.sleep(delay)
if how == "exit":
    sys.exit(3)
"""


def test_scripts_that_end_0_to_150_ms_into_a_daemon_run_end_at_once_printing_nothing_of_it():
    cases = [(("exit", "normal", "sigint")[k % 3], (2, -1)[k % 2], k * 0.03) for k in range(6)]
    for how, n_jobs, delay in cases:
        status_wanted, last_line = SCRIPT_END[how]
        script, mark = start_script(ENDS_SOON_AFTER_THE_RUN_STARTS, how, n_jobs, delay)
        if how == "sigint":
            assert script.stdout.readline() == b"started\n", "the run's thread never started"
            time.sleep(delay)
            os.killpg(script.pid, signal.SIGINT)
        status, err = ended_promptly(script)
        assert (status, own_end_only(err, last_line), leftovers(mark)) == (status_wanted, True, []), \
            f"{how}, n_jobs {n_jobs}, {delay:.2f} s:\n{err[-3000:]}"


# A SIGALRM handler of the script's own raises as the run in its main thread starts: while the
# run forks its process manager (the script's fork handler sends the signal), or a few
# milliseconds into the run. The interpreter drops what a handler raises inside its fork handlers.
HANDLER_AS_THE_RUN_STARTS = """
import os, signal, sys, time
import ravelquist._ext as rq

how, when = sys.argv[1], sys.argv[2]


def alarm(*args):
    if how == "exit":
        sys.exit(3)
    raise RuntimeError("the script's own alarm")


def task(*args):
    time.sleep(600)


signal.signal(signal.SIGALRM, alarm)
rq.tools.set_constants({"DATES": ["20240102", "20240103"]})
if when == "fork":
    os.register_at_fork(after_in_parent=lambda: os.kill(os.getpid(), signal.SIGALRM))
else:
    signal.setitimer(signal.ITIMER_REAL, float(when))
rq.parallel.prepare_full_features_df(None, task, *[{}] * 4, 2)
"""

ALARM_END = {"exit": (3, None), "raise": (1, "RuntimeError: the script's own alarm")}


@pytest.mark.parametrize("how, when", [("exit", "fork"), ("raise", "fork"), ("exit", "0.005"), ("raise", "0.02")])
def test_a_scripts_own_signal_handler_that_raises_as_its_run_starts_ends_the_script(how, when):
    status_wanted, last_line = ALARM_END[how]
    script, mark = start_script(HANDLER_AS_THE_RUN_STARTS, how, when)
    status, err = ended_promptly(script)
    assert (status, own_end_only(err, last_line), leftovers(mark)) == (status_wanted, True, []), err[-3000:]


# A task that kills its own worker with SIGKILL, as the system kills one when memory runs short,
# once no other date is at work; then a run again in the same script, and a run after an idle
# worker of the pool the script keeps was killed so.
WORKER_KILLED = """
import json, os, signal, sys, threading, time
import pandas as pd
import ravelquist._ext as rq
from joblib.externals.loky.process_executor import TerminatedWorkerError

P = rq.parallel
DATES = ["20240102", "20240103"]
killed = "20240103"
HELD_BYTES = 256 << 20
held = []


def at_work(run):
    return run["start_time"] is not None and run["end_time"] is None


def task(date, data_params, feature_params, return_params, sampler_params, task_runs, lock, event):
    P.update_task_runs_before_running(date, task_runs, lock)
    if date == killed:
        while any(at_work(task_runs[other]) for other in DATES if other != date):
            time.sleep(0.05)
        os.kill(os.getpid(), signal.SIGKILL)
    # a worker holding much memory takes a while to end once killed, and its threads end last
    held.append(b"\x01" * HELD_BYTES)
    threading.Thread(target=time.sleep, args=(3600,), daemon=True).start()
    P.update_task_runs_after_running(date, task_runs, 0.0, {}, lock, event)
    frame = pd.DataFrame({"pid": [os.getpid()]}, index=pd.Index([date], name="date"))
    return frame, frame, "plan", {}


def run():
    return P.prepare_full_features_df(None, task, data, {}, {}, {}, 2)[0]


def said(*items):
    print("\\nresult", json.dumps(items), flush=True)


rq.tools.set_constants({"DATES": DATES})
data = {"static_symbols": [f"S{k}USDT" for k in range(100)], "dynamic_symbols": {"rule": None, "count": 0}}
try:
    run()
except TerminatedWorkerError as e:
    said(type(e).__name__, str(e))
killed = None
workers = sorted(set(run()["pid"]))
# a loaded machine may let one worker claim both dates before the other starts
said(len(workers) in (1, 2))
os.kill(workers[0], signal.SIGKILL)
# the worker is killed while the pool is idle: wait until it has died, as one the system killed
# between calls has, before the next call looks at the pool
def dead(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):  # reaped before the look, or during it
        return True


while not dead(workers[0]):
    time.sleep(0.01)
said(sorted(run().index))
"""


def test_a_worker_the_system_killed_is_named_in_the_librarys_words_and_a_later_run_works():
    script, mark = start_script(WORKER_KILLED)
    status, out, err = ended(script)
    said = [json.loads(line[len("result "):]) for line in out.replace("\r", "\n").splitlines()
            if line.startswith("result ")]
    assert said == [
        ["TerminatedWorkerError",
         "a worker process of the dataset run was killed (SIGKILL) while the run's workers computed 20240103; the "
         "system kills a process so when memory runs short, though another process may have sent the signal. A worker "
         "holds one run date with the days around it, its "
         "features and labels: about 1 GiB at 20 symbols, about 1.25 GiB at 100 symbols with every family (Costs in "
         "docs/data-and-models.md); this run reads 100 symbols on 2 workers. Give the run fewer n_jobs, or fewer "
         "dates or symbols to one call."],
        [True],
        [["20240102", "20240103"]],
    ], err
    assert (status, leftovers(mark)) == (0, []), err


# The script is ended at a chosen point of its daemon-thread run's start: just after a worker's
# interpreter was started (before its setup was handed to it, as loky hands it), or once the
# workers were started but before any task reached them. SIGTERM and SIGKILL end the script
# alone; SIGINT goes to its whole group, as a terminal's Ctrl-C does.
ENDED_AS_WORKERS_START = """
import os, signal, sys, threading, time
import ravelquist._ext as rq
from joblib.externals.loky import process_executor
from joblib.externals.loky.backend import fork_exec

how, point = sys.argv[1], sys.argv[2]


def end_here():
    if how == "SIGINT":
        os.killpg(0, signal.SIGINT)
    else:
        os.kill(os.getpid(), getattr(signal, how))
    time.sleep(60)


if point == "forked":
    started = fork_exec.fork_exec
    fork_exec.fork_exec = lambda *args, **kwargs: (started(*args, **kwargs), end_here())
else:
    adjust = process_executor.ProcessPoolExecutor._adjust_process_count
    process_executor.ProcessPoolExecutor._adjust_process_count = lambda self: (adjust(self), end_here())
rq.tools.set_constants({"DATES": ["20240102", "20240103"]})
threading.Thread(target=rq.parallel.prepare_full_features_df, args=(None, lambda *args: time.sleep(600), *[{}] * 4, 2),
                 daemon=True).start()
for _ in range(1200):  # short sleeps: a Ctrl-C another thread takes wakes no long one
    time.sleep(0.1)
"""


def run_lines(output):
    """What the script printed beside its own end: not the run's progress line, which a loaded
    machine may let it draw before the end, nor the resource tracker's word on what a killed script
    left it (leaked semaphores), nor the script's own KeyboardInterrupt."""
    own = ["Traceback (most recent call last):", '  File "<string>", line 29, in <module>', "KeyboardInterrupt"]
    output = re.sub(r"\r?\s*\d+% \|[^|\n]*\| \d+/\d+", "\n", output)
    lines = [line for line in output.splitlines() if line and "resource_tracker" not in line and "leaked" not in line
             and "warnings.warn(" not in line]
    return lines[3:] if lines[:3] == own else lines


@pytest.mark.parametrize("how", ["SIGTERM", "SIGKILL", "SIGINT"])
@pytest.mark.parametrize("point", ["forked", "started"])
def test_a_script_ended_as_its_runs_workers_start_leaves_no_process_and_prints_nothing(tmp_path, how, point):
    with open(tmp_path / "output", "w+b") as output:
        script, mark = start_script(ENDED_AS_WORKERS_START, how, point, output=output)
        status = ended(script)[0]
        left = leftovers(mark)
        output.seek(0)
        printed = output.read().decode(errors="replace")
    assert (status, left, run_lines(printed)) == (-getattr(signal, how), [], []), printed[-3000:]


# Loaded first in each worker of the marked script: the worker's first large write of a result
# stops half-way while a SIGINT reaches that worker alone, then goes on.
SIGINT_IN_THE_HAND_OVER = """
import os, signal, time
from multiprocessing import connection

if os.environ.get("RQ_TEST_SIGINT_HAND_OVER") == str(os.getppid()):
    write = connection.Connection._send

    def stopped_half_way(self, buf, *args):
        if len(buf) >= 1 << 20 and not getattr(connection, "stopped", False):
            connection.stopped = True
            half = len(buf) // 2
            write(self, bytes(buf[:half]), *args)
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(0.5)
            buf = bytes(buf[half:])
        return write(self, buf, *args)

    connection.Connection._send = stopped_half_way
"""

# The last date's task hands back a large result once the other date is done, so that its worker
# has no task after it.
LARGE_RESULT = """
import os, sys, time
import pandas as pd
import ravelquist._ext as rq

P = rq.parallel
DATES = ["20240102", "20240103"]
os.environ["RQ_TEST_SIGINT_HAND_OVER"] = str(os.getpid())


def task(date, data, feature, ret, sampler, task_runs, lock, event):
    P.update_task_runs_before_running(date, task_runs, lock)
    if date == DATES[-1]:
        while task_runs[DATES[0]]["end_time"] is None:
            time.sleep(0.02)
    P.update_task_runs_after_running(date, task_runs, 0.0, {}, lock, event)
    frame = pd.DataFrame({"x": [date]}, index=pd.Index([date], name="date"))
    return frame, frame, "plan" * (1 << 20 if date == DATES[-1] else 1), {}


rq.tools.set_constants({"DATES": DATES})
full = P.prepare_full_features_df(None, task, {}, {}, {}, {}, 2)[0]
print(full["x"].tolist())
"""


def test_a_worker_hands_a_large_result_back_whole_through_a_sigint(tmp_path):
    (tmp_path / "sitecustomize.py").write_text(SIGINT_IN_THE_HAND_OVER)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(tmp_path), os.environ.get("PYTHONPATH")])))
    with open(tmp_path / "output", "w+b") as output:
        script, mark = start_script(LARGE_RESULT, env=env, output=output)
        try:
            script.wait(timeout=SCRIPT_SECONDS)
        except subprocess.TimeoutExpired:
            os.killpg(script.pid, signal.SIGKILL)
            script.wait()
        left = leftovers(mark)
        output.seek(0)
        printed = output.read().decode(errors="replace")
    assert (script.returncode, printed.splitlines()[-1:], left) == (0, ["['20240102', '20240103']"], []), printed[-3000:]


# Loaded first by every interpreter of the marked script through PYTHONPATH: in a worker of its
# run's pool (started with a setup pipe), the import of STRETCHED_AT stops for a minute, once the
# worker has said so by a file, as a worker's heavy imports stop on a loaded machine.
STRETCHING_SITE = """
import os, sys, time
point = os.environ.get("RQ_TEST_STRETCHED_AT")


class Stretch:
    def find_spec(self, name, path=None, target=None):
        if name == point:
            open(os.path.join(os.environ["RQ_TEST_STRETCH_FLAGS"], str(os.getpid())), "w").close()
            time.sleep(60)
        return None


if point and "--pipe" in sys.orig_argv:
    sys.meta_path.insert(0, Stretch())
"""

# The script's daemon-thread run starts its workers; once one is held in its import, the script
# ends by os._exit, skipping its exit handlers.
ENDS_WHILE_A_WORKER_IMPORTS = """
import os, sys, threading, time
import ravelquist._ext as rq

flags = os.environ["RQ_TEST_STRETCH_FLAGS"]
rq.tools.set_constants({"DATES": ["20240102", "20240103"]})
threading.Thread(target=rq.parallel.prepare_full_features_df, args=(None, lambda *a: time.sleep(600), *[{}] * 4, 2),
                 daemon=True).start()
for _ in range(1200):
    if os.listdir(flags):
        os._exit(0)
    time.sleep(0.05)
"""

# How soon after its script a worker held in its start must have ended, in seconds.
WORKER_END_SECONDS = 5


def alive_after(mark, seconds):
    """The marked processes still alive `seconds` after now, then killed."""
    deadline = time.monotonic() + seconds
    while (alive := marked_processes(mark)) and time.monotonic() < deadline:
        time.sleep(0.05)
    for pid in alive:
        os.kill(pid, signal.SIGKILL)
    return alive


@pytest.mark.parametrize("point", ["joblib", "numpy", "pandas", "lightgbm"])
def test_a_worker_held_in_its_start_ends_as_soon_as_its_script_has(tmp_path, point):
    (tmp_path / "site").mkdir()
    (tmp_path / "site" / "sitecustomize.py").write_text(STRETCHING_SITE)
    (tmp_path / "flags").mkdir()
    path = os.pathsep.join(filter(None, [str(tmp_path / "site"), os.environ.get("PYTHONPATH")]))
    env = dict(os.environ, PYTHONPATH=path, RQ_TEST_STRETCHED_AT=point, RQ_TEST_STRETCH_FLAGS=str(tmp_path / "flags"))
    with open(tmp_path / "output", "w+b") as output:
        script, mark = start_script(ENDS_WHILE_A_WORKER_IMPORTS, env=env, output=output)
        status = ended(script)[0]
        left = alive_after(mark, WORKER_END_SECONDS)
        output.seek(0)
        printed = output.read().decode(errors="replace")
    assert os.listdir(tmp_path / "flags"), f"no worker reached {point}:\n{printed[-3000:]}"
    assert (status, left, run_lines(printed)) == (0, [], []), printed[-3000:]


# A SIGUSR1 handler of the script's own raises at a chosen point of its main-thread run's start:
# while loky's pool probes for a profiler (an import inside a broad `except`), as the pool takes a
# lock to hand over its second task (its workers' manager running), or just after a worker started,
# before its pool has recorded it. Then the script runs again, and lives on a few seconds, in which a
# worker of the abandoned start would print.
HANDLER_IN_THE_POOLS_START = """
import os, signal, sys, threading, time
import pandas as pd
import ravelquist._ext as rq

point = sys.argv[1]
P = rq.parallel
sent = []


def own(*args):
    raise RuntimeError("the script's own signal")


def send():
    if not sent:
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGUSR1)


if point == "probe":
    class Probe:
        def find_spec(self, name, path=None, target=None):
            if name == "viztracer":
                send()
            return None

    sys.meta_path.insert(0, Probe())
elif point == "hand-over":
    submits = []

    def at_its_return(frame, event, arg):  # the lock taken, the with block not yet entered
        if event == "return":
            send()
        return at_its_return

    def tracer(frame, event, arg):
        code = frame.f_code
        if code.co_name == "submit" and code.co_filename.endswith("process_executor.py"):
            submits.append(frame)
        if len(submits) > 1 and code.co_name == "__enter__" and code.co_filename.endswith("threading.py"):
            outer = frame.f_back
            while outer is not None and outer is not submits[-1]:
                outer = outer.f_back
            return at_its_return if outer is not None else None
        return None

    sys.settrace(tracer)
    threading.settrace(tracer)
else:
    import multiprocessing.process
    start = multiprocessing.process.BaseProcess.start

    def started(self):  # the second worker, the first one recorded by its pool
        start(self)
        if multiprocessing.process.BaseProcess.start.starts:
            send()
        multiprocessing.process.BaseProcess.start.starts += 1

    started.starts = 0

    multiprocessing.process.BaseProcess.start = started


def fine(date, data, feature, ret, sampler, task_runs, lock, event):
    P.update_task_runs_before_running(date, task_runs, lock)
    P.update_task_runs_after_running(date, task_runs, 0.0, {}, lock, event)
    frame = pd.DataFrame({"x": [1.0]}, index=pd.Index([date], name="date"))
    return frame, frame, "plan", {}


signal.signal(signal.SIGUSR1, own)
rq.tools.set_constants({"DATES": ["20240102", "20240103", "20240104", "20240105"]})
try:
    P.prepare_full_features_df(None, lambda *args: time.sleep(600), *[{}] * 4, 2)
except RuntimeError as e:
    print(f"{e} {'at once' if time.monotonic() - sent[0] < 10 else 'late'}", flush=True)
sys.settrace(None)
threading.settrace(None)
sent.append("no more")
rq.tools.set_constants({"DATES": ["20240102", "20240103"]})
print(len(P.prepare_full_features_df(None, fine, *[{}] * 4, 2)[0]), "rows", flush=True)
time.sleep(3)
"""


@pytest.mark.parametrize("point", ["probe", "hand-over", "started"])
def test_a_scripts_own_handler_raising_as_the_pool_starts_comes_back_at_once_and_nothing_prints(point):
    script, mark = start_script(HANDLER_IN_THE_POOLS_START, point)
    try:  # the script says itself whether the exception came at once; this bound is for a hang
        out, err = script.communicate(timeout=SCRIPT_SECONDS)
    except subprocess.TimeoutExpired:
        os.killpg(script.pid, signal.SIGKILL)
        out, err = script.communicate()
    said = (script.returncode, run_lines(out.decode(errors="replace")), run_lines(err.decode(errors="replace")))
    assert (*said, leftovers(mark)) == (0, ["the script's own signal at once", "2 rows"], [], []), \
        err.decode(errors="replace")[-3000:]
