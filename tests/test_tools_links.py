"""The generator's and the demo's own writes keep the library's link rule: a link lends its
owner's rights only. Root writes; the colleague (a uid with no user entry, so known by its uid
alone) owns the links and folders root gives it with chown. Also: a link's owner and text are one
look, the demo empties its folders without following a link or waiting on a fifo, no refusal
costs a descriptor, the tools write whole beside a colleague's fifo or file, and an exchange while
the demo empties its folder removes nobody else's files."""
import errno
import json
import os
import pathlib
import shutil
import stat
import subprocess
import sys
import tempfile

import pytest

from support.acl import set_acl
from support.archive_child import PACKAGE_PATH
from support.demo_exchange import exchanged_while_emptied
from support.users import AS_ORDINARY_USER, TEAM, THIRD_USER, label
from test_planted_links import PLANTER, folder, snapshot

ROOT = pathlib.Path(__file__).resolve().parents[1]
TOOLS, EXAMPLES = str(ROOT / "tools"), str(ROOT / "examples")
sys.path[:0] = [TOOLS, EXAMPLES]
import demo  # noqa: E402
import make_market_data  # noqa: E402

SECRET = b"root's own file\n"

pytestmark = pytest.mark.root


def colleagues(path, link_to=None):
    """`path` made the colleague's: a link to `link_to`, or an existing folder or file."""
    if link_to is not None:
        os.symlink(link_to, path)
    os.lchown(path, PLANTER, PLANTER)
    return path


@pytest.fixture
def base():
    """Under a fresh folder every user may reach: root's `vault` (0700) with `secret` and `dir`,
    the team folder `team` (2775), the sticky folder `sticky` (1777), and `home`, the colleague's
    own folder (0755)."""
    top = pathlib.Path(os.path.realpath(tempfile.mkdtemp(prefix="tool-links-", dir="/tmp")))
    try:
        top.chmod(0o755)
        vault = folder(top / "vault", 0o700)
        (vault / "secret").write_bytes(SECRET)
        (vault / "dir").mkdir()
        folder(top / "team", 0o2775, 0, TEAM)
        folder(top / "sticky", 0o1777)
        folder(top / "home", 0o755, PLANTER)
        yield top
    finally:
        shutil.rmtree(top)


def writes(at):
    """A file written by the generator's write step at the path `at`."""
    make_market_data.write_file(str(at), b"written\n")


def writes_in_out(at):
    """The tools' --out: a folder held as the working folder, and a file written in it."""
    with make_market_data.working_in(str(at)):
        make_market_data.write_file("written.json", b"written\n")


# Per case: the links and folders around the write, what is written (by `writes`, or by
# `writes_in_out` for an --out), and where the bytes land, or None where the write is refused
# naming the link and `vault`, where it leads, which the colleague may not search.
def colleagues_folder_in_roots_place(top):
    folder(top / "team" / "rootm", 0o755, PLANTER)
    colleagues(top / "team" / "rootm" / "out.json", top / "vault" / "secret")
    return writes, "team/rootm/out.json", "team/rootm/out.json", None


def chain_from_colleagues_folder(top):
    colleagues(top / "home" / "out", top / "home" / "next")
    colleagues(top / "home" / "next", top / "vault" / "dir")
    return writes_in_out, "home/out", "home/out", None


def roots_own_link_borrowed(top):
    os.symlink(top / "vault" / "secret", top / "sticky" / "mine")
    colleagues(top / "home" / "c.json", top / "sticky" / "mine")
    return writes, "home/c.json", "home/c.json", None


def colleagues_latest(top):
    colleagues(folder(top / "team" / "run42", 0o2775, 0, TEAM))
    colleagues(top / "team" / "latest", "run42")
    return writes, "team/latest/out.json", None, "team/run42/out.json"


def colleagues_link_to_a_folder_their_acl_lets_them_write(top):
    shared = folder(top / "acl", 0o755)
    set_acl(shared, users={PLANTER: 0o7})
    colleagues(top / "team" / "to-acl", shared)
    return writes_in_out, "team/to-acl", None, "acl/written.json"


def own_link(top):
    os.symlink(top / "vault" / "dir", top / "team" / "mine")
    return writes, "team/mine/out.json", None, "vault/dir/out.json"


def roots_link_in_a_sticky_folder(top):
    os.symlink(top / "vault" / "dir", top / "sticky" / "mine")
    return writes_in_out, "sticky/mine", None, "vault/dir/written.json"


