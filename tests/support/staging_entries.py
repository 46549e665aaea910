"""What the staging-folder tests put in a copy's way: a small tree to copy, a team folder, and a
folder of a given user holding one file, standing where a copy stages or marks its work, or
exchanged into that place by the preloaded shim."""
import contextlib
import os
import pathlib
import shutil
import tempfile

from support.users import IS_ROOT, TEAM, give

KEPT = b"a file of the folder exchanged in\n"


@contextlib.contextmanager
def reachable_top(prefix):
    """A new folder below /tmp, which every user may reach, unlike a test's own folder; removed
    at the end."""
    path = pathlib.Path(os.path.realpath(tempfile.mkdtemp(prefix=prefix, dir="/tmp")))
    try:
        path.chmod(0o755)
        yield path
    finally:
        shutil.rmtree(path)


def source_tree(top):
    """A folder three levels deep, to copy."""
    top = pathlib.Path(top)
    for rel in ("a.txt", "sub/b.txt", "sub/deeper/c.txt"):
        (top / rel).parent.mkdir(parents=True, exist_ok=True)
        (top / rel).write_text(rel)
    return top


def team_folder(path):
    """A new folder that its group may write (2775), as a team's shared folder is: root's, of the
    group TEAM; an ordinary user's own, of their own group, which is all they may give it."""
    path = pathlib.Path(path)
    path.mkdir()
    if IS_ROOT:
        os.chown(path, 0, TEAM)
    path.chmod(0o2775)
    return path


def kept_folder(path, uid, mode=0o700):
    """A new folder of the user `uid` (its own group too) holding the file kept.txt (KEPT): what
    must come through whatever the copy does."""
    path = pathlib.Path(path)
    path.mkdir(mode=mode)
    path.chmod(mode)
    (path / "kept.txt").write_bytes(KEPT)
    for entry in (path, path / "kept.txt"):
        give(entry, uid)
    return path
