"""The staging folders of the archive and of a folder copy, and what removes them. A killed copy's
staging folder is removed by the next copy into that target; a live copy's, another user's, and
one the library cannot tell it made are left. A removal empties only the folder it made, through
the descriptor it holds, and removes its name only while it is still that folder: a colleague who
may write the target and exchanges the staging folder with another folder of it (renameat2 with
RENAME_EXCHANGE, injected at the look by the preloaded shim) costs at most a refusal or a
leftover, never that folder's files."""
import errno
import fcntl
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import tempfile
import time
import warnings

import pytest

import ravelquist._ext as rq
from support.acl import set_acl
from support.archive_child import STOPPED, files_of, in_child, move_shim, with_shim  # noqa: F401
from support.results_folder import make_results
from support.staging_entries import KEPT, kept_folder, source_tree, team_folder
from support.users import COLLEAGUE, TEAM, THIRD_USER, label

GUARANTEES = pathlib.Path(__file__).resolve().parents[1] / "docs" / "guarantees.md"


def stagings(folder):
    return sorted(name for name in os.listdir(folder) if name.startswith(".") and name.endswith(".partial"))


def killed_copy(tmp_path, move_shim):
    """A copy into an existing target killed at its first move: its staging folder stays inside the
    target (the shim counts moves out of a folder named '.archive-staging...')."""
    source = source_tree(tmp_path / "src")
    target = tmp_path / "archive-staging-target"
    target.mkdir()
    done = in_child("copy", source, target, env=with_shim(move_shim, KILL_AT_MOVE=1))
    assert done.returncode == -9, done
    [left] = stagings(target)
    return source, target, target / left


# What is at a staging folder's name when the next copy comes, and whether that copy removes it.
@pytest.mark.root
@pytest.mark.parametrize("case, removed", [
    ("killed", True),
    ("live", False),              # its copy still holds its lock
    ("another user's", False),    # never touched
    ("unmarked in a team folder", False),  # left, with a word
])
def test_the_next_copy_removes_a_killed_copys_staging_folder_only(tmp_path, move_shim, case, removed):
    source, target, left = killed_copy(tmp_path, move_shim)
    holder = None
    if case == "live":
        holder = os.open(left, os.O_RDONLY | os.O_DIRECTORY)
        fcntl.flock(holder, fcntl.LOCK_EX)
    elif case == "another user's":
        for path in [left, *left.rglob("*")]:
            os.lchown(path, COLLEAGUE, COLLEAGUE)
    elif case == "unmarked in a team folder":
        (left / left.name).unlink()
        os.chown(target, 0, TEAM)
        target.chmod(0o2775)
    before = files_of(left)
    try:
        with warnings.catch_warnings(record=True) as said:
            warnings.simplefilter("always")
            rq.tools.save_data(str(source), "", "copy", str(target))
    finally:
        if holder is not None:
            os.close(holder)
    assert files_of(target / "sub") == files_of(source / "sub")
    assert left.exists() != removed and stagings(target) == ([] if removed else [left.name])
    if not removed:
        assert files_of(left) == before
    words = [str(w.message) for w in said if "left as they are" in str(w.message)]
    assert any(str(left) in w for w in words) == (case == "unmarked in a team folder"), words


# The shell's PATH as set, one holding `.` and an empty entry before it, as some users' does, and one
# that holds nothing else.
@pytest.mark.parametrize("shell_path", [os.environ["PATH"], f".::{os.environ['PATH']}", ".::"],
                         ids=["as set", "with . and ''", ". and '' alone"])