@pytest.mark.parametrize("case", [
    colleagues_folder_in_roots_place, chain_from_colleagues_folder, roots_own_link_borrowed, colleagues_latest,
    colleagues_link_to_a_folder_their_acl_lets_them_write, own_link, roots_link_in_a_sticky_folder,
])
def test_a_link_lends_its_owners_rights_only(base, case):
    write, at, refused_link, lands = case(base)
    if lands:
        write(base / at)
        assert (base / lands).read_bytes() == b"written\n"
        return
    before = snapshot(base / "vault")
    with pytest.raises(PermissionError) as refused:
        write(base / at)
    assert (refused.value.errno, refused.value.filename) == (errno.EACCES, str(base / refused_link))
    assert refused.value.strerror == (
        f"'{base / refused_link}' is a link owned by {label(PLANTER)} in '{(base / refused_link).parent}', and leads "
        f"through '{base / 'vault'}', which {label(PLANTER)} may not search: a link lends its owner's rights only; "
        f"remove it, or ask {label(PLANTER)} to")
    assert snapshot(base / "vault") == before


# The colleague exchanges root's own link for theirs to root's private folder (or file) between
# the tool's look at the link's owner and its read of the link's text: here as the read starts.
@pytest.mark.parametrize("write, at, link, lands", [
    (writes, "team/latest/out.json", "latest", "team/run42/out.json"),
    (writes, "team/out.json", "out.json", "team/run42/out.json"),
    (writes_in_out, "team/latest", "latest", "team/run42/written.json"),
], ids=["a folder on the path", "the written name", "--out"])
def test_a_links_owner_and_text_are_one_look(base, monkeypatch, write, at, link, lands):
    team = base / "team"
    (team / "run42").mkdir()
    os.symlink("run42" if link == "latest" else "run42/out.json", team / link)
    colleagues(team / "evil", base / "vault" / ("dir" if link == "latest" else "secret"))
    before = snapshot(base / "vault")
    readlink = os.readlink

    def exchanged_first(*args, **kwargs):
        if (team / "evil").is_symlink():
            os.rename(team / "evil", team / link)
        return readlink(*args, **kwargs)

    monkeypatch.setattr(os, "readlink", exchanged_first)
    write(base / at)
    assert snapshot(base / "vault") == before
    assert (base / lands).read_bytes() == b"written\n"


# The folder a write makes is made first by another process, right after the write found it
# missing: by a worker of the same run (entered as if it had been there), or by the colleague as
# their link to `vault`, which they may not search (judged as any link found there, and refused).
@pytest.mark.parametrize("planted", ["folder", "colleague's link"])
def test_a_folder_made_meanwhile_is_judged_as_one_found(base, monkeypatch, planted):
    day, mkdir = base / "team" / "day", os.mkdir

    def made_meanwhile(path, *args, **kwargs):
        if path == day.name:
            os.mkdir = mkdir
            if planted == "folder":
                mkdir(day)
            else:
                colleagues(day, base / "vault" / "dir")
        return mkdir(path, *args, **kwargs)

    monkeypatch.setattr(os, "mkdir", made_meanwhile)
    if planted == "folder":
        writes(day / "out.json")
        assert (day / "out.json").read_bytes() == b"written\n"
        return
    with pytest.raises(PermissionError) as refused:
        writes(day / "out.json")
    assert str(refused.value).startswith(f"[Errno 13] {str(day)!r} is a link owned by {label(PLANTER)}")
    assert os.listdir(base / "vault" / "dir") == []


# The demo empties its `output`: as it enters `entry`, the colleague's link to their fifo is put in
# its place (injected: the demo's folders are private). Opening it through the link would wait for
# a writer for good.
EMPTIED = """
import os, sys
sys.path.insert(0, {examples!r})
import demo

open_ = os.open

def exchanged_first(path, *args, **kwargs):
    if path == {name!r} and not os.path.lexists({gone!r}):
        os.rename({entry!r}, {gone!r})
        os.rename({link!r}, {entry!r})
    return open_(path, *args, **kwargs)

os.open = exchanged_first
demo.prepare_folders({out!r})
"""


