"""Links another user plants where others may write. In a sticky folder that others may write, a
write follows a link only when the link is this user's own or the folder owner's, as the
system's protected-links rule has it, whatever this machine's setting: any other is refused
before anything is written, naming the link and its owner. The archive's own names in its
target (its unfinished mark, its staging folder) are never followed at all.

Root writes in this process, as CI runs the tests; the planter (the tests' colleague) plants its
links through setpriv, and the victim (their third user) is a second ordinary user whose writes run
in a child.
Their folders lie in a fresh folder under /tmp, as pytest's own is closed to other users."""
import errno
import os
import pathlib
import pwd
import shutil
import stat
import subprocess
import sys
import tempfile

import lightgbm as lgb
import numpy as np
import pandas as pd
import pytest
from matplotlib.figure import Figure

import ravelquist._ext as rq
from support.acl import set_acl
from support.archive_child import (MARK, PACKAGE_PATH, STAGING, STOPPED, as_user, files_of, in_child,  # noqa: F401
                                   move_shim, with_shim)
from support.model_record import make_record
from support.results_folder import make_results
from support.users import COLLEAGUE, TEAM, THIRD_USER, label, need

PLANTER, VICTIM = COLLEAGUE, THIRD_USER
SECRET = b"root's own file\n"
VICTIMS_OWN = b"the victim's own file\n"

pytestmark = pytest.mark.root


def run_as(uid, *command):
    subprocess.run([*as_user(uid), *map(str, command)], check=True, cwd="/", capture_output=True)


def plant(link, leads_to, uid=PLANTER):
    """A link made by `uid` itself, as a login of that user would make it."""
    if uid == os.geteuid():
        os.symlink(leads_to, link)
    else:
        run_as(uid, "ln", "-sT", leads_to, link)


def folder(path, mode, uid=0, gid=None):
    path.mkdir()
    os.chown(path, uid, uid if gid is None else gid)
    path.chmod(mode)
    return path


def private_file(path, data, uid=0):
    path.write_bytes(data)
    os.chown(path, uid, uid)
    path.chmod(0o600)


def snapshot(top):
    """Every entry under `top` as lstat sees it (no link followed): kind, bits, owner and bytes or
    link text."""
    seen = {}
    for where, folders, files in os.walk(top):
        for name in [".", *folders, *files]:
            path = os.path.join(where, name)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                content = os.readlink(path)
            elif stat.S_ISREG(st.st_mode):
                content = pathlib.Path(path).read_bytes()
            else:
                content = None
            seen[os.path.normpath(os.path.relpath(path, top))] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode),
                                                                  st.st_uid, content)
    return seen


STICKY = "a sticky folder that others may write"


def assert_link_refused(error, link, sticky, owner=PLANTER, folder_kind=STICKY):
    """`error`: the exception, or a child's error as `in_child` returns it; `folder_kind`, the
    folder's as the message names it."""
    if isinstance(error, dict):
        kind, number, filename, text = error["type"], error["errno"], error["filename"], error["text"]
    else:
        kind, number, filename, text = type(error).__name__, error.errno, error.filename, str(error)
    assert (kind, number, filename) == ("PermissionError", errno.EACCES, str(link)), error
    assert f"is a link owned by {label(owner)} in '{sticky}', {folder_kind}" in text, text


@pytest.fixture
def base():
    """A fresh folder that every user may reach, with the sticky folder `shared` (1777, root's),
    and root's `vault` (0700), holding `secret` (0600) and the folder `dir`."""
    top = pathlib.Path(os.path.realpath(tempfile.mkdtemp(prefix="planted-", dir="/tmp")))
    try:
        top.chmod(0o755)
        folder(top / "shared", 0o1777)
        vault = folder(top / "vault", 0o700)
        private_file(vault / "secret", SECRET)
        (vault / "dir").mkdir()
        (vault / "dir" / "kept.txt").write_bytes(b"kept\n")
        yield top
    finally:
        shutil.rmtree(top)


def leads(base, how):
    """Where a planted link in `shared` leads: root's file, a file not made yet, root's folder, or
    root's file by a path relative to the link."""
    return {"file": base / "vault" / "secret", "dangling": base / "vault" / "absent",
            "folder": base / "vault" / "dir", "relative": "../vault/secret"}[how]