def test_the_pages_command_removes_old_leftovers_and_nothing_else(tmp_path, closed_umask, shell_path):
    target = tmp_path / "target"
    left = target / ".target.Ab3dEf6hIj9L.partial"  # a killed copy's staging folder, with its mark
    (left / "target" / "sub").mkdir(parents=True)
    (left / "target" / "sub" / "b.txt").write_text("staged")
    (left / left.name).write_bytes(b"")
    (target / ".run.py.Ab3dEf6hIj9L.partial").write_text("cut short")
    (target / ".my-notes.partial").write_text("the user's own")
    unmarked = target / ".target.Qw3eRt5yUi7O.partial"  # kept with the earlier files of a copy not undone
    (unmarked / "replaced").mkdir(parents=True)
    fresh = target / ".c.txt.Zz9yXw8vUt7S.partial"
    hour_ago = time.time() - 2 * 3600
    for path in [left, unmarked, target / ".run.py.Ab3dEf6hIj9L.partial", target / ".my-notes.partial"]:
        os.utime(path, (hour_ago, hour_ago))
    fresh.write_text("a write in progress")
    run_pages_command(target, shell_path)
    assert stagings(target) == [fresh.name, ".my-notes.partial", unmarked.name]


# A colleague renames the user's own project folder in a team folder (2775) to a leftover's name,
# one `mv`: the page's command leaves it, however old, and removes a killed copy's staging folder
# in a folder of the user's own.
def test_the_pages_command_leaves_a_project_renamed_to_a_leftovers_name_in_a_team_folder(tmp_path, closed_umask,
                                                                                         move_shim):
    source, target, left = killed_copy(tmp_path, move_shim)
    team = team_folder(tmp_path / "team")
    project = source_tree(team / "project")
    project.chmod(0o755)
    renamed = team / ".project.abcdefghijkl.partial"
    os.rename(project, renamed)
    files = files_of(renamed)
    hours_ago = time.time() - 2 * 3600
    for path in (left, renamed):
        os.utime(path, (hours_ago, hours_ago))
    run_pages_command(tmp_path)
    assert files_of(renamed) == files and stagings(team) == [renamed.name]
    assert stagings(target) == []


def run_pages_command(folder, shell_path=None):
    """Runs the page's command for old leftovers, as printed there, on `folder`, in a shell whose
    PATH is `shell_path` (this process's when not given)."""
    [command] = re.findall(r"`([^`]*\bfind <folder> [^`]*)`", GUARANTEES.read_text())
    env = os.environ if shell_path is None else {**os.environ, "PATH": shell_path}
    subprocess.run(command.replace("<folder>", shlex.quote(str(folder))), shell=True, check=True, env=env)


# Names of the library's own (True) and a user's own of near shapes (False), the library's
# hidden file `.<name>.<12 letters or digits>.partial` and its staging folders beside them (folders
# it makes only).
NEAR_NAMES = {
    ".run.py.Ab3dEf6hIj9L.partial": True,
    "...Ab3dEf6hIj9L.partial": True,
    ".a long name~0123456789abcdef.Zz9yXw8vUt7S.partial": True,  # a long name, cut, with its hash
    ".n\nl.Ab3dEf6hIj9L.partial": True,
    ".archive-staging.partial": True,
    ".archive-staging-0.partial": True,
    ".archive-staging-1002.partial": True,
    ".notes.2024-12-1500.partial": False,
    ".c.v1.2_final-a.partial": False,
    ".archive-staging-backup.partial": False,
    ".archive-staging-.partial": False,
    ".archive-staging-1a.partial": False,
    "..Ab3dEf6hIj9L.partial": False,
    ".x.Ab3dEf6hIj9.partial": False,
    ".x.Ab3dEf6hIj9LM.partial": False,
    ".x.Ab3dEf-hIj9L.partial": False,
    ".x.Ab3dEf6hIj9é.partial": False,
    "x.Ab3dEf6hIj9L.partial": False,
    ".x.Ab3dEf6hIj9L.partial.txt": False,
    ".my-notes.partial": False,
}


@pytest.mark.parametrize("as_folder", [False, True])
def test_the_pages_command_removes_the_librarys_own_names_only(tmp_path, closed_umask, as_folder):
    source = tmp_path / "source"
    source.mkdir()
    hours_ago = time.time() - 2 * 3600
    for name in NEAR_NAMES:
        if as_folder:  # each with the mark the library makes in its own
            (source / name).mkdir()
            (source / name / "inside.txt").write_text("inside")
            (source / name / name).write_bytes(b"")
        else:
            (source / name).write_text("a file")
        os.utime(source / name, (hours_ago, hours_ago))
    own = {name for name, library in NEAR_NAMES.items() if library}
    # the library's own tell: a copy passes over its own names, and copies any other
    rq.tools.save_data(str(source), "", "copy", str(tmp_path / "copy"))
    assert set(NEAR_NAMES) - set(os.listdir(tmp_path / "copy")) == own
    run_pages_command(source)
    assert set(NEAR_NAMES) - set(os.listdir(source)) == {name for name in own
                                                         if as_folder or not name.startswith(".archive-staging")}