@pytest.mark.parametrize("entry", ["earlier", "earlier/deeper"])
def test_the_demo_empties_its_folder_without_waiting_on_a_colleagues_fifo(base, entry):
    out = base / "out"
    (out / "output" / "earlier" / "deeper").mkdir(parents=True)
    (out / "output" / "earlier" / "deeper" / "run.txt").write_text("an earlier run's file")
    (out / "output" / demo.MARKER).write_text(demo.MARKER_TEXT)
    (out / "output").chmod(demo.PRIVATE)
    fifo = base / "home" / "fifo"
    os.mkfifo(fifo)
    colleagues(fifo)
    colleagues(out / "alt", fifo)
    script = EMPTIED.format(examples=EXAMPLES, name=os.path.basename(entry), entry=str(out / "output" / entry),
                            gone=str(out / "gone"), link=str(out / "alt"), out=str(out))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=30,
                          env={**os.environ, "PYTHONPATH": PACKAGE_PATH})
    assert done.returncode == 0, done.stderr
    assert os.listdir(out / "output") == [demo.MARKER]
    assert (out / "gone").is_dir() and fifo.is_fifo()


# The colleague's folder in the demo's `output` (which others may write under umask 002), holding
# a folder of root's that the colleague moved in and may not empty: none of it is removed.
def test_the_demo_empties_nothing_of_a_colleagues_folder(base):
    out = base / "out"
    (out / "output").mkdir(parents=True)
    (out / "output" / demo.MARKER).write_text(demo.MARKER_TEXT)
    theirs = folder(out / "output" / "theirs", 0o755, PLANTER)
    (theirs / "roots").mkdir()
    (theirs / "roots" / "secret").write_bytes(SECRET)
    with pytest.raises(PermissionError) as refused:
        demo.prepare_folders(str(out))
    assert (refused.value.errno, refused.value.filename) == (errno.EACCES, str(theirs))
    assert refused.value.strerror == (f"'{theirs}' belongs to {label(PLANTER)}, another user, so nothing in it is "
                                      f"removed; ask {label(PLANTER)} to move it away")
    assert (theirs / "roots" / "secret").read_bytes() == SECRET


# Refusals over and over in one process, under a limit of 64 open files.
REFUSALS = """
import json, os, resource, sys
resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
sys.path[:0] = [{tools!r}, {examples!r}]
import demo, make_market_data

def working_in(path):
    with make_market_data.working_in(path):
        pass

refusals = {{
    "the generator's --out": lambda: make_market_data.main(["--out", {sticky_link!r}, "--symbols", "2"]),
    "a working folder": lambda: working_in({chain!r}),
    "a write": lambda: make_market_data.write_file({chain!r} + "/out.json", b"x"),
    "the demo's folders": lambda: demo.prepare_folders({notes!r}),
}}
refused = {{}}
for name, call in refusals.items():
    for _ in range({repeats}):
        try:
            call()
        except (PermissionError, demo.FolderRefused):
            refused[name] = refused.get(name, 0) + 1
print(json.dumps(refused))
"""
REPEATS = 100


def test_no_refusal_costs_a_descriptor(base):
    colleagues(base / "sticky" / "out", base / "vault" / "dir")
    colleagues(base / "home" / "out", base / "vault" / "dir")
    (base / "notes" / "output").mkdir(parents=True)
    script = REFUSALS.format(tools=TOOLS, examples=EXAMPLES, sticky_link=str(base / "sticky" / "out"),
                             chain=str(base / "home" / "out"), notes=str(base / "notes"), repeats=REPEATS)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                          env={**os.environ, "PYTHONPATH": PACKAGE_PATH})
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {name: REPEATS for name in ("the generator's --out", "a working folder",
                                                                  "a write", "the demo's folders")}


# ---- the tools write whole, and empty only what they judged -----------------------------------------

THEIRS = b"the colleague's own file\n"
OVERALL = "meta_info/overall/Binance_overall.json"
# The demo's folders, made afresh; right after `output` is emptied, the colleague puts `planted`
# (a path that `plant` names) at its marker's name, as a colleague watching the folder would.
DEMO_BESIDE = """
import os, sys
sys.path[:0] = [{tools!r}, {examples!r}]
import demo, out_folders

emptied = out_folders.emptied

def planted_once_emptied(folder_fd, shown, *args, **kwargs):
    emptied(folder_fd, shown, *args, **kwargs)
    keep = kwargs.get("keep")
    if keep and shown.endswith("output"):
        {plant}
        os.lchown(os.path.join(shown, keep), {uid}, {uid})

out_folders.emptied = planted_once_emptied
demo.prepare_folders({out!r})
"""
PLANTS = {"fifo": "os.mkfifo(os.path.join(shown, keep))",
          "colleague's file": "os.link({theirs!r}, os.path.join(shown, keep))"}