class Plan:
    """An expression plan as the "qev" writer takes one: it saves itself."""

    def __init__(self):
        self.calls = []

    def save_to_file(self, path):
        self.calls.append(path)
        pathlib.Path(path).write_text("plan")


@pytest.fixture(scope="module")
def booster():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(50, 2))
    return lgb.train({"objective": "regression", "verbose": -1, "num_leaves": 3, "min_data_in_leaf": 5},
                     lgb.Dataset(x, x[:, 0]), num_boost_round=2)


def sources(base):
    """A file and a folder for the copies, readable by every user."""
    src = base / "src"
    (src / "scripts" / "conf").mkdir(parents=True)
    (src / "a.txt").write_bytes(b"copied\n")
    (src / "scripts" / "run.py").write_bytes(b"print('run')\n")
    (src / "scripts" / "conf" / "params.json").write_bytes(b"{}\n")
    return src


def save(writer, path, base, booster, plan):
    data = {
        "json": lambda: ({"a": 1}, "json"),
        "dataframe": lambda: (pd.DataFrame({"a": [1.0, 2.0]}), "dataframe"),
        "figure": lambda: (Figure(figsize=(1, 1)), "figure"),
        "lightgbm": lambda: (booster, "lightgbm"),
        "qev": lambda: (plan, "qev"),
        "copy file": lambda: (str(sources(base) / "a.txt"), "copy"),
        "copy folder": lambda: (str(sources(base) / "scripts"), "copy"),
    }[writer]
    value, dtype = data()
    rq.tools.save_data(value, "", dtype, str(path))


# Every kind of save_data meets the planter's link in root's sticky folder: to root's file, to a
# file not made yet, to root's folder, by a relative path, or behind root's own link ("chain",
# where the planter's is the second link). The link is the written name, a folder on the written
# path, or, for a copy into the sticky folder itself ("."), the name of a file the copy writes.
@pytest.mark.parametrize("writer, written, link_name, how", [
    ("json", "out.json", "out.json", "file"),
    ("json", "out.json", "out.json", "dangling"),
    ("json", "out.json", "out.json", "relative"),
    ("json", "out.json", "out.json", "chain"),
    ("json", "linked/out.json", "linked", "folder"),
    ("dataframe", "table.feather", "table.feather", "file"),
    ("dataframe", "table.feather", "table.feather", "dangling"),
    ("figure", "plot.png", "plot.png", "file"),
    ("figure", "plot.png", "plot.png", "dangling"),
    ("lightgbm", "model.txt", "model.txt", "file"),
    ("lightgbm", "model.txt", "model.txt", "dangling"),
    ("qev", "plan.bin", "plan.bin", "file"),
    ("qev", "plan.bin", "plan.bin", "dangling"),
    ("copy file", "copied.txt", "copied.txt", "file"),
    ("copy file", "copied.txt", "copied.txt", "dangling"),
    ("copy file", "copied", "copied", "folder"),
    ("copy file", ".", "a.txt", "file"),
    ("copy folder", "scripts", "scripts", "folder"),
    ("copy folder", "scripts", "scripts", "dangling"),
    ("copy folder", ".", "run.py", "file"),
])
def test_save_data_refuses_another_users_link_in_a_sticky_folder(base, booster, writer, written, link_name, how):
    shared, vault = base / "shared", base / "vault"
    link = shared / link_name
    if how == "chain":
        plant(link, "hop", uid=os.geteuid())
        link = shared / "hop"
        plant(link, leads(base, "file"))
    else:
        plant(link, leads(base, how))
    before_vault, before_shared = snapshot(vault), snapshot(shared)
    plan = Plan()
    with pytest.raises(PermissionError) as refused:
        save(writer, shared / written, base, booster, plan)
    assert_link_refused(refused.value, link, shared)
    assert (vault / "secret").read_bytes() == SECRET
    assert snapshot(vault) == before_vault  # nothing made where a link leads, no hidden file
    assert snapshot(shared) == before_shared
    assert plan.calls == []


# Who may plant a link that a write follows. Refused: the planter's link where others may write
# and the sticky bit is set (by others or by the group), unless the folder is the planter's; and
# in every other folder, the planter's own included, the planter's link to root's file, which the
# planter may not write: a link lends its owner's rights only. Followed: this user's own link.
@pytest.mark.parametrize("folder_owner, folder_group, mode, link_owner, followed", [
    (0, 0, 0o1777, PLANTER, False),
    (0, PLANTER, 0o1770, PLANTER, False),  # the planter writes there as one of the group
    (VICTIM, VICTIM, 0o1777, PLANTER, False),  # a third user's folder
    (0, 0, 0o1777, 0, True),
    (PLANTER, PLANTER, 0o1777, PLANTER, False),
    (PLANTER, PLANTER, 0o755, PLANTER, False),
    (0, 0, 0o777, PLANTER, False),
], ids=["others-1777", "group-1770", "third-users-1777", "own-link", "folder-owners-link", "others-may-not-write",
        "not-sticky"])
