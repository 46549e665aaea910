"""The unfinished mark lies in folders colleagues may write, so what stands at its name is judged,
never trusted: a file that is no mark is left as it is, a mark listing a name whose way passes a
link is no mark, the entry found there goes back as that very entry when a write is undone (its
owner, bits and bytes), and the messages say what is true. The members run as real users (named
in a mount namespace of their children's own), each with a group of its own and the team's
besides, in a 2775 team folder."""
import errno
import os
import pathlib
import shutil
import stat
import subprocess

import pytest

import ravelquist._ext as rq
from support.archive_child import MARK, files_of, move_shim, named_users, steps_in_child, with_shim  # noqa: F401
from support.results_folder import make_results
from support.staging_entries import reachable_top, TEAM, source_tree, team_folder
from support.users import OTHER_USERS, as_user, label

FIRST, SECOND = OTHER_USERS
MEMBERS = {FIRST: f"member{FIRST}", SECOND: f"member{SECOND}"}
SHARED = 0o002  # the team's umask
COPY_HEADER = b"ravelquist copy unfinished 1\n"
ARCHIVE_HEADER = b"ravelquist archive unfinished 1\n"
SECRET = b"a member's salary, kept from the team\n"

pytestmark = pytest.mark.root


@pytest.fixture
def top():
    with reachable_top("marks-") as path:
        yield path


@pytest.fixture
def wrap(top):
    wrapped = named_users(top / "etc", MEMBERS, {TEAM: ("team", list(MEMBERS))})
    if wrapped is None:
        pytest.skip("no mount namespace here to give the members' children their user entries")
    return wrapped


def members(path, uid, folder_mode=0o2775, file_mode=0o664):
    """`path` and everything below it made the member `uid`'s, of the team's group, as written
    under umask 002 in the team folder."""
    for entry in [path, *pathlib.Path(path).rglob("*")]:
        os.lchown(entry, uid, TEAM)
        if not entry.is_symlink():
            entry.chmod(folder_mode if entry.is_dir() else file_mode)
    return path


def entry_at(path):
    """What makes an entry that very entry: its inode, bits, owner, group and bytes."""
    st = os.lstat(path)
    return st.st_ino, stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid, pathlib.Path(path).read_bytes()


def not_a_mark(path, what, owner, why=None):
    said = (f"'{path}' is {what} that belongs to {owner}, at the name where an archive or copy keeps its "
            "unfinished mark, and no archive or copy made it")
    return said + (f" ({why})" if why else "")


# A member's file of their own, made under umask 077, that a colleague renamed to the mark's name
# in the member's copy and archive: the member's next copy and archive under umask 002 leave it as
# it is, never reading it into a file of the team's, and say what it is and whose. Loading a
# colleague's archive private to its owner (2700) names the folder the member may not enter.
@pytest.mark.other_users
def test_a_members_file_renamed_to_the_marks_name_is_left_as_it_is(top, wrap):
    team = team_folder(top / "team")
    tree = members(source_tree(top / "tree"), FIRST)
    run = members(make_results(top / "run", horizons=(300,), symbols=("A",), counts=(), signals=()), FIRST)
    # the member's earlier copy and archive, as they left them
    copied = members(shutil.copytree(tree, team / "copy"), FIRST)
    archived = team / "arch"
    rq.model.load_and_save_model_info(str(run), output_dir=str(archived))
    members(archived, FIRST)
    found = {}
    for target in (copied, archived):
        secret = target / "secret.txt"
        secret.write_bytes(SECRET)
        os.chown(secret, FIRST, TEAM)
        secret.chmod(0o600)
        subprocess.run([*as_user(SECOND, (TEAM,)), "mv", secret, target / MARK], check=True)
        found[target] = entry_at(target / MARK), files_of(target)
    closed = members(make_results(top / "closed", horizons=(300,), symbols=("A",), counts=(), signals=()), SECOND)
    closed.chmod(0o2700)

    said = steps_in_child([("copy", tree, copied, SHARED), ("archive", run, archived, SHARED),
                           ("load", closed, "", SHARED)], user=FIRST, groups=(TEAM,), wrap=wrap)
    for (target, verb, done), error in zip([(copied, "copy", "copied"), (archived, "archive", "archived")], said):
        mark = target / MARK
        words = not_a_mark(mark, "a file", f"'{MEMBERS[FIRST]}'", "it does not begin as a mark does")
        assert error == {"type": "FileExistsError", "errno": errno.EEXIST, "filename": str(mark), "filename2": None,
                         "text": f"[Errno 17] {words}: it was left as it is, and nothing was {done}; move it away, "
                                 f"then {verb} into it again: '{mark}'"}, said
        assert (entry_at(mark), files_of(target)) == found[target]
    assert said[2] == {"type": "PermissionError", "errno": errno.EACCES, "filename": str(closed), "filename2": None,
                       "text": f"[Errno 13] Permission denied: '{closed}'"}, said