def beside(top, planted, sticky=False):
    """The colleague's fifo, or a link to their own file `home/theirs`, at the generator's names map
    under `team/mkt`, in a folder the colleague may write (a sticky one of a third user's)."""
    folder(top / "team" / "mkt", 0o2775, 0, TEAM)
    folder(top / "team" / "mkt" / "meta_info", 0o2775, 0, TEAM)
    overall = folder(top / "team" / "mkt" / "meta_info" / "overall",
                     *((0o1777, THIRD_USER) if sticky else (0o2775, 0)))
    if planted == "fifo":
        os.mkfifo(overall / "Binance_overall.json")
    else:
        os.link(top / "home" / "theirs", overall / "Binance_overall.json")
    colleagues(overall / "Binance_overall.json")


def generator(top, planted, sticky=False):
    beside(top, planted, sticky)
    return [sys.executable, str(ROOT / "tools" / "make_market_data.py"), "--out", str(top / "team" / "mkt"),
            "--symbols", "2", "--days", "1"], top / "team" / "mkt" / OVERALL


def demo_beside(top, planted):
    out = top / "team" / "out"
    script = DEMO_BESIDE.format(tools=TOOLS, examples=EXAMPLES, out=str(out), uid=PLANTER,
                                plant=PLANTS[planted].format(theirs=str(top / "home" / "theirs")))
    return [sys.executable, "-c", script], out / "output" / demo.MARKER


# Per case: the tool's command beside the colleague's entry, run as root or as an ordinary user
# (root without the rights that pass the sticky bit), and the file written, or None where the
# write is refused naming the entry.
@pytest.mark.parametrize("tool, planted, ordinary, written", [
    (generator, "fifo", False, b'"spot_symbol_map"'),
    (generator, "colleague's file", False, b'"spot_symbol_map"'),
    (lambda top, planted: generator(top, planted, sticky=True), "colleague's file", True, None),
    (demo_beside, "fifo", False, demo.MARKER_TEXT.encode()),
    (demo_beside, "colleague's file", False, demo.MARKER_TEXT.encode()),
], ids=["generator beside a fifo", "generator beside a colleague's file",
        "generator beside a colleague's file in a sticky folder", "demo beside a fifo",
        "demo beside a colleague's file"])
def test_the_tools_write_whole_beside_a_colleagues_entry(base, tool, planted, ordinary, written):
    (base / "home" / "theirs").write_bytes(THEIRS)
    colleagues(base / "home" / "theirs")
    command, at = tool(base, planted)
    done = subprocess.run([*(AS_ORDINARY_USER if ordinary else []), *command], capture_output=True, text=True,
                          timeout=120, env={**os.environ, "PYTHONPATH": PACKAGE_PATH}, cwd=base)
    assert (base / "home" / "theirs").read_bytes() == THEIRS
    if written is None:
        assert done.returncode != 0
        assert (f"PermissionError: [Errno 1] '{at}' belongs to {label(PLANTER)}, "
                "and in a sticky folder only its owner may replace it, "
                f"so it is not written; ask {label(PLANTER)} to move it away") in done.stderr
        assert os.lstat(at).st_uid == PLANTER and not [n for n in os.listdir(at.parent) if n.endswith(".partial")]
        return
    assert done.returncode == 0, done.stderr
    st = os.lstat(at)
    assert stat.S_ISREG(st.st_mode) and st.st_uid == 0 and st.st_nlink == 1
    assert at.read_bytes().startswith(written) if at.name == demo.MARKER else written in at.read_bytes()


def found(top, ino, data):
    """Whether the file of inode `ino` still lies under `top`, holding `data`."""
    return any(os.lstat(os.path.join(where, f)).st_ino == ino and pathlib.Path(where, f).read_bytes() == data
               for where, _, files in os.walk(top) for f in files)


# The demo empties its `output` in a 2775 team folder: an entry of it is exchanged with a folder or
# file of another's in the team folder, right after the demo lists the entry's folder, or as the
# demo removes the entry. The demo's folders are private, so no colleague can make this exchange:
# it is injected, and the emptying holds on its own. The other's files stay, and the demo stops,
# naming the entry.
SAID = {"changed": "was changed, moved or exchanged while its folder was emptied, so nothing in it is removed",
        "exchanged": "was exchanged for another entry as it was removed, so that entry is not removed: it is left "
                     "as it is",
        "theirs": f"belongs to {label(THIRD_USER)}, another user, so nothing in it is removed"}