def test_who_owns_the_link_and_the_folder_decides(base, folder_owner, folder_group, mode, link_owner, followed):
    sticky, vault = folder(base / "where", mode, folder_owner, folder_group), base / "vault"
    link = sticky / "out.json"
    plant(link, vault / "secret", uid=link_owner)
    before_sticky = snapshot(sticky)
    if followed:
        rq.tools.save_data({"a": 1}, "", "json", str(link))
        assert (vault / "secret").read_bytes() == b'{\n    "a": 1\n}'
        assert sorted(os.listdir(vault)) == ["dir", "secret"]
    else:
        before_vault = snapshot(vault)
        with pytest.raises(PermissionError) as refused:
            rq.tools.save_data({"a": 1}, "", "json", str(link))
        shared = "a sticky folder that others may write" if mode & stat.S_ISVTX else "a folder that others may write"
        if mode & stat.S_ISVTX and folder_owner != link_owner:
            folder_kind = STICKY
        elif mode & 0o022:
            folder_kind = f"{shared}, and leads into '{vault}', which {label(link_owner)} may not write"
        else:
            folder_kind = f"a folder that only {label(folder_owner)} may write, and leads into '{vault}'"
        assert_link_refused(refused.value, link, sticky, owner=link_owner, folder_kind=folder_kind)
        assert snapshot(vault) == before_vault
    assert snapshot(sticky) == before_sticky


def as_member(*command):
    """`command` run by the planter as a member of the team."""
    subprocess.run(["setpriv", f"--reuid={PLANTER}", f"--regid={PLANTER}", f"--groups={TEAM}", "--",
                    *map(str, command)], check=True, cwd="/", capture_output=True)


def groups_of(uid):
    """The groups the system's databases give `uid`; none for a uid it has no entry for."""
    try:
        entry = pwd.getpwuid(uid)
    except KeyError:
        return []
    return os.getgrouplist(entry.pw_name, entry.pw_gid)


def team_folder(path, how):
    """A team folder, not sticky, where every member may rename and replace any entry: root's, its
    group the team's (2775), or root's 0755 with an ACL that lets the team write."""
    if how == "2775":
        return folder(path, 0o2775, 0, TEAM)
    team = folder(path, 0o755)
    set_acl(team, groups={TEAM: 0o7})
    return team


def link_leads(base, how):
    """Where the colleague's link in the team folder leads: root's private file or folder (0700,
    the colleague may not write it), a folder of the colleague's own, root's folder whose ACL
    lets the colleague write it, or the team's folder, which a member may write."""
    if how == "team's folder":
        return folder(base / "runs", 0o2775, 0, TEAM)
    if how == "own folder":
        return folder(base / "colleague", 0o755, PLANTER)
    if how == "folder the ACL opens":
        opened = folder(base / "opened", 0o755)
        set_acl(opened, users={PLANTER: 0o7})
        return opened
    return {"private file": base / "vault" / "secret", "private folder": base / "vault" / "dir"}[how]


# A colleague's link in a team folder: root's write follows it only where the colleague could
# write what it leads to, whichever way the folder lets the team write. Refused: root's private
# file at the written name, root's private folder on the written path; followed: the colleague's
# own folder, and a folder an ACL lets the colleague write (the `latest -> run42` of a team). The
# team's folder is the colleague's to write only as a member of the team, which the system cannot
# tell of a uid it has no entry for: refused as not known.
@pytest.mark.parametrize("leads_to", ["private file", "private folder", "own folder", "folder the ACL opens",
                                      "team's folder"])
