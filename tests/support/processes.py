"""The processes this one started that are still there."""
import os


def child_processes():
    """The pids of this process's children (of every thread of it)."""
    found = set()
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/children") as f:
                found.update(map(int, f.read().split()))
        except OSError:  # a thread that ended meanwhile
            continue
    return found