def marked_copy(top, name, owner):
    """A copy of the member's in the team folder, marked by `owner`'s mark (0640), and what to copy
    into it. The shim counts moves out of '.archive-staging...' folders: the staging folder takes the
    target's name."""
    target = members(shutil.copytree(source_tree(top / f"{name}-earlier"), top / "team" / f"archive-staging-{name}"),
                     FIRST)
    return members(source_tree(top / f"{name}-new"), FIRST), target, COPY_HEADER + b"sub/b.txt\0", owner


def marked_archive(top, name, owner):
    target = top / "team" / name
    rq.model.load_and_save_model_info(str(make_results(top / f"{name}-first", horizons=(300,), symbols=("A",),
                                                       counts=(), signals=())), output_dir=str(target))
    source = make_results(top / f"{name}-second", horizons=(300,), symbols=("A",), counts=(), signals=(),
                          run="second ")
    return members(source, FIRST), members(target, FIRST), ARCHIVE_HEADER + b"results/ret-300/A/boosters/model.txt\0", owner


# Writes into the team's folder that fail (a failing disk) at the mark's own rename, or at a move:
# the entry found at the mark's name goes back as that very entry, the member's own mark or a
# colleague's, its owner, bits and bytes as they were, and an error at the mark's rename names the
# mark alone, which no source holds. The writes run in turn in one child, whose renames the shim
# counts together (with COUNT_WRITES, the mark's own rename too): the first fails, and the third,
# the first move of the second write after its mark's rename, and the sixth alike.
@pytest.mark.other_users
def test_a_failed_write_puts_back_the_very_entry_found_at_the_marks_name(top, wrap, move_shim):
    team_folder(top / "team")
    cases = [("copy", marked_copy(top, "mark-renamed", FIRST), "the mark's rename"),
             ("copy", marked_copy(top, "move", FIRST), "a move"),
             ("archive", marked_archive(top, "arch", SECOND), "a move")]
    found = {}
    for _, (_, target, listed, owner), _ in cases:
        mark = target / MARK
        mark.write_bytes(listed)
        os.chown(mark, owner, TEAM)
        mark.chmod(0o640)
        found[target] = entry_at(mark), files_of(target)
    shim = shutil.copy(move_shim, top / "shim.so")  # where the member may read it
    said = steps_in_child([(how, source, target, SHARED) for how, (source, target, _, _), _ in cases],
                          env=with_shim(shim, COUNT_WRITES=1, FAIL_AT_MOVE="1,3,6", FAIL_ERRNO=errno.EIO),
                          user=FIRST, groups=(TEAM,), wrap=wrap)
    for (how, (_, target, _, _), failing), error in zip(cases, said):
        mark = target / MARK
        assert error and error["errno"] == errno.EIO, (how, failing, said)
        if failing == "the mark's rename":
            assert (error["filename"], error["filename2"], error["text"]) == (
                str(mark), None, f"[Errno 5] Input/output error: '{mark}'"), error
        assert (entry_at(mark), files_of(target)) == found[target], (how, failing)
        assert [p for p in os.listdir(target) if p.endswith(".partial")] == [], (how, failing)


def colleagues_link_scene(top):
    """The team folder's copy `T` of root's, the user's own 0700 folder beside it, and the
    colleague's link `T/lnk` to that folder."""
    team = team_folder(top / "team")
    target = team / "T"
    rq.tools.save_data(str(source_tree(top / "tree")), "", "copy", str(target))
    private = top / "private"
    (private / "inner").mkdir(parents=True)
    (private / "inner" / "salary.txt").write_bytes(SECRET)
    (private / "bonus.txt").write_bytes(SECRET)
    private.chmod(0o700)
    os.symlink(private, target / "lnk")
    os.lchown(target / "lnk", SECOND, TEAM)
    return target, private