@pytest.mark.parametrize("team", ["2775", "ACL"])
def test_a_colleagues_link_in_a_team_folder_leads_only_where_the_colleague_may_write(base, team, leads_to):
    team, vault = team_folder(base / "team", team), base / "vault"
    target = link_leads(base, leads_to)
    link = team / ("out.json" if leads_to == "private file" else "latest")
    written = link if leads_to == "private file" else link / "out.json"
    as_member("ln", "-sT", target, link)
    before_vault, before_team = snapshot(vault), snapshot(team)
    unknown = leads_to == "team's folder" and TEAM not in groups_of(PLANTER)
    if leads_to in ("own folder", "folder the ACL opens") or (leads_to == "team's folder" and not unknown):
        rq.tools.save_data({"a": 1}, "", "json", str(written))
        assert (target / "out.json").read_bytes() == b'{\n    "a": 1\n}'
    else:
        with pytest.raises(PermissionError) as refused:
            rq.tools.save_data({"a": 1}, "", "json", str(written))
        into = vault if leads_to == "private file" else target
        right = "is not known to be allowed to write" if unknown else "may not write"
        # root's private folder is refused on the way there: the colleague may not search it
        lands = (f"its way passes '{vault}', which {label(PLANTER)} may not search" if leads_to == "private folder"
                 else f"leads into '{into}', which {label(PLANTER)} {right}")
        assert_link_refused(refused.value, link, team, folder_kind=f"a folder that others may write, and {lands}")
        assert not (target / "out.json").exists()
    assert snapshot(vault) == before_vault
    assert snapshot(team) == before_team


# A colleague's own 0666 file left at the name root writes under umask 077: root's new file gets
# a new file's bits, never the colleague's, in every kind of shared folder.
@pytest.mark.parametrize("mode, group", [(0o1777, 0), (0o3775, TEAM), (0o2775, TEAM)],
                         ids=["1777", "3775", "2775"])
def test_a_colleagues_open_file_lends_its_bits_to_no_new_file(base, mode, group):
    shared = folder(base / "where", mode, 0, group)
    as_member("sh", "-c", f"umask 0 && echo colleague > {shared / 'out.json'}")
    assert stat.S_IMODE(os.lstat(shared / "out.json").st_mode) == 0o666
    umask = os.umask(0o077)
    try:
        rq.tools.save_data({"a": 1}, "", "json", str(shared / "out.json"))
    finally:
        os.umask(umask)
    st = os.lstat(shared / "out.json")
    assert (stat.S_IMODE(st.st_mode), st.st_uid) == (0o600, os.geteuid())
    assert (shared / "out.json").read_bytes() == b'{\n    "a": 1\n}'


@pytest.fixture(scope="module")
def record():
    return make_record(ret_cols=("ret-30",), symbols=("AAA", "BBB"), counts=(3,))


def feature_table():
    index = pd.MultiIndex.from_arrays([[1, 2, 3], ["A", "A", "A"]], names=["ts", "symbol"])
    return pd.DataFrame({"f|x|": [1.0, 2.0, 4.0]}, index=index)


MODEL_WRITERS = {
    "run records": lambda out, name, record: rq.tools.save_data_issues_and_task_runs(out, name, {"x": 1}, {"a": 1}),
    "report": lambda out, name, record: rq.model.summarize_and_save_results(out, name, record),
    "feature comparison": lambda out, name, record: rq.feature.validate_and_save_features(
        out, name, feature_table(), feature_table(), None),
}


# The model name is the planter's link in root's sticky output folder, to root's model folder or
# to one not made yet.
@pytest.mark.parametrize("how", ["folder", "dangling"])
@pytest.mark.parametrize("writer", list(MODEL_WRITERS))
def test_a_model_folder_writer_refuses_a_model_name_linked_by_another_user(base, record, writer, how):
    shared, vault = base / "shared", base / "vault"
    (vault / "m" / "results" / "meta").mkdir(parents=True)
    (vault / "m" / "dump").mkdir()
    link = shared / "m"
    plant(link, vault / "m" if how == "folder" else vault / "absent")
    before = snapshot(vault)
    with pytest.raises(PermissionError) as refused:
        MODEL_WRITERS[writer](str(shared), "m", record)
    assert_link_refused(refused.value, link, shared)
    assert snapshot(vault) == before
    assert os.listdir(shared) == ["m"]


