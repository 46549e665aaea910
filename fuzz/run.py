"""Fuzz runner: random day files and random calls against the library, each case in a
long-lived child process that is replaced after a crash, a hang or too much memory.

    python fuzz/run.py [--seconds 120] [--seed 1] [--jobs 3]   # run for a time budget
    python fuzz/run.py --seed 1 --case call:17                 # replay one case

A case is named by its kind and number; with the seed that fixes it completely, so every
failure is printed with the command that replays it. Exits 1 when any case failed.
Meant to run under the sanitizer build (`make fuzz`), whose environment the children inherit.
"""
import argparse
import importlib
import json
import os
import re
import select
import subprocess
import sys
import tempfile
import time
import traceback
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

CASE_SECONDS = 10          # a case running longer hangs
START_SECONDS = 120        # a child's start: imports and the generated market data
RSS_LIMIT_MB = 3072        # a child above this resident size has allocated far too much
POLL_SECONDS = 0.05
REPORT_LINES = 60          # lines of a dead child's error output kept in the report
SUMMARY_LINES = 2          # a failure whose first lines (numbers aside) were reported is not shown again
# Where a sanitizer or the interpreter starts its account of a fatal error.
REPORT_MARKS = ("ERROR: AddressSanitizer", "runtime error:", "Fatal Python error", "AddressSanitizer:")
KINDS = {"call": "calls", "day": "day_files"}  # case kind -> its generator module


# ---- child -------------------------------------------------------------------------------

def serve(seed):
    """Reads case names from stdin, answers one JSON line each on the original stdout."""
    out = os.fdopen(os.dup(1), "w", buffering=1)
    os.dup2(2, 1)  # what the library or a case prints goes with the error output
    warnings.simplefilter("ignore")  # odd inputs warn a lot; only the outcome counts
    modules = {kind: importlib.import_module(name) for kind, name in KINDS.items()}
    with tempfile.TemporaryDirectory(prefix="rq-fuzz-") as work:
        contexts = {k: m.setup(work) for k, m in modules.items()}
        out.write(json.dumps({"ready": True}) + "\n")
        for line in sys.stdin:
            name = line.strip()
            kind, number = name.split(":")
            try:
                problem = modules[kind].run(contexts[kind], seed, int(number))
            except BaseException:  # the case generator itself failed: report, do not die
                problem = "harness error:\n" + traceback.format_exc()
            out.write(json.dumps({"case": name, "problem": problem}) + "\n")


# ---- parent ------------------------------------------------------------------------------

def rss_mb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) // 1024
    except OSError:
        pass
    return 0


class Child:
    """One child process and its error output, kept in a file for the crash report."""

    def __init__(self, seed):
        self.errors = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve", "--seed", str(seed)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.errors, text=True,
                                     bufsize=1)
        self.case_start = 0  # where the current case's error output begins
        answer = self.answer(START_SECONDS)
        if not (isinstance(answer, dict) and answer.get("ready")):
            raise RuntimeError("the fuzz child did not start: " + str(answer))

    def send(self, name):
        self.case_start = os.fstat(self.errors.fileno()).st_size
        self.deadline = time.monotonic() + CASE_SECONDS
        self.proc.stdin.write(name + "\n")

    def answer(self, seconds=None):
        """Waits for the next answer line; gives it, or a text saying why there is none."""
        if seconds is not None:
            self.deadline = time.monotonic() + seconds
        while True:
            ready, _, _ = select.select([self.proc.stdout], [], [], POLL_SECONDS)
            if ready:
                return self.read()
            problem = self.over_limits()
            if problem:
                return problem

    def read(self):
        line = self.proc.stdout.readline()
        if line:
            return json.loads(line)
        self.proc.wait()
        return f"child died (exit {self.proc.returncode}):\n" + self.error_report()

    def over_limits(self):
        """Kills a child past its deadline or memory bound and says why, else None."""
        if rss_mb(self.proc.pid) > RSS_LIMIT_MB:
            self.kill()
            return f"child passed {RSS_LIMIT_MB} MB of resident memory"
        if time.monotonic() > self.deadline:
            self.kill()
            return "no answer in time (hang)"
        return None

    def error_report(self):
        """The current case's error output, from where a sanitizer report starts."""
        self.errors.seek(self.case_start)
        lines = self.errors.read().decode(errors="replace").splitlines()
        start = next((i for i, line in enumerate(lines) if any(m in line for m in REPORT_MARKS)), 0)
        return "\n".join(lines[start:start + REPORT_LINES])

    def kill(self):
        self.proc.kill()
        self.proc.wait()

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait()


def problem_of(answer):
    """None for a passed case, else what went wrong."""
    return answer["problem"] if isinstance(answer, dict) else answer


def case_names():
    kinds = sorted(KINDS)
    number = 0
    while True:
        yield f"{kinds[number % len(kinds)]}:{number}"
        number += 1


def fuzz(seed, seconds, jobs):
    """Runs cases on `jobs` children until the time is up; returns ({case: problem}, cases run)."""
    stop = time.monotonic() + seconds
    names = case_names()
    busy = {}  # child -> its case
    failures, ran = {}, 0

    def start(child):
        busy[child] = next(names)
        child.send(busy[child])

    for _ in range(jobs):
        start(Child(seed))
    while busy:
        ready, _, _ = select.select([child.proc.stdout for child in busy], [], [], POLL_SECONDS)
        for child in list(busy):
            answer = child.read() if child.proc.stdout in ready else child.over_limits()
            if answer is None:
                continue
            name = busy.pop(child)
            ran += 1
            problem = problem_of(answer)
            if problem:
                failures[name] = problem
                print(f"FAIL {name}: {problem.splitlines()[0]}", flush=True)
            if time.monotonic() >= stop:
                child.close()
                continue
            start(child if child.proc.poll() is None else Child(seed))
    return failures, ran


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--seconds", type=float, default=120)
    p.add_argument("--jobs", type=int, default=max(1, min(3, (os.cpu_count() or 2) // 2)))
    p.add_argument("--case", help="replay one case, e.g. call:17")
    p.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    a = p.parse_args(argv)
    if a.serve:
        return serve(a.seed)
    if a.case:
        child = Child(a.seed)
        child.send(a.case)
        problem = problem_of(child.answer())
        child.close()
        print(f"{a.case}: {problem or 'ok'}")
        return 1 if problem else 0
    failures, ran = fuzz(a.seed, a.seconds, a.jobs)
    reported = set()
    for name, problem in failures.items():
        print(f"\n=== {name} (replay: make fuzz FUZZ_SEED={a.seed} FUZZ_CASE={name})")
        summary = re.sub(r"[0-9a-f]*[0-9][0-9a-f]*", "#", "\n".join(problem.splitlines()[:SUMMARY_LINES]))
        print(f"(as above) {summary}" if summary in reported else problem)
        reported.add(summary)
    print(f"\nfuzz: {ran} cases in {a.seconds:.0f} s, seed {a.seed}")
    print(f"fuzz: {ran - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
