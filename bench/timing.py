"""Timing helper shared by the benchmark scripts (imported, not run by `make bench`)."""
import functools
import time
from collections import defaultdict


def best_of(fn, repeats=5):
    """Best wall time of `repeats` calls, in seconds."""
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


class Clock:
    """Wall time spent inside wrapped callables, per name; a call made from inside another
    wrapped call is counted once, in the outermost."""

    def __init__(self):
        self.seconds = defaultdict(float)
        self.depth = 0

    def wrap(self, name, fn):
        @functools.wraps(fn)
        def timed(*args, **kwargs):
            if self.depth:
                return fn(*args, **kwargs)
            self.depth += 1
            t0 = time.perf_counter()
            try:
                return fn(*args, **kwargs)
            finally:
                self.seconds[name] += time.perf_counter() - t0
                self.depth -= 1
        return timed