# The archive's output folder is the planter's link, to root's folder or to one not made yet, or
# lies behind one.
@pytest.mark.parametrize("output, how", [("arch", "folder"), ("arch", "dangling"), ("linked/arch", "folder")])
def test_the_archive_refuses_an_output_folder_linked_by_another_user(base, output, how):
    shared, vault = base / "shared", base / "vault"
    source = make_results(base / "model", horizons=(300,), symbols=("A",), counts=(100,), signals=(0,))
    link = shared / output.split("/")[0]
    plant(link, leads(base, how))
    before = snapshot(vault)
    with pytest.raises(PermissionError) as refused:
        rq.model.load_and_save_model_info(str(source), output_dir=str(shared / output))
    assert_link_refused(refused.value, link, shared)
    assert snapshot(vault) == before
    assert os.listdir(shared) == [link.name]


def runs(base):
    """Two runs alike but for their bytes, the first archived into the sticky target (1777,
    root's)."""
    first = make_results(base / "first", horizons=(300,), symbols=("A",), counts=(100,), signals=(0,), run="first ")
    second = make_results(base / "second", horizons=(300,), symbols=("A",), counts=(100,), signals=(0,),
                          run="second ")
    target = base / "shared" / "target"
    rq.model.load_and_save_model_info(str(first), output_dir=str(target))
    target.chmod(0o1777)
    return second, target


# The planter's link at the unfinished mark's name, to root's file or to one not made yet: root's
# archive replaces the link, never writing through it, and finishes whole; one that fails is
# undone, and root's file is still as it was.
@pytest.mark.parametrize("how", ["file", "dangling"])
@pytest.mark.parametrize("outcome", ["finishes", "fails and is undone"])
def test_a_mark_planted_as_a_link_is_never_followed(base, move_shim, how, outcome):
    second, target = runs(base)
    vault = base / "vault"
    plant(target / MARK, leads(base, how))
    before_vault, earlier = snapshot(vault), files_of(target / "results")
    if outcome == "finishes":
        rq.model.load_and_save_model_info(str(second), output_dir=str(target))
        assert sorted(os.listdir(target)) == ["results", "scripts"]
        assert files_of(target) == files_of(second)
    else:
        done = in_child("archive", second, target, env=with_shim(move_shim, FAIL_AT_MOVE=3, FAIL_ERRNO=errno.EIO))
        assert done.returncode == STOPPED, done.stderr
        assert done.error["errno"] == errno.EIO, done.error
        assert files_of(target / "results") == earlier
        assert STAGING not in os.listdir(target)
    assert (vault / "secret").read_bytes() == SECRET
    assert snapshot(vault) == before_vault


@pytest.fixture
def victim(base):
    """The victim's own folder (0700), holding its file `mine` (0600) and its folder `dir`, and
    what its children need: a matplotlib folder of its own."""
    need("other_users")
    home = folder(base / "victim", 0o700, VICTIM)
    private_file(home / "mine", VICTIMS_OWN, VICTIM)
    folder(home / "dir", 0o755, VICTIM)
    folder(base / "mpl", 0o700, VICTIM)
    return home


def victims(how, source, target, base):
    return in_child(how, source, target, user=VICTIM, env={"MPLCONFIGDIR": str(base / "mpl")})


# The victim writes where the planter's link in root's sticky folder leads to the victim's own
# file or folder: refused before anything is written. The victim's own link there is followed.
@pytest.mark.parametrize("how, written, leads_to, link_owner", [
    ("save", "out.json", "mine", PLANTER),
    ("archive", "arch", "dir", PLANTER),
    ("archive", "arch", "absent", PLANTER),
    ("save", "out.json", "mine", VICTIM),
])
def test_another_users_link_never_leads_the_victims_write(base, victim, how, written, leads_to, link_owner):
    shared = base / "shared"
    source = make_results(base / "model", horizons=(300,), symbols=("A",), counts=(100,), signals=(0,))
    link = shared / written
    plant(link, victim / leads_to, uid=link_owner)
    before_home, before_shared = snapshot(victim), snapshot(shared)
    done = victims(how, source, link, base)
    assert snapshot(shared) == before_shared
    if link_owner == VICTIM:
        assert done.returncode == 0, done.stderr
        assert (victim / "mine").read_bytes() == b'{\n    "written by": "child"\n}'
        return
    assert done.returncode == STOPPED, done.stderr
    assert_link_refused(done.error, link, shared)
    assert snapshot(victim) == before_home