# The folder exchanged in, the folder it lies in, and when the exchange comes: just after the
# staging folder is made, or before the n-th look at it by its name once the move began (the
# landed build looked twice: it judged the first and emptied the second).
EXCHANGES = [
    ("archive", "root's", "2775", "made"),
    ("archive", "root's", "acl", "look1"),
    ("archive", "a third user's", "2775", "look2"),
    ("archive", "a third user's", "acl", "look2"),
    ("copy", "root's", "2775", "look1"),
    ("copy", "root's", "acl", "made"),
    ("copy", "a third user's", "2775", "look2"),
    ("copy", "a third user's", "acl", "look2"),
]


@pytest.mark.root
@pytest.mark.parametrize("how, owner, folder, at", EXCHANGES)
def test_an_exchanged_staging_folder_costs_no_other_folders_files(move_shim, how, owner, folder, at):
    top = pathlib.Path(os.path.realpath(tempfile.mkdtemp(prefix="staging-", dir="/tmp")))
    try:
        top.chmod(0o755)
        if folder == "2775":
            target = team_folder(top / "target")
        else:
            target = top / "target"
            target.mkdir()
            set_acl(target, users={COLLEAGUE: 7})
        uid = 0 if owner == "root's" else THIRD_USER
        other = kept_folder(target / "other", uid, mode=0o755)
        if how == "archive":
            source = make_results(top / "m", horizons=(300,), symbols=("A",), counts=(), signals=())
        else:
            source = source_tree(top / "src")
        done = in_child(how, source, target, env=with_shim(move_shim, EXCHANGE_STAGING=other, EXCHANGE_AT=at))
        assert done.returncode in (0, STOPPED), done
        # the exchange came (where this build looks as often)
        assert at == "look2" or not (other / "kept.txt").exists(), done
        kept = [p for p in target.rglob("kept.txt") if p.read_bytes() == KEPT and p.stat().st_uid == uid]
        assert kept, (done, sorted(str(p.relative_to(target)) for p in target.rglob("*")))
        if done.error:  # a refusal names the entry in the way, and what happened
            assert done.error["filename"].startswith(str(target) + "/."), done.error
            assert "where this copy stages its files" in done.error["text"], done.error
    finally:
        shutil.rmtree(top)


def flip_scene(move_shim, user):
    """The team folder of `user` (2775, the team's group) under a new folder of /tmp that the user
    may enter, holding the user's private folder (0700, with KEPT), and the shim where the user may
    read it (the test's own folder is root's alone): (top, team folder, private folder, shim)."""
    top = pathlib.Path(os.path.realpath(tempfile.mkdtemp(prefix="flip-", dir="/tmp")))
    top.chmod(0o755)
    target = team_folder(top / "team")
    os.chown(target, user, TEAM)
    return top, target, kept_folder(target / "private", user), shutil.copy(move_shim, top)


def owned_by(top, user):
    for path in [top, *top.rglob("*")]:
        os.chown(path, user, user)
    return top


def kept_files_owners(target):
    return sorted(p.stat().st_uid for p in target.rglob("kept.txt") if p.read_bytes() == KEPT)


