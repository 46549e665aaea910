"""Team work in a folder with the set-group-ID bit (2775, or 3775): two members, each with a
primary group of its own and the team's group besides, archive and copy onto one another's work in
turn, under umask 002. What an archive or a folder copy makes there takes the team's group and
keeps the bit on its folders, so that the next member may write it; the staging folder stays
private to its user. The members run as real users the system knows (their user and group
entries given to their children in a mount namespace of the children's own)."""
import errno
import os
import pathlib
import stat

import pytest

from support.archive_child import in_child, move_shim, named_users, steps_in_child, with_shim  # noqa: F401
from support.results_folder import make_results
from support.staging_entries import reachable_top, source_tree, team_folder
from support.users import OTHER_USERS, TEAM

FIRST, SECOND = OTHER_USERS
MEMBERS = {uid: f"member{uid}" for uid in OTHER_USERS}
SHARED, PRIVATE = 0o002, 0o022  # the team's umask, and a member's who forgot it

pytestmark = pytest.mark.root


@pytest.fixture
def top():
    with reachable_top("team-") as path:
        yield path


def own_work(top, uid):
    """The member's results folder and a folder to copy, theirs, made as under umask 002; each
    file says whose it is."""
    run = make_results(top / f"run{uid}", horizons=(300,), symbols=("A",), counts=(), signals=(), run=f"{uid} ")
    tree = top / f"tree{uid}"
    for rel in ("a.txt", "sub/b.txt", "sub/deeper/c.txt"):
        (tree / rel).parent.mkdir(parents=True, exist_ok=True)
        (tree / rel).write_text(f"{rel} of {uid}")
    for path in [run, *run.rglob("*"), tree, *tree.rglob("*")]:
        os.chown(path, uid, uid)
        path.chmod(0o775 if path.is_dir() else 0o664)
    return run, tree


def not_the_teams(folder):
    """`folder` and the entries below it that lack the team's group, or, a folder, the bit."""
    return [str(p) for p in [folder, *folder.rglob("*")]
            if p.stat().st_gid != TEAM or (p.is_dir() and not p.stat().st_mode & stat.S_ISGID)]


def texts(folder):
    return {p.relative_to(folder).as_posix(): p.read_text() for p in pathlib.Path(folder).rglob("*.txt")}


# The team folder's bits, and its members in turn: each onto the other's work.
@pytest.mark.other_users
@pytest.mark.parametrize("bits, turns", [(0o2775, (FIRST, SECOND, FIRST)), (0o3775, (FIRST, SECOND))],
                         ids=["2775", "3775"])
def test_team_members_archive_and_copy_onto_one_anothers_work_in_turn(top, bits, turns):
    wrap = named_users(top / "etc", MEMBERS, {TEAM: ("team", list(MEMBERS))})
    if wrap is None:
        pytest.skip("no mount namespace here to give the members' children their user entries")
    team = team_folder(top / "team")
    team.chmod(bits)
    work = {uid: own_work(top, uid) for uid in MEMBERS}
    # the first member's link to its next run, not made yet, and a folder of its own, 2755
    os.symlink("run42", team / "latest")
    os.lchown(team / "latest", FIRST, FIRST)
    mine = team / "mine"
    mine.mkdir()
    os.chown(mine, FIRST, TEAM)
    mine.chmod(0o2755)
    # besides, the second member copies with its umask 022 onto the first's link to a folder the
    # first may make in the team folder, and into the first's own folder, which it may not write
    besides = {SECOND: [("copy", work[SECOND][1], team / "latest", PRIVATE), ("copy", work[SECOND][1], mine, SHARED)]}
    sticky = bool(bits & stat.S_ISVTX)  # where no write follows another user's link
    for uid in turns:
        run, tree = work[uid]
        said = steps_in_child([("archive", run, team / "arch", SHARED), ("copy", tree, team / "copy", SHARED),
                               *besides.get(uid, [])], user=uid, groups=(TEAM,), wrap=wrap)
        assert said[:2] == [None, None], said
        if uid == SECOND:
            assert (said[2] is None) != sticky, said
            assert (said[3]["errno"], said[3]["filename"], said[3]["filename2"]) == (errno.EACCES, str(mine), None)
            assert str(tree) not in said[3]["text"], said  # the readable source is not blamed

    run, tree = work[turns[-1]]
    assert texts(team / "copy") == texts(tree)
    assert {k: v for k, v in texts(team / "arch").items() if k in texts(run)} == texts(run)
    assert not_the_teams(team / "arch") + not_the_teams(team / "copy") == []
    if not sticky:
        assert texts(team / "run42") == texts(work[SECOND][1]) and os.stat(team / "run42").st_uid == SECOND
        assert not_the_teams(team / "run42") == []
    assert [p.name for p in team.iterdir() if p.name.startswith(".")] == []  # no staging folder stays