LISTED_BEHIND_LINK = b"lnk/inner/salary.txt\0lnk/inner/nothere.txt\0lnk/inner\0lnk/bonus.txt\0"


# A mark listing names whose way passes a colleague's link into the user's private folder, or
# names outside the target: whoever's mark it is, it is no mark, and the user's copy leaves it as
# it is, looking nothing up behind the link and writing nothing.
@pytest.mark.parametrize("owner, listed, why", [
    (SECOND, LISTED_BEHIND_LINK, "it lists 'lnk/bonus.txt', whose way passes the link 'lnk'"),
    (0, LISTED_BEHIND_LINK, "it lists 'lnk/bonus.txt', whose way passes the link 'lnk'"),
    (0, b"a.txt\0../private/bonus.txt\0", "it lists '../private/bonus.txt', which is no plain path in the folder"),
    (0, b"PRIVATE/inner/salary.txt\0", "it lists 'PRIVATE/inner/salary.txt', which is no plain path in the folder"),
])
def test_a_mark_listing_a_name_through_a_link_is_no_mark(top, owner, listed, why):
    target, private = colleagues_link_scene(top)
    mark = target / MARK
    mark.write_bytes(COPY_HEADER + listed.replace(b"PRIVATE", bytes(private)))
    os.chown(mark, owner, TEAM)
    mark.chmod(0o664)
    found, before = entry_at(mark), files_of(target)
    with pytest.raises(FileExistsError) as refusal:
        rq.tools.save_data(str(source_tree(top / "other")), "", "copy", str(target))
    ask = "" if owner == 0 else f" (or ask {label(owner)} to)"
    assert refusal.value.strerror == (f"{not_a_mark(mark, 'a file', label(owner), why.replace('PRIVATE', str(private)))}"
                                      f": it was left as it is, and nothing was copied; move it away{ask}, then copy "
                                      "into it again")
    assert (entry_at(mark), files_of(target)) == (found, before)


# A colleague's mark in a copy's target that holds no results folder, which nothing else tells
# what it stands for: the user's copy of something else goes on, and leaves it as it is, never
# written into a mark of the user's.
def test_a_colleagues_mark_in_a_copys_target_is_left_as_it_is(top):
    team = team_folder(top / "team")
    target = team / "T"
    rq.tools.save_data(str(source_tree(top / "tree")), "", "copy", str(target))
    mark = target / MARK
    mark.write_bytes(COPY_HEADER + b"a.txt\0sub/deeper/c.txt\0")
    os.chown(mark, SECOND, TEAM)
    mark.chmod(0o640)
    found = entry_at(mark)
    other = top / "other"
    (other / "sub").mkdir(parents=True)
    (other / "sub" / "new.txt").write_text("new")
    rq.tools.save_data(str(other), "", "copy", str(target))
    assert (target / "sub" / "new.txt").read_text() == "new"
    assert entry_at(mark) == found


# A colleague's folder or pipe at the mark's name: a load says what stands there and whose.
@pytest.mark.parametrize("what", ["a folder", "a pipe"])
def test_a_load_names_what_stands_at_the_marks_name(tmp_path, what):
    folder = make_results(tmp_path / "m", horizons=(300,), symbols=("A",), counts=(), signals=())
    mark = folder / MARK
    if what == "a folder":
        mark.mkdir()
        (mark / "notes.txt").write_text("a colleague's notes")
    else:
        os.mkfifo(mark)
    os.lchown(mark, SECOND, SECOND)
    with pytest.raises(FileNotFoundError) as refusal:
        rq.model.ModelInfo(str(folder), None, None, None).load_all()
    assert str(refusal.value) == (f"the report in '{folder}' may be unfinished: "
                                  f"{not_a_mark(mark, what, label(SECOND))}, so whether one was stopped in it cannot "
                                  f"be told; move it away (or ask {label(SECOND)} to), then archive or copy into it "
                                  "again")