# The planter's link at the mark's name in root's sticky target, to the victim's file: the victim
# may not replace it, so its archive is refused before any change, naming the mark's owner.
def test_a_mark_planted_as_a_link_refuses_the_victims_archive(base, victim):
    source = make_results(base / "model", horizons=(300,), symbols=("A",), counts=(100,), signals=(0,))
    target = folder(base / "shared" / "target", 0o1777)
    plant(target / MARK, victim / "mine")
    before_home, before_target = snapshot(victim), snapshot(target)
    done = victims("archive", source, target, base)
    assert done.returncode == STOPPED, done.stderr
    error = done.error
    assert (error["type"], error["errno"], error["filename"]) == ("PermissionError", errno.EPERM,
                                                                 str(target / MARK)), error
    assert f"its mark '{MARK}' belongs to {label(PLANTER)}" in error["text"], error
    assert f"ask {label(PLANTER)} to archive into it again" in error["text"], error
    assert snapshot(victim) == before_home
    assert snapshot(target) == before_target


# The planter's folder, or link to root's folder, at the staging name of the user who archives,
# in root's sticky target: root and the victim alike are refused naming the entry and its owner,
# the target unchanged (another user's entry at a name of the library's own is theirs to remove).
@pytest.mark.parametrize("entry", ["folder", "link"])
@pytest.mark.parametrize("archiving", [0, VICTIM])
def test_another_users_entry_at_the_staging_name(base, victim, entry, archiving):
    source = make_results(base / "model", horizons=(300,), symbols=("A",), counts=(100,), signals=(0,))
    target = folder(base / "shared" / "target", 0o1777)
    staging = target / f".archive-staging-{archiving}.partial"
    if entry == "folder":
        run_as(PLANTER, "mkdir", staging)
        run_as(PLANTER, "ln", "-sT", base / "vault" / "secret", staging / "inside")
    else:
        plant(staging, base / "vault" / "dir")
    before_vault, before_target = snapshot(base / "vault"), snapshot(target)
    if archiving == 0:
        with pytest.raises(PermissionError) as refused:
            rq.model.load_and_save_model_info(str(source), output_dir=str(target))
        error = {"type": "PermissionError", "errno": refused.value.errno, "filename": refused.value.filename,
                 "text": str(refused.value)}
    else:
        done = victims("archive", source, target, base)
        assert done.returncode == STOPPED, done.stderr
        error = done.error
    assert (error["type"], error["errno"], error["filename"]) == ("PermissionError", errno.EPERM, str(staging)), error
    assert f"'{staging}' belongs to {label(PLANTER)}" in error["text"], error
    assert f"ask {label(PLANTER)} to remove it" in error["text"], error
    assert snapshot(target) == before_target
    assert snapshot(base / "vault") == before_vault


# ---- the example and the tool write where --out was checked ---------------------------------------

ROOT = pathlib.Path(__file__).resolve().parent.parent


@pytest.mark.parametrize("script, args", [
    ("tools/make_market_data.py", ["--symbols", "2", "--days", "1"]),
    ("examples/demo.py", ["--symbols", "4", "--days", "4", "--jobs", "1"]),
], ids=["generator", "demo"])
def test_out_never_follows_another_users_link(base, script, args):
    link = base / "shared" / "out"
    plant(link, base / "vault" / "dir")
    before = snapshot(base / "vault")
    done = subprocess.run([sys.executable, str(ROOT / script), "--out", str(link), *args], capture_output=True,
                          text=True, timeout=300, env={**os.environ, "PYTHONPATH": PACKAGE_PATH})
    assert done.returncode != 0 and snapshot(base / "vault") == before
    assert f"'{link}' is a link owned by {label(PLANTER)} in '{base / 'shared'}', a sticky folder" in done.stderr


# ---- reads keep the rule of writes ----------------------------------------------------------------

@pytest.mark.parametrize("read", ["load", "archive source", "copy source"])
def test_no_read_follows_another_users_link_in_a_sticky_folder(base, read):
    model = make_results(base / "vault" / "model", horizons=(300,))
    link = base / "shared" / "linked"
    plant(link, base / "vault" / "secret" if read == "copy source" else model)
    before = snapshot(base / "vault")
    with pytest.raises(PermissionError) as refused:
        if read == "load":
            rq.model.ModelInfo(str(link), None, None, None).load_all()
        elif read == "archive source":
            rq.model.load_and_save_model_info(str(link), output_dir=str(base / "copy"))
        else:
            rq.tools.save_data(str(link), "", "copy", str(base / "copy.txt"))
    assert_link_refused(refused.value, link, base / "shared")
    assert snapshot(base / "vault") == before and not (base / "copy").exists() and not (base / "copy.txt").exists()
