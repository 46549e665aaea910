"""Counts what scripts leave when they end, or are interrupted by their own signal handler, while
their dataset run's workers start, on a loaded machine.

- `exit`: each script starts a run (n_jobs -1) in a daemon thread and ends by os._exit 200-400 ms
  later; a fault is any process of the script's still alive 10 s after the script ended.
- `usr1`: each script's own SIGUSR1 handler raises 0.3-3 s into a run in its main thread
  (n_jobs 2); a fault is an exception that comes back from the call later than LATE_SECONDS, or
  anything printed beside the run's progress line (the script lives on 10 s after, so that a
  worker of the abandoned start has time to print).

Scripts run AT_ONCE at a time on the cores CORES, beside BURNERS busy loops on the same cores.

    PYTHONPATH=build/dev/pkg .venv/bin/python tools/run_end_stress.py exit --total 120
"""
import argparse
import collections
import os
import pathlib
import random
import re
import signal
import subprocess
import sys
import time
import uuid

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
from test_run_process_end import marked_processes as marked  # noqa: E402  the processes a mark names

MARK = "RQ_STRESS_MARK"
LEFT_AFTER_SECONDS = 10
LIVES_ON_SECONDS = 10
LATE_SECONDS = 5.0
# A script still running this long after its start is killed, and counted as a fault.
SCRIPT_LIMIT_SECONDS = 90

EXIT_SCRIPT = """
import os, sys, threading, time
import ravelquist._ext as rq
delay = float(sys.argv[1])
rq.tools.set_constants({"DATES": ["20240102", "20240103", "20240104", "20240105"]})
threading.Thread(target=rq.parallel.prepare_full_features_df,
                 args=(None, lambda *args: time.sleep(600), *[{}] * 4, -1), daemon=True).start()
time.sleep(delay)
os._exit(0)
"""

USR1_SCRIPT = """
import signal, sys, time
import ravelquist._ext as rq
raised = []
def own(*args):
    raised.append(time.monotonic())
    raise RuntimeError("the script's own signal")
signal.signal(signal.SIGUSR1, own)
rq.tools.set_constants({"DATES": ["20240102", "20240103", "20240104", "20240105"]})
print("go", flush=True)
try:
    rq.parallel.prepare_full_features_df(None, lambda *args: time.sleep(600), *[{}] * 4, 2)
except RuntimeError as e:
    print(f"back {time.monotonic() - raised[0]:.3f} {e}", flush=True)
time.sleep(%d)
""" % LIVES_ON_SECONDS


def printed_beside_the_run(err):
    err = re.sub(r"\r?\s*\d+% \|[^|\n]*\| \d+/\d+", "\n", err)
    return [line for line in err.splitlines() if line.strip()]


class Script:
    def __init__(self, mode, cores, rng):
        value = uuid.uuid4().hex
        self.mark = f"{MARK}={value}".encode()
        env = dict(os.environ, **{MARK: value})
        code, args = (EXIT_SCRIPT, [f"{rng.uniform(0.2, 0.4):.3f}"]) if mode == "exit" else (USR1_SCRIPT, [])
        self.signal_after = rng.uniform(0.3, 3.0)
        self.process = subprocess.Popen(["taskset", "-c", cores, sys.executable, "-c", code, *args],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.mode, self.sent, self.ended_at = mode, False, None
        self.started_at, self.killed = time.monotonic(), False
        if mode == "usr1":
            self.process.stdout.readline()  # "go": the handler is set
            self.go_at = time.monotonic()

    def step(self):
        now = time.monotonic()
        if self.mode == "usr1" and not self.sent and now - self.go_at >= self.signal_after:
            self.process.send_signal(signal.SIGUSR1)
            self.sent = True
        if self.ended_at is None and self.process.poll() is None and now - self.started_at > SCRIPT_LIMIT_SECONDS:
            self.process.kill()
            self.killed = True
        if self.ended_at is None and self.process.poll() is not None:
            self.ended_at = now
        return self.ended_at is not None and now - self.ended_at >= LEFT_AFTER_SECONDS

    def faults(self):
        left = marked(self.mark)
        for pid in left:  # before the output is read: they may hold its pipes
            os.kill(pid, signal.SIGKILL)
        out = self.process.stdout.read().decode(errors="replace")
        err = self.process.stderr.read().decode(errors="replace")
        found = [f"still running {SCRIPT_LIMIT_SECONDS} s after its start, killed"] if self.killed else []
        if left:
            found.append(f"{len(left)} processes alive {LEFT_AFTER_SECONDS} s after the end")
        if self.mode == "usr1":
            back = re.search(r"back ([0-9.]+)", out)
            if back is None:
                found.append(f"no exception came back (status {self.process.returncode})")
            elif float(back.group(1)) > LATE_SECONDS:
                found.append(f"the exception came back after {back.group(1)} s")
            self.back = float(back.group(1)) if back else None
        if self.mode == "usr1" and (lines := printed_beside_the_run(err)):
            found.append(f"printed: {lines[-1][:120]}")
        return found


def drive(mode, total, at_once, burners, cores, seed):
    rng = random.Random(seed)
    load = [subprocess.Popen(["taskset", "-c", cores, sys.executable, "-c", "while True: pass"])
            for _ in range(burners)]
    faults, backs = collections.Counter(), []
    running, started = [], 0
    try:
        while started < total or running:
            while started < total and len(running) < at_once:
                running.append(Script(mode, cores, rng))
                started += 1
            still = []
            for script in running:
                if not script.step():
                    still.append(script)
                    continue
                found = script.faults()
                faults.update(found)
                faults["faulty scripts"] += bool(found)
                if getattr(script, "back", None) is not None:
                    backs.append(script.back)
            running = still
            time.sleep(0.02)
    finally:
        for p in load:
            p.kill()
            p.wait()
    print(f"{mode}: {total} scripts, {faults['faulty scripts']} faulty")
    if backs:
        backs.sort()
        print(f"exception back after: median {backs[len(backs) // 2]:.3f} s, max {backs[-1]:.3f} s")
    for what, n in faults.most_common():
        if what != "faulty scripts":
            print(f"  {n} x {what}")
    return 1 if faults["faulty scripts"] else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("mode", choices=["exit", "usr1"])
    parser.add_argument("--total", type=int, default=120)
    parser.add_argument("--at-once", type=int, default=4)
    parser.add_argument("--burners", type=int, default=4)
    parser.add_argument("--cores", default="0,1")
    parser.add_argument("--seed", type=int, default=1)
    a = parser.parse_args()
    sys.exit(drive(a.mode, a.total, a.at_once, a.burners, a.cores, a.seed))


if __name__ == "__main__":
    main()
