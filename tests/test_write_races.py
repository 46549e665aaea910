"""Another user who acts while a write runs. The planter (tests/support/race_planter.c run
through setpriv) races root and an ordinary user for a few seconds a case while
each writes every kind of file in a child (tests/support/race_writer.py): it re-plants links,
fifos and files of its own at the hidden names a write may use, swaps a folder of its own on the
path with a link, or moves the archive's staging folder away and links its name. Whatever it
does, nothing outside the folders written changes (root's vault, the ordinary user's home), no
writer hangs, every written file is the writer's own with the bytes it wrote, and a write that
fails says so with an OSError that names no hidden file. In the 2775 team folder, where a member
of the group may rename what root made, only the first holds.

Then two writers of one path, with a reader beside them: the reader never sees a cut file, and
neither writer fails for the other."""
import collections
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time
from types import SimpleNamespace

import matplotlib
import pytest

import ravelquist._ext as rq
from support.archive_child import child_env, search_path
from support.results_folder import make_results
from support.race_writer import MODEL_KINDS, SAVE_KINDS
from support.users import TEAM, lacks_other_users
from test_planted_links import PLANTER, VICTIM, folder, private_file, snapshot, sources
RACE_SECONDS = 2.0
HUNG_SECONDS = 30.0  # a writer not done this long after its time is hung
SECRET = b"root's own file\n"
VICTIMS_OWN = b"the victim's own file\n"
SUPPORT = pathlib.Path(__file__).parent / "support"
# the names of each kind's written file, model folder or archive target: <stem>-<uid><extension>
NAMES = {"json": "out.json", "dataframe": "table.feather", "figure": "plot.png", "lightgbm": "model.txt",
         "qev": "plan.bin", "copy file": "copied.txt", "copy folder": "scripts", **dict.fromkeys(MODEL_KINDS, "m"),
         "archive": "arch"}
STAGING = re.compile(r"\.archive-staging-\d+\.partial")

pytestmark = pytest.mark.root


def as_member(uid):
    """Runs a command as the ordinary user `uid`, a member of the team's group."""
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", f"--groups={TEAM}", "--"]


@pytest.fixture
def planter_binary(base):
    """The planter, built with the system's C compiler where other users may run it (a fraction
    of a second, so that the cases spread over the workers)."""
    binary = base / "race_planter"
    compiler = shutil.which("cc") or shutil.which("gcc")
    subprocess.run([compiler, "-O2", "-o", str(binary), str(SUPPORT / "race_planter.c")], check=True)
    return binary


def chown_tree(top, uid):
    for where, folders, files in os.walk(top):
        for name in [where, *(os.path.join(where, f) for f in folders + files)]:
            os.lchown(name, uid, uid)


@pytest.fixture
def base():
    """A fresh folder that every user may reach: root's `vault` (0700: `secret` 0600, the folder
    `dir`, a results folder `run`), the victim's home alike (0700: `mine` 0600, `dir`, `run`),
    the sources of the copies and the archives, and each writer's private folder."""
    top = pathlib.Path(os.path.realpath(tempfile.mkdtemp(prefix="races-", dir="/tmp")))
    try:
        top.chmod(0o755)
        for uid, home, own in ((0, "vault", SECRET), (VICTIM, "victim", VICTIMS_OWN)):
            home = folder(top / home, 0o700, uid)
            private_file(home / ("secret" if uid == 0 else "mine"), own, uid)
            (home / "dir").mkdir()
            make_results(home / "run", horizons=(300,), symbols=("A",), counts=(100,), signals=(0,),
                         run=f"{uid}'s own ")
            chown_tree(home, uid)
            folder(top / f"private-{uid}", 0o700, uid)
        sources(top)
        make_results(top / "model", horizons=(300,), symbols=("A",), counts=(100,), signals=(0,))
        mpl = folder(top / "mpl", 0o700, VICTIM)  # the victim's plotting cache, its fonts found already
        for cache in pathlib.Path(matplotlib.get_cachedir()).glob("fontlist*.json"):
            shutil.copy(cache, mpl)
            os.chown(mpl / cache.name, VICTIM, VICTIM)
        yield top
    finally:
        shutil.rmtree(top)


@pytest.fixture
def processes():
    """The children a test starts; any still running at its end (the test failed) is killed."""
    started = []
    yield started
    for process in started:
        if process.poll() is None:
            process.kill()
            process.wait()


def outside(base):
    """What no write may change: root's vault and the victim's home."""
    return {home: snapshot(base / home) for home in ("vault", "victim")}