# A colleague's folder at one of the archive's own names (its staging folder's, and the one before
# it) in the user's team folder, exchanged with the user's private folder just after the archive's
# first look at it, as a colleague who may write the folder and exchanges the two in a loop would
# have it: judged by that look and never looked up again, so the private folder comes through (the
# landed build looked again by the name, and emptied what it found there: the user's own).
@pytest.mark.other_users
@pytest.mark.parametrize("name, refused", [
    (f".archive-staging-{THIRD_USER}.partial", True),
    (".archive-staging.partial", False),  # an earlier layout's leftover is passed over
])
def test_a_colleagues_folder_flipped_with_the_users_own_at_the_staging_name(move_shim, name, refused):
    user = THIRD_USER
    top, target, private, shim = flip_scene(move_shim, user)
    try:
        kept_folder(target / name, COLLEAGUE, mode=0o2775)
        source = owned_by(make_results(top / "m", horizons=(300,), symbols=("A",), counts=(), signals=()), user)
        done = in_child("archive", source, target, user=user,
                        env=with_shim(shim, EXCHANGE_STAGING=private, EXCHANGE_AT="opened"))
        listed = sorted(str(p.relative_to(target)) for p in target.rglob("*"))
        assert kept_files_owners(target) == [COLLEAGUE, user], (done, listed)
        assert (target / name).stat().st_uid == user  # the exchange came
        if refused:
            assert (done.returncode, done.error["errno"], done.error["filename"]) == (STOPPED, 1, str(target / name))
            assert f"belongs to {label(COLLEAGUE)}, in '{target}', a folder that others may write" in done.error["text"]
        else:
            assert done.returncode == 0, done
    finally:
        shutil.rmtree(top)


# A file a copy replaces, exchanged with the user's private folder just before the copy exchanges
# it for the staged file: the folder goes back to that name at once, untouched, and the copy is
# refused, never removing it with the staging folder (the landed build removed it there).
@pytest.mark.other_users
def test_a_folder_exchanged_for_a_replaced_file_is_kept(move_shim):
    user = THIRD_USER
    top, target, private, shim = flip_scene(move_shim, user)
    try:
        source = owned_by(source_tree(top / "src"), user)
        shutil.copytree(source, target / "copy")
        owned_by(target / "copy", user)
        done = in_child("copy", source, target / "copy", user=user,
                        env=with_shim(shim, EXCHANGE_STAGING=private, EXCHANGE_AT="aside"))
        listed = sorted(str(p.relative_to(target)) for p in target.rglob("*"))
        assert kept_files_owners(target) == [user], (done, listed)
        assert (done.returncode, done.error["errno"]) == (STOPPED, errno.ESTALE), done
        assert "changed while it was in use" in done.error["text"], done.error
        # the file it was exchanged for is the copy's first to replace: back at its name, untouched
        assert (pathlib.Path(done.error["filename"]) / "kept.txt").read_bytes() == KEPT
    finally:
        shutil.rmtree(top)


# An entry at a name of the archive's own in a team folder (2775) that the archive may not take:
# its message names the entry and says what happened, never a bare system error or a sticky bit
# the folder does not have.
@pytest.mark.root
@pytest.mark.parametrize("name, owner, error, errno_, said", [
    # a colleague renamed root's own folder to root's staging name before the archive
    (f".archive-staging-{os.geteuid()}.partial", 0, FileExistsError, 17,
     "stands at the name of this user's staging folder, in a folder that others may write, "
     "and the library cannot tell that it made it"),
    (".archive-unfinished", THIRD_USER, PermissionError, 1,
     f"belongs to {label(THIRD_USER)}, and could not be removed from '{{target}}' (Directory not empty); ask "
     f"{label(THIRD_USER)} to remove it"),
])
def test_an_entry_at_the_archives_own_name_is_left_and_named(tmp_path, name, owner, error, errno_, said):
    target = team_folder(tmp_path / "team")
    entry = kept_folder(target / name, owner)
    source = make_results(tmp_path / "m", horizons=(300,), symbols=("A",), counts=(), signals=())
    with pytest.raises(error) as failure:
        rq.model.load_and_save_model_info(str(source), output_dir=str(target))
    assert (failure.value.errno, failure.value.filename) == (errno_, str(entry))
    assert said.format(target=target) in str(failure.value) and "sticky" not in str(failure.value)
    assert (entry / "kept.txt").read_bytes() == KEPT and sorted(os.listdir(target)) == [name]