def test_a_copys_staging_folder_in_a_team_folder_is_private_and_of_the_teams_group(top, move_shim):
    # killed at its first move, the copy leaves its staging folder as it was while it ran
    team = team_folder(top / "team")
    target = team / "archive-staging-target"  # the shim counts moves out of '.archive-staging...' folders
    target.mkdir()
    done = in_child("copy", source_tree(top / "src"), target, env=with_shim(move_shim, KILL_AT_MOVE=1))
    assert done.returncode == -9, done
    [staging] = [p for p in target.iterdir() if p.name.endswith(".partial")]
    assert stat.S_IMODE(staging.stat().st_mode) == 0o2700
    assert not_the_teams(staging) == []


def modes(folder, uid=None):
    """The bits of `folder` and of every entry below it (those of the user `uid` alone, where
    given), by kind, and their groups."""
    entries = [p for p in [folder, *folder.rglob("*")] if uid is None or p.stat().st_uid == uid]
    return ({("folder" if p.is_dir() else "file", stat.S_IMODE(p.stat().st_mode)) for p in entries},
            {p.stat().st_gid for p in entries})


def kept_from_the_team(work, uid):
    """`work` made the member `uid`'s, kept from the team: folders 0750, files 0640, of the
    member's own group."""
    for path in [work, *work.rglob("*")]:
        os.chown(path, uid, uid)
        path.chmod(0o750 if path.is_dir() else 0o640)
    return work


# A member copies or archives work kept from the team into the team folder under umask 077, into a
# new folder or onto the other member's work there (made under umask 002): what takes the team's
# group shows the team no right that both the source's bits and the umask do not allow, whether
# copied or written anew (the archive writes its meta files anew from what it read), so the other
# member reads none of it. The team's own work, under umask 002, goes in as ever.
@pytest.mark.other_users
@pytest.mark.parametrize("how, onto_theirs", [("copy", False), ("copy", True), ("archive", False), ("archive", True)])
def test_what_a_member_puts_into_a_team_folder_gives_the_team_no_more_than_the_umask_lets_it(top, how, onto_theirs):
    wrap = named_users(top / "etc", MEMBERS, {TEAM: ("team", list(MEMBERS))})
    if wrap is None:
        pytest.skip("no mount namespace here to give the members' children their user entries")
    team = team_folder(top / "team")
    pick = 0 if how == "archive" else 1  # own_work's results folder, or its folder to copy
    if onto_theirs:
        theirs = own_work(top, SECOND)[pick]
        assert steps_in_child([(how, theirs, team / "kept", SHARED)], user=SECOND, groups=(TEAM,), wrap=wrap) == [None]
    if how == "archive":
        kept = make_results(top / "kept", horizons=(300,), symbols=("A",), counts=(), signals=(), run="kept ")
    else:
        kept = source_tree(top / "kept")
    kept_from_the_team(kept, FIRST)
    shared = own_work(top, FIRST)[pick]  # 0775 and 0664
    said = steps_in_child([(how, kept, team / "kept", 0o077), (how, shared, team / "shared", SHARED)],
                          user=FIRST, groups=(TEAM,), wrap=wrap)
    assert said == [None, None]
    assert {k: v for k, v in texts(team / "kept").items() if k in texts(kept)} == texts(kept)
    assert modes(team / "kept", FIRST)[1] == {TEAM}
    assert modes(team / "kept", FIRST)[0] <= {("folder", 0o2700), ("file", 0o600)}
    if not onto_theirs:
        assert modes(team / "kept") == ({("folder", 0o2700), ("file", 0o600)}, {TEAM})
    assert modes(team / "shared") == ({("folder", 0o2775), ("file", 0o664)}, {TEAM})