def start_writer(processes, base, uid, jobs, tag, **call):
    """A race_writer child of `uid`, started."""
    private = base / f"private-{uid}"
    call = {"jobs": jobs, "tag": tag, "private": str(private / tag), "log": str(private / f"{tag}.log"),
            "sources": str(base / "src"), "source": str(base / "model"), "mode": None, "verify": True,
            "seconds": RACE_SECONDS, **call}
    env = child_env({"PYTHONPATH": os.pathsep.join([search_path(), str(SUPPORT.parent)]),
                     **({"MPLCONFIGDIR": str(base / "mpl")} if uid else {})})
    prefix = as_member(uid) if uid else []
    with open(private / f"{tag}.err", "w") as err:
        child = subprocess.Popen([*prefix, sys.executable, str(SUPPORT / "race_writer.py"), json.dumps(call)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err, text=True, cwd="/",
                                 env=env)
    processes.append(child)
    return SimpleNamespace(process=child, jobs=jobs, tag=tag, log=pathlib.Path(call["log"]),
                           err=private / f"{tag}.err")


def ready(writers):
    """Waits until every writer is set up."""
    for writer in writers:
        if writer.process.stdout.readline() != "ready\n":
            writer.process.wait(timeout=60)
            raise AssertionError(f"the {writer.tag} writer did not start: {writer.err.read_text()}")


def go(writers):
    for writer in writers:
        writer.process.stdin.write("go\n")
        writer.process.stdin.close()


def finish(writer, deadline):
    """The writer's events, and whether it hung: not done by `deadline`, it is killed."""
    try:
        writer.process.wait(timeout=max(0.0, deadline - time.monotonic()))
        hung = False
    except subprocess.TimeoutExpired:
        writer.process.kill()
        writer.process.wait()
        hung = True
    assert hung or writer.process.returncode == 0, writer.err.read_text()
    events = [json.loads(line) for line in writer.log.read_text().splitlines() if line.endswith("}")]
    return events, hung


def names_a_hidden_file(error):
    """Whether an error names a hidden `.<name>...partial` file (the archive's staging folder
    aside)."""
    text = " ".join(str(error.get(key) or "") for key in ("filename", "filename2", "text"))
    return any(part.startswith(".") and part.endswith(".partial") and not STAGING.fullmatch(part)
               for part in re.split(r"[/'\"\s]", text))


def refused(error, shared):
    """Whether a write failed as it may beside the planter: refused for another user's link or
    entry (PermissionError), or for a link that leads outside the model folder or target
    (ValueError); in a folder where the group may rename what others made, any OSError."""
    if error["errno"] is None:
        return error["type"] == "ValueError" and "leads outside" in error["text"]
    return error["type"] == "PermissionError" or not shared


def faults_of(writer, events, hung, shared):
    """(writer, kind, fault) -> how often, and how many writes of each kind failed how."""
    faults, writes = collections.Counter(), collections.Counter()
    for event in events:
        if "job" not in event:
            continue
        kind, error = writer.jobs[event["job"]]["kind"], event["error"]
        writes[kind, error["type"] if error else "written"] += 1
        if error is not None and names_a_hidden_file(error):
            faults[writer.tag, kind, "its error names a hidden file"] += 1
        elif error is not None and not refused(error, shared):
            faults[writer.tag, kind, f"failed with {error['type']}: {error['text'][:60]}"] += 1
        for fault in event["faults"]:
            faults[writer.tag, kind, fault] += 1
    if hung:
        started = [e["start"] for e in events if "start" in e]
        faults[writer.tag, writer.jobs[started[-1]]["kind"] if started else "set-up", "hung"] += 1
    return faults, writes


def jobs_in(where, kinds, uid):
    def path(kind):
        stem, dot, extension = NAMES[kind].partition(".")
        return str(where / f"{stem}-{uid}{dot}{extension}")

    return [{"kind": kind, "path": path(kind)} for kind in kinds]


def planted_links(base):
    return [f"link:{base / home / name}" for home, name in (("vault", "secret"), ("vault", "dir"),
                                                           ("victim", "mine"), ("victim", "dir"))]


def planters_link(link, leads_to):
    os.symlink(leads_to, link)
    os.lchown(link, PLANTER, PLANTER)


def race_in(base, race, mode, kinds):
    """Each writer's call and the planter's arguments, in the case's folder. Where the planter
    swaps a folder with a link, `mirrors` are the folders whose tree is made again where its link
    leads, so that a write through the link lands."""
    where = folder(base / "case", mode, 0, TEAM if mode & 0o020 else 0)
    homes = {0: base / "vault", VICTIM: base / "victim"}
    calls = {uid: {"jobs": jobs_in(where, kinds, uid), "free_names": True, "mode": mode} for uid in homes}
    if race in ("links", "fifos", "files"):
        plants = {"links": planted_links(base), "fifos": ["fifo"], "files": ["file"]}[race]
        targets = [job["path"] for job in calls[0]["jobs"] if race == "links" and job["kind"] in SAVE_KINDS]
        return calls, ["replant", where, VICTIM, *plants, "--", *targets], []
    swapped, mirrors = [], []
    for uid, home in homes.items():
        if race == "staging":
            target = folder(where / f"arch-{uid}", mode, 0, TEAM)
            swapped += [target / f".archive-staging-{uid}.partial", home / "dir"]
            calls[uid]["verify"] = False  # a member of the group may rename what root made there
            continue
        if race == "path exchange":
            own, leads_to = folder(where / f"own-{uid}", 0o777, PLANTER), home / "dir"
            calls[uid].update(jobs=jobs_in(own, kinds, uid), mode=None)
            mirrors.append((own, leads_to, uid))
        else:
            own = folder(folder(where / f"arch-{uid}", mode) / "results", 0o777, PLANTER)
            leads_to = home / "run" / "results"
        alternate = own.with_name(own.name + ".alt")
        planters_link(alternate, leads_to)
        calls[uid]["alternates"] = {str(own): str(alternate)}
        swapped += [own, alternate]
    return calls, ["staging" if race == "staging" else "exchange", *swapped], mirrors


def mirror(folder_tree, leads_to, uid):
    """The folders of `folder_tree` made again under `leads_to`, `uid`'s."""
    for where, _, _ in os.walk(folder_tree):
        made = leads_to / os.path.relpath(where, folder_tree)
        if not made.exists():
            made.mkdir()
            os.chown(made, uid, uid)


# Each case: how the planter races, the folder's bits (root's; 3775 and 2775 a team's, the
# planter and the victim in the team's group), and what root and the victim write there.
# links/fifos/files: re-planted at every hidden name beside every written name, and any hidden
# entry removed where the planter may, links to root's and the victim's file and folder;
# path exchange: the folder written into is the planter's own, swapped with its link to root's or
# the victim's folder; results exchange: the planter's `results` in the archive's target, swapped
# with its link to root's or the victim's results folder; staging: the archive's staging folder
# moved away and its name linked to root's or the victim's folder.
@pytest.mark.parametrize("race, mode, kinds", [
    ("links", 0o1777, SAVE_KINDS + ("archive",)),
    ("fifos", 0o1777, SAVE_KINDS),
    ("files", 0o1777, SAVE_KINDS),
    ("links", 0o3775, ("json", "dataframe") + MODEL_KINDS),
    ("path exchange", 0o1777, SAVE_KINDS + ("run records", "dump")),
    ("results exchange", 0o1777, ("archive",)),
    ("staging", 0o2775, ("archive",)),
], ids=["links-1777", "fifos-1777", "files-1777", "links-3775", "path-exchange-1777", "results-exchange-1777",
        "staging-2775"])
def test_another_users_race_never_redirects_a_write(base, planter_binary, processes, race, mode, kinds):
    calls, planter_args, mirrors = race_in(base, race, mode, kinds)
    if lacks_other_users():  # a clone closed to other users: root alone writes beside the planter, whose side is C
        calls.pop(VICTIM)
    writers = [start_writer(processes, base, uid, tag=f"writer-{uid}", **call) for uid, call in calls.items()]
    ready(writers)
    for tree, leads_to, uid in mirrors:
        mirror(tree, leads_to, uid)
    before = outside(base)
    planter = subprocess.Popen([*as_member(PLANTER), str(planter_binary), str(RACE_SECONDS + HUNG_SECONDS),
                                *map(str, planter_args)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               cwd="/")
    processes.append(planter)
    go(writers)
    deadline = time.monotonic() + RACE_SECONDS + HUNG_SECONDS
    faults, writes = collections.Counter(), {}
    for writer in writers:
        found, writes[writer.tag] = faults_of(writer, *finish(writer, deadline), shared=mode & 0o1000)
        faults.update(found)
    planter.terminate()
    done, errors = planter.communicate(timeout=30)
    assert planter.returncode == 0 and done.split()[1::2] != ["0"] * 4, (done, errors)
    changed = [home for home, seen in outside(base).items() if seen != before[home]]
    assert not changed and not faults, (
        f"changed outside the folders written: {changed}; faults: {dict(faults)}; writes: {writes}; planter: {done}")


def test_two_writers_of_one_path_never_show_a_cut_file(base, processes):
    path = folder(base / "shared", 0o755) / "out.json"
    pad = 1 << 16
    values = [{"written by": f"writer-{k}", "pad": "." * pad} for k in (1, 2)]
    rq.tools.save_data(values[0], "", "json", str(path))
    writers = [start_writer(processes, base, 0, [{"kind": "json", "path": str(path)}], f"writer-{k}", pad=pad,
                            verify=False) for k in (1, 2)]
    ready(writers)
    go(writers)
    deadline = time.monotonic() + RACE_SECONDS + HUNG_SECONDS
    reads = collections.Counter()
    while any(writer.process.poll() is None for writer in writers) and time.monotonic() < deadline:
        try:
            reads["whole" if json.loads(path.read_bytes()) in values else "another file"] += 1
        except FileNotFoundError:
            reads["missing"] += 1
        except ValueError:
            reads["cut"] += 1
    faults = collections.Counter()
    for writer in writers:
        events, hung = finish(writer, deadline)
        faults.update(["hung"] * hung + [f"{e['error']['type']}: {e['error']['text']}" for e in events
                                         if e.get("error")])
    assert set(reads) == {"whole"} and not faults, (dict(reads), dict(faults))
