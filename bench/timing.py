"""Timing helper shared by the benchmark scripts (imported, not run by `make bench`)."""
import time


def best_of(fn, repeats=5):
    """Best wall time of `repeats` calls, in seconds."""
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best
