"""Another user's exchange of an entry of the demo's folder while the demo empties it, as a
colleague who may write that folder can make with `renameat2` and RENAME_EXCHANGE: right after
the demo lists the entry's folder, or as the demo removes the entry."""
import ctypes
import os
import time

AT_FDCWD, RENAME_EXCHANGE = -100, 2
COARSE_TICK = 0.02  # s: longer than a clock tick at HZ 100
WHEN = ("listed", "removed")


def exchange(a, b):
    """Swaps the entries `a` and `b` in one step, as `renameat2` with RENAME_EXCHANGE does."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.renameat2(AT_FDCWD, os.fsencode(a), AT_FDCWD, os.fsencode(b), RENAME_EXCHANGE) != 0:
        raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()), a)


def settled():
    """Waits past the file system's clock tick, where it stamps changes coarsely: nothing set up
    before is then as new as an emptying that begins after, which refuses what changed since."""
    time.sleep(COARSE_TICK)


def exchanged_while_emptied(monkeypatch, output, entry, other, when):
    """Sets `monkeypatch` so that the next emptying of the demo's folder `output` meets its entry
    `entry` (a path below `output`) exchanged once with `other` (on the same file system), when
    the demo has "listed" the entry's folder or as it "removed" the entry. Returns a list that
    holds an item once the exchange is made."""
    assert when in WHEN, when
    entry = os.path.join(output, entry)
    name, parent, swapped = os.path.basename(entry), os.path.dirname(entry), []
    listdir = os.listdir

    def listed_then_exchanged(path="."):
        names = listdir(path)
        if not swapped and isinstance(path, int) and os.path.samestat(os.fstat(path), os.stat(parent)):
            swapped.append(exchange(entry, other))
        return names

    def exchanged_first(call):
        def call_after_exchange(*args, **kwargs):
            if not swapped and args[0] == name:
                swapped.append(exchange(entry, other))
            return call(*args, **kwargs)
        return call_after_exchange

    settled()
    if when == "listed":
        monkeypatch.setattr(os, "listdir", listed_then_exchanged)
    else:
        for call in ("rename", "rmdir", "unlink"):
            monkeypatch.setattr(os, call, exchanged_first(getattr(os, call)))
    return swapped