@pytest.mark.parametrize("entry, when, owner, said", [
    ("earlier", "listed", 0, "changed"), ("earlier", "listed", THIRD_USER, "theirs"),
    ("earlier", "removed", 0, "exchanged"), ("earlier", "removed", THIRD_USER, "exchanged"),
    ("earlier/run.txt", "listed", 0, "changed"), ("earlier/run.txt", "removed", 0, "exchanged"),
    ("earlier/run.txt", "removed", THIRD_USER, "exchanged"),
])
def test_an_exchange_at_the_demos_emptying_removes_nobody_elses_files(base, monkeypatch, entry, when, owner, said):
    output = folder(base / "team" / "out", 0o2775, 0, TEAM) / "output"
    folder(output, demo.PRIVATE | stat.S_ISGID, 0, TEAM)
    (output / demo.MARKER).write_text(demo.MARKER_TEXT)
    (folder(output / "earlier", 0o2775, 0, TEAM) / "run.txt").write_text("an earlier run's file")
    other = base / "team" / "other"
    if entry == "earlier":
        folder(other, 0o755, owner)
        (other / "kept").write_bytes(SECRET)
        held = other / "kept"
    else:
        other.write_bytes(SECRET)
        held = other
    os.chown(held, owner, owner)
    ino = held.stat().st_ino
    swapped = exchanged_while_emptied(monkeypatch, output, entry, other, when)
    with pytest.raises(OSError) as stopped:
        demo.prepare_folders(str(base / "team" / "out"))
    monkeypatch.undo()
    assert swapped and found(base / "team", ino, SECRET)
    assert stopped.value.filename == str(output / entry) and SAID[said] in stopped.value.strerror


# --out a 2775 team folder, umask 002: the colleague (in the team, with a group of their own) moves
# `team/shared`, which holds root's `keep` (0755) with root's file and a third user's that the
# colleague may not remove, into the demo's `output` or in its place. Nothing of theirs goes: the
# demo replaces its own earlier output only, and refuses what it cannot tell it made, naming it.
AS_COLLEAGUE = ["setpriv", f"--reuid={PLANTER}", f"--regid={PLANTER}", f"--groups={TEAM}", "--"]
MOVES = {
    "into an earlier build's output": [("shared", "demo/output/shared")],
    "into the demo's output": [("shared", "demo/output/shared")],
    "in place of the demo's output": [("demo/output", "demo/old"), ("shared", "demo/output")],
}
NO_MARKER = f"it holds no {demo.MARKER} file, so the demo did not make it"
OPEN = "other users may write '{output}' (mode 2775), so the demo cannot tell that it made what is in it"


@pytest.mark.parametrize("case, moved, refused", [
    ("into an earlier build's output", True, OPEN),
    ("into the demo's output", False, None),
    ("in place of the demo's output", True, NO_MARKER),
])
def test_the_demo_removes_nothing_a_colleague_moved_in(base, case, moved, refused):
    team, umask = base / "team", os.umask(0o002)
    try:
        demo_out = folder(team / "demo", 0o2775, 0, TEAM)
        output = demo_out / "output"
        keep = folder(folder(team / "shared", 0o2775, 0, TEAM) / "keep", 0o755)
        kept = {SECRET: keep / "roots", THEIRS: keep / "thirds"}
        for data, path in kept.items():
            path.write_bytes(data)
        os.chown(kept[THEIRS], THIRD_USER, THIRD_USER)
        inodes = {data: path.stat().st_ino for data, path in kept.items()}
        if case == "into an earlier build's output":
            folder(output, 0o2775, 0, TEAM)  # as an earlier build left it: made by the umask
            (output / demo.MARKER).write_text(demo.MARKER_TEXT)
        else:
            demo.prepare_folders(str(demo_out))
        (folder(output / "results", 0o2775, 0, TEAM) / "earlier.txt").write_text("an earlier run's file")
        done = [subprocess.run([*AS_COLLEAGUE, "mv", "-T", team / a, team / b], capture_output=True)
                for a, b in MOVES[case]]
        if refused is None:
            demo.prepare_folders(str(demo_out))
            assert os.listdir(output) == [demo.MARKER]  # the demo's own earlier output is replaced
        else:
            with pytest.raises(demo.FolderRefused) as stopped:
                demo.prepare_folders(str(demo_out))
            assert str(stopped.value) == (f"refusing to replace {str(output)!r}: {refused.format(output=output)}; "
                                          "move it away or choose another --out")
        assert all(found(team, inodes[data], data) for data in kept)
        assert all(d.returncode == 0 for d in done) == moved, done
    finally:
        os.umask(umask)