# An entry another process keeps putting in the way of a folder copy's move, as the system's
# error of each rename says (ENOTEMPTY here; EEXIST and ENOTDIR go the same way): after three
# plans the copy gives up saying so, the target as it was (the shim fails each plan's first move).
def test_a_copy_that_meets_an_entry_in_its_way_says_what_happened(tmp_path, move_shim, errno_=39, error="OSError"):
    source = source_tree(tmp_path / "src")
    target = tmp_path / "archive-staging-target"
    target.mkdir()
    (target / "earlier.txt").write_text("earlier")
    done = in_child("copy", source, target, env=with_shim(move_shim, FAIL_AT_MOVE="1,2,3", FAIL_ERRNO=errno_))
    assert (done.returncode, done.error["type"], done.error["errno"]) == (STOPPED, error, errno_), done
    assert "another process put an entry in the way of this copy while it moved its files into place, 3 times: " \
           "the target is as it was" in done.error["text"], done.error
    assert done.error["filename"].startswith(str(target)), done.error
    assert os.listdir(target) == ["earlier.txt"]


@pytest.mark.parametrize("onto", ["a new folder", "an earlier copy"])
def test_a_folder_copy_onto_a_folder_named_as_its_aside_folder(tmp_path, onto):
    source = source_tree(tmp_path / "src")
    target = tmp_path / "replaced"
    if onto == "an earlier copy":
        shutil.copytree(source, target)
    rq.tools.save_data(str(source), "", "copy", str(target))
    assert files_of(target) == files_of(source) and not stagings(target)


def test_a_staging_folder_kept_with_the_earlier_files_outlives_the_next_copy(tmp_path, move_shim):
    # the move's third step fails, and so does the undo's putting back of the file it set aside
    source = source_tree(tmp_path / "src")
    target = tmp_path / "archive-staging-target"
    shutil.copytree(source, target)
    (target / "a.txt").write_text("earlier")
    done = in_child("copy", source, target, env=with_shim(move_shim, FAIL_AT_MOVE="3,4", FAIL_ERRNO=5))
    assert done.returncode == STOPPED and "could not be undone" in done.error["text"], done
    [kept] = stagings(target)
    earlier = files_of(target / kept / "replaced")
    with warnings.catch_warnings(record=True) as said:
        warnings.simplefilter("always")
        rq.tools.save_data(str(source), "", "copy", str(target))
    assert files_of(target / kept / "replaced") == earlier and stagings(target) == [kept]
    assert any(str(target / kept) in str(w.message) for w in said)


@pytest.mark.other_users
def test_a_folder_copy_into_a_drop_folder_it_may_not_list(tmp_path):
    # the next copy looks for a killed copy's staging folders beside a new target: here it may not
    top = pathlib.Path(tempfile.mkdtemp(prefix="drop-", dir="/tmp"))
    try:
        top.chmod(0o755)
        source = source_tree(top / "src")
        (top / "drop").mkdir(mode=0o1733)
        (top / "drop").chmod(0o1733)
        done = in_child("copy", source, top / "drop" / "new", user=COLLEAGUE)
        assert done.returncode == 0, done
        assert files_of(top / "drop" / "new") == files_of(source)
    finally:
        shutil.rmtree(top)


@pytest.mark.other_users
def test_team_members_archive_into_one_folder_in_turn(tmp_path):
    # a positive control: each member's staging folder comes and goes, and none is taken for another's
    top = pathlib.Path(tempfile.mkdtemp(prefix="team-", dir="/tmp"))
    try:
        top.chmod(0o755)
        target = top / "team"
        target.mkdir()
        set_acl(target, users={COLLEAGUE: 7}, inherited=True)
        runs = [make_results(top / name, horizons=(300,), symbols=("A",), counts=(), signals=(), run=name + " ")
                for name in ("first", "second", "third")]
        for run in runs:
            for path in [run, *run.rglob("*")]:
                path.chmod(0o775 if path.is_dir() else 0o644)  # shared scripts stay shared
        rq.model.load_and_save_model_info(str(runs[0]), output_dir=str(target))
        done = in_child("archive", runs[1], target, user=COLLEAGUE)
        assert done.returncode == 0, done
        rq.model.load_and_save_model_info(str(runs[2]), output_dir=str(target))
        assert {p: d for p, d in files_of(target).items() if p in files_of(runs[2])} == files_of(runs[2])
        assert sorted(os.listdir(target)) == ["results", "scripts"]
    finally:
        shutil.rmtree(top)
