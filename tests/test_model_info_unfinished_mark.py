"""The unfinished mark an archive leaves in a target it was stopped in: it tells a mixture of two
runs from a finished archive, so nothing may take the target for finished, and nothing may clear
the mark, until an archive has written again every file the stopped one was moving. Each case
walks the mark's life: a kill, then what comes after it, then an archive that makes the target
whole."""
import errno
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import time

import pytest

import ravelquist._ext as rq
from support.archive_child import (MARK, STAGING, STOPPED, child_command, files_of, in_child,  # noqa: F401
                                   move_shim, outcome, with_shim)
from support.results_folder import make_results
from support.limited_child import under_limits
from support.users import COLLEAGUE, THIRD_USER, label



def kept_files(folder):
    """The target's files, its mark included, but for a killed archive's staging leftover, which
    the next archive removes."""
    return {path: data for path, data in files_of(folder).items() if not path.startswith(STAGING)}


def unfinished(folder):
    return re.escape(f"the report in '{folder}' is unfinished: an archive into it was stopped")


def is_report_file(path):
    return pathlib.PurePath(path).parent.name in ("boosters", "plots")


def archive(source, target, **filters):
    return rq.model.load_and_save_model_info(str(source), output_dir=str(target), **filters)


@pytest.fixture
def runs(tmp_path):
    """Two runs of two horizons, the first archived into the target."""
    first = make_results(tmp_path / "first", run="first ")
    second = make_results(tmp_path / "second", run="second ")
    target = tmp_path / "archive"
    archive(first, target)
    return first, second, target


def whole_after(tmp_path, target, *archives):
    """The target's files after `archives` ((source, pred_horizon) each) taken whole on a copy of it."""
    copy = tmp_path / f"whole-{len(list(tmp_path.iterdir()))}"
    shutil.copytree(target, copy, symlinks=True)
    for source, horizon in archives:
        archive(source, copy, pred_horizon=horizon)
    return files_of(copy)


@pytest.fixture(scope="module")
def moves(tmp_path_factory, move_shim):
    """`moves(horizon)`: the moves of an archive of the second run's `horizon` (None: both) onto
    the first run's archive, by their paths in the target, logged once per horizon: every test
    archives runs of the same layout."""
    logged = {}

    def of(horizon):
        if horizon not in logged:
            root = tmp_path_factory.mktemp("moves")
            target = root / "archive"
            archive(make_results(root / "first", run="first "), target)
            log = root / "moves.log"
            done = in_child("archive", make_results(root / "second", run="second "), target, pred_horizon=horizon,
                            env=with_shim(move_shim, MOVE_LOG=log))
            assert done.returncode == 0, done.stderr
            logged[horizon] = [os.path.relpath(path, target) for path in log.read_text().splitlines()]
        return logged[horizon]

    return of


def kill_halfway(moves, source, target, shim, horizon=300):
    """Archives `source`'s `horizon` into the target, killed halfway through its boosters and
    figures: the target then holds both runs' files."""
    moved = moves(horizon)
    first_report = [is_report_file(p) for p in moved].index(True)
    done = in_child("archive", source, target, pred_horizon=horizon,
                    env=with_shim(shim, KILL_AT_MOVE=(first_report + len(moved)) // 2 + 1))
    assert done.returncode == -signal.SIGKILL, done.stderr
    assert (target / MARK).exists()


def refused_as_unfinished(target):
    with pytest.raises(FileNotFoundError, match=unfinished(target)) as refusal:
        rq.model.ModelInfo(str(target), None, None, None).load_all()
    return str(refusal.value)


# Every way of reading a folder: each is refused on one killed target.
LOADS = {
    "load_all": lambda target, later: rq.model.ModelInfo(str(target), None, None, None).load_all(),
    "load_and_save_model_info": lambda target, later: rq.model.load_and_save_model_info(str(target)),
    "archive from it": lambda target, later: archive(target, later),
}


def test_a_load_of_a_target_an_archive_was_stopped_in_is_refused(tmp_path, runs, moves, move_shim):
    _, second, target = runs
    expected = whole_after(tmp_path, target, (second, 300))
    kill_halfway(moves, second, target, move_shim)
    later = tmp_path / "later"
    for name, load in LOADS.items():
        with pytest.raises(FileNotFoundError, match=unfinished(target)):
            load(target, later)
        assert not later.exists(), name
    archive(second, target, pred_horizon=300)
    assert files_of(target) == expected and MARK not in os.listdir(target)
    rq.model.load_and_save_model_info(str(target))


def test_an_undone_archive_leaves_the_mark_as_it_found_it(tmp_path, runs, moves, move_shim):
    _, second, target = runs
    expected = whole_after(tmp_path, target, (second, 300))
    kill_halfway(moves, second, target, move_shim)
    killed = kept_files(target)
    # failing at the first, the second or the last move: each undone archive leaves the target,
    # its mark's bytes included, as the kill left it
    for at in (1, 2, len(moves(300))):
        done = in_child("archive", second, target, pred_horizon=300,
                        env=with_shim(move_shim, FAIL_AT_MOVE=at, FAIL_ERRNO=errno.EIO))
        assert (done.returncode, done.error and done.error["errno"]) == (STOPPED, errno.EIO), (at, done.stderr)
        assert kept_files(target) == killed, at
        assert sorted(os.listdir(target)) == [MARK, "results", "scripts"], at
        refused_as_unfinished(target)
    archive(second, target, pred_horizon=300)
    assert files_of(target) == expected and MARK not in os.listdir(target)


def test_an_archive_of_another_horizon_keeps_the_mark_of_the_stopped_one(tmp_path, runs, moves, move_shim):
    _, second, target = runs
    expected = whole_after(tmp_path, target, (second, 60), (second, 300))
    kill_halfway(moves, second, target, move_shim, horizon=300)
    archive(second, target, pred_horizon=60)
    # what the stopped archive of ret-300 was moving is still a mixture: the mark names it
    message = refused_as_unfinished(target)
    named = re.findall(r"'(results/[^']*)'", message)
    assert named and all(name.startswith("results/ret-300/") for name in named), message
    archive(second, target, pred_horizon=300)
    assert files_of(target) == expected and MARK not in os.listdir(target)
    rq.model.load_and_save_model_info(str(target))


def test_a_stopped_archive_of_another_horizon_is_kept_in_the_mark_of_the_next(tmp_path, runs, moves, move_shim):
    # two kills of two horizons: one whole archive of each is needed before the mark goes
    _, second, target = runs
    expected = whole_after(tmp_path, target, (second, 300), (second, 60))
    kill_halfway(moves, second, target, move_shim, horizon=300)
    kill_halfway(moves, second, target, move_shim, horizon=60)
    archive(second, target, pred_horizon=300)
    assert re.findall(r"'results/(ret-\d+)/", refused_as_unfinished(target)) and MARK in os.listdir(target)
    archive(second, target, pred_horizon=60)
    assert files_of(target) == expected and MARK not in os.listdir(target)


def test_an_earlier_builds_empty_mark_stays_until_the_whole_results_folder_is_written_again(tmp_path, runs):
    first, second, target = runs
    (target / MARK).write_bytes(b"")
    archive(second, target, pred_horizon=60)
    assert "results/ret-300/" in refused_as_unfinished(target)
    archive(second, target, pred_horizon=300)
    assert MARK not in os.listdir(target)
    rq.model.load_and_save_model_info(str(target))


def test_a_move_that_cannot_be_undone_says_the_target_is_left_unfinished(tmp_path, runs, moves, move_shim):
    _, second, target = runs
    expected = whole_after(tmp_path, target, (second, None))
    failed = str(target / moves(None)[1])
    # the second move replaces a meta file; putting that file back (the next rename) fails too
    done = in_child("archive", second, target, env=with_shim(move_shim, FAIL_AT_MOVE="2,3", FAIL_ERRNO=errno.EIO))
    assert done.returncode == STOPPED, done.stderr
    error = done.error
    assert (error["errno"], error["filename"], error["filename2"]) == (errno.EIO, failed, None)
    assert f"could not be undone: '{target}' is left unfinished ('{MARK}')" in error["text"]
    assert "archive into it again" in error["text"]
    assert sorted(os.listdir(target)) == [STAGING, MARK, "results", "scripts"]
    refused_as_unfinished(target)
    archive(second, target)
    assert files_of(target) == expected and sorted(os.listdir(target)) == ["results", "scripts"]


# The target folder is shared and sticky; the mark the kill left is a colleague's. Where this
# user owns the folder, it may replace the mark and make the target whole; elsewhere the archive
# is refused before any change, naming the mark, its owner and what to do.
@pytest.mark.root
@pytest.mark.parametrize("folder_owner, mode, refused", [
    (THIRD_USER, 0o1777, True),
    (COLLEAGUE, 0o3775, True),
    (0, 0o1777, False),
])
def test_another_users_mark_in_a_sticky_target(tmp_path, runs, moves, move_shim, folder_owner, mode, refused):
    _, second, target = runs
    expected = whole_after(tmp_path, target, (second, 300))
    kill_halfway(moves, second, target, move_shim)
    os.chown(target / MARK, COLLEAGUE, COLLEAGUE)
    os.chown(target, folder_owner, os.getegid())
    target.chmod(mode)
    killed = kept_files(target)

    done = in_child("archive", second, target, pred_horizon=300, ordinary_user=True)
    if not refused:
        assert done.returncode == 0, done.stderr
        assert files_of(target) == expected and MARK not in os.listdir(target)
        return
    assert done.returncode == STOPPED, done.stderr
    error = done.error
    assert (error["type"], error["filename"]) == ("PermissionError", str(target / MARK)), error
    assert f"its mark '{MARK}' belongs to {label(COLLEAGUE)}" in error["text"]
    assert f"ask {label(COLLEAGUE)} to archive into it again" in error["text"]
    assert kept_files(target) == killed and sorted(os.listdir(target)) == [MARK, "results", "scripts"]
    # the mark's owner (here root, who may) makes it whole
    archive(second, target, pred_horizon=300)
    assert files_of(target) == expected and MARK not in os.listdir(target)


def test_two_archives_into_one_new_folder_at_once(tmp_path, move_shim):
    # each mkdir slowed down as on a network file system, so that both make the new folders
    source = make_results(tmp_path / "model", horizons=(300,))
    target = tmp_path / "new" / "deeper" / "arch"
    env = {**os.environ, **with_shim(move_shim, MKDIR_DELAY_MS=60)}
    start_at = time.time() + 1.5  # once both have loaded the library
    children = [subprocess.Popen(child_command("archive", source, target, start_at=start_at), stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, env=env) for _ in range(2)]
    done = [outcome(child.wait(timeout=300), *child.communicate()) for child in children]
    assert any(d.returncode == 0 for d in done), [(d.error, d.stderr) for d in done]
    for d in done:
        assert d.returncode == 0 or (d.error and d.error["type"]) == "BlockingIOError", (d.error, d.stderr)
    assert files_of(target) == files_of(source)
    assert sorted(os.listdir(target)) == ["results", "scripts"]


OPEN_FILE_LIMITS = (*range(4, 11), 16, 17, 18)  # the higher ones run out while copying the scripts


# An archive short of file descriptors may fail; what it leaves is then the target as it was,
# with no staging folder, and its error names no hidden path.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer runtime needs descriptors of its own to check memory")
@pytest.mark.parametrize("onto", ["a new folder", "an earlier archive"])
def test_an_archive_short_of_file_descriptors_leaves_nothing_behind(tmp_path, onto):
    source = make_results(tmp_path / "second", horizons=(300,), run="second ")
    for a in range(30):  # a scripts folder of many folders, as a package's are
        for b in range(30):
            (source / "scripts" / f"p{a}" / f"q{b}").mkdir(parents=True)
    first = make_results(tmp_path / "first", horizons=(300,), run="first ")
    targets = {limit: tmp_path / f"new-{limit}" / "deeper" / "arch" for limit in OPEN_FILE_LIMITS}
    for target in targets.values():
        if onto == "an earlier archive":
            archive(first, target)
    before = {limit: files_of(target) if target.exists() else None for limit, target in targets.items()}
    failures = under_limits("rq.model.load_and_save_model_info(source, output_dir=target)", source, targets)
    for (limit, target), error in zip(targets.items(), failures):
        if error is None:
            assert files_of(target) == {**(before[limit] or {}), **files_of(source)}, limit
            continue
        assert error["errno"] == errno.EMFILE and STAGING not in error["text"], (limit, error)
        if before[limit] is None:
            assert not target.parents[1].exists(), limit
        else:
            assert files_of(target) == before[limit], limit
            assert sorted(os.listdir(target)) == ["results", "scripts"], limit


@pytest.mark.parametrize("leftover", ["", STAGING])
def test_a_folder_holding_no_report_is_refused_naming_what_it_lacks(tmp_path, leftover):
    folder = tmp_path / "arch"
    (folder / leftover).mkdir(parents=True, exist_ok=True)
    with pytest.raises(FileNotFoundError, match="no report in this folder: it has no 'results' folder") as refusal:
        archive(folder, tmp_path / "later")
    assert refusal.value.filename == str(folder / "results")
    assert not (tmp_path / "later").exists()


HEADER = b"ravelquist archive unfinished 1\n"


# Whatever a mark holds, a load is refused and an archive of the whole run settles it.
@pytest.mark.parametrize("mark", [
    b"",
    HEADER,
    HEADER + b"results/ret-300/A/boosters/model.txt",  # its last entry torn
    HEADER + b"\x00\x00results/meta/init_score.json\x00results/meta/init_score.json\x00",
    HEADER + b"results/\xe9\x00",
])
def test_any_mark_refuses_a_load_and_a_whole_archive_settles_it(tmp_path, runs, mark):
    _, second, target = runs
    (target / MARK).write_bytes(mark)
    refused_as_unfinished(target)
    archive(second, target)
    assert MARK not in os.listdir(target)
    rq.model.load_and_save_model_info(str(target))


def archive_settles(second, target):
    """An archive of the whole second run makes the target whole: no mark, and a load goes on."""
    archive(second, target)
    assert MARK not in os.listdir(target)
    rq.model.load_and_save_model_info(str(target))


def not_a_mark(path, what, owner, why=None):
    """The words that name what stands at the mark's name `path`, which is no mark."""
    said = (f"'{path}' is {what} that belongs to {label(owner)}, at the name where an archive or copy keeps its "
            "unfinished mark, and no archive or copy made it")
    return said + (f" ({why})" if why else "")


# A file at the mark's name that is no mark (it does not begin as one, or it lists a name no
# archive writes, each of which a lookup would find outside the target or at no file it moves):
# a load says what it is, and an archive is refused before any change, the file left as it is
# and nothing outside the target looked at.
@pytest.mark.parametrize("content, why", [
    (b"\x00\xff not a mark", "it does not begin as a mark does"),
    *[(HEADER + listed + b"\x00results/meta/init_score.json\x00",
       f"it lists '{shown}', which is no plain path below 'results' or 'scripts'")
      for listed, shown in [(b"../outside/file", "../outside/file"), (b".", "."), (b"results", "results"),
                            (MARK.encode(), MARK), (b"results/../../outside/file", "results/../../outside/file"),
                            (b"/etc/passwd", "/etc/passwd"), (b"../\xe9", "../\\xe9")]],
])
def test_a_file_at_the_marks_name_that_is_no_mark_is_left_as_it_is(tmp_path, runs, content, why):
    _, second, target = runs
    (tmp_path / "outside").mkdir()
    (tmp_path / "outside" / "file").write_bytes(b"a file of the user's, outside the target")
    mark = target / MARK
    mark.write_bytes(content)
    mark.chmod(0o600)
    found, before = os.lstat(mark), files_of(target)
    said = not_a_mark(mark, "a file", os.geteuid(), why)
    with pytest.raises(FileNotFoundError) as load:
        rq.model.ModelInfo(str(target), None, None, None).load_all()
    assert str(load.value) == (f"the report in '{target}' may be unfinished: {said}, so whether one was stopped in "
                               "it cannot be told; move it away, then archive or copy into it again")
    with pytest.raises(FileExistsError) as refusal:
        archive(second, target)
    assert (refusal.value.errno, refusal.value.filename) == (errno.EEXIST, str(mark))
    assert refusal.value.strerror == (f"{said}: it was left as it is, and nothing was archived; move it away, then "
                                      "archive into it again")
    now = os.lstat(mark)
    assert (now.st_ino, now.st_mode, now.st_uid) == (found.st_ino, found.st_mode, found.st_uid)
    assert files_of(target) == before and sorted(os.listdir(target)) == [MARK, "results", "scripts"]
    assert (tmp_path / "outside" / "file").read_bytes() == b"a file of the user's, outside the target"
    mark.unlink()
    archive_settles(second, target)


# Whatever entry stands at the mark's name, a load is refused without opening it, saying what it
# is, and an archive replaces it (never writing where a link leads) and makes the target whole.
@pytest.mark.parametrize("shape", ["empty folder", "link loop", "link to a folder", "dangling link", "link to a file"])
def test_any_entry_at_the_marks_name_refuses_a_load_and_an_archive_replaces_it(tmp_path, runs, shape):
    _, second, target = runs
    mark = target / MARK
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "kept").write_bytes(b"kept")
    if shape == "empty folder":
        mark.mkdir()
    elif shape == "link loop":
        mark.symlink_to(MARK)
    elif shape == "link to a folder":
        mark.symlink_to(elsewhere)
    elif shape == "dangling link":
        mark.symlink_to(elsewhere / "made")
    else:
        mark.symlink_to(elsewhere / "kept")
    what = "a folder" if shape == "empty folder" else "a link"
    with pytest.raises(FileNotFoundError, match=re.escape(not_a_mark(mark, what, os.geteuid()) + ", so whether")):
        rq.model.ModelInfo(str(target), None, None, None).load_all()
    archive_settles(second, target)
    assert sorted(os.listdir(elsewhere)) == ["kept"] and (elsewhere / "kept").read_bytes() == b"kept"


# A folder at the mark's name that the archive may not remove (it holds a user's file) is left as
# it is: the archive is refused before any change, naming it and what to do.
def test_a_folder_holding_files_at_the_marks_name_refuses_the_archive_before_any_change(tmp_path, runs):
    _, second, target = runs
    (target / MARK).mkdir()
    (target / MARK / "notes.txt").write_bytes(b"a user's notes")
    before = files_of(target)
    with pytest.raises(OSError) as refusal:
        archive(second, target)
    assert refusal.value.filename == str(target / MARK)
    assert "is a folder, at the name where an archive keeps its unfinished mark" in str(refusal.value)
    assert "move it out of the target, then archive into it again" in str(refusal.value)
    assert files_of(target) == before and sorted(os.listdir(target)) == [MARK, "results", "scripts"]
    shutil.rmtree(target / MARK)
    archive_settles(second, target)


# A mark this user cannot read: a load is refused as unfinished, as for any mark, and an archive
# by a user who may replace it takes it as standing for every file and makes the target whole.
@pytest.mark.root
@pytest.mark.parametrize("owner, mode, folder_mode", [
    (0, 0o000, 0o755),  # its owner's, left unreadable
    (COLLEAGUE, 0o600, 0o2775),  # a colleague's, left by a kill under umask 077, in a team folder
])
def test_an_unreadable_mark_refuses_a_load_and_an_archive_makes_the_target_whole(tmp_path, runs, owner, mode,
                                                                                  folder_mode):
    _, second, target = runs
    (target / MARK).write_bytes(HEADER + b"results/meta/init_score.json\x00")
    os.chown(target / MARK, owner, owner)
    (target / MARK).chmod(mode)
    target.chmod(folder_mode)
    load = in_child("load", target, ordinary_user=True)
    assert load.returncode == STOPPED, load.stderr
    assert load.error["type"] == "FileNotFoundError" and re.match(unfinished(target), load.error["text"]), load.error
    done = in_child("archive", second, target, ordinary_user=True)
    assert done.returncode == 0, done.stderr
    assert MARK not in os.listdir(target)
    rq.model.load_and_save_model_info(str(target))


# A mark far larger than any archive writes (sparse) is never read whole: under an address-space
# limit below its size, a load is refused as unfinished at once and an archive makes the target
# whole.
HUGE_MARK_CHILD = """
import resource, sys
import ravelquist._ext as rq

resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))
source, target = sys.argv[1], sys.argv[2]
try:
    rq.model.ModelInfo(target, None, None, None).load_all()
    sys.exit("loaded")
except FileNotFoundError as e:
    assert "is unfinished" in str(e), e
rq.model.load_and_save_model_info(source, output_dir=target)
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer runtime reserves more address space than the limit")
def test_a_huge_mark_is_never_read_whole(runs):
    _, second, target = runs
    with open(target / MARK, "wb") as f:
        f.write(HEADER)
        f.truncate(16 << 30)
    done = subprocess.run([sys.executable, "-c", HUGE_MARK_CHILD, str(second), str(target)], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert MARK not in os.listdir(target)


# A file renamed to the mark's name after the write judged that name, just as it begins: it was
# never judged, so it is not set aside with the staging folder (which would remove it), but put
# back as that very file, and the write refused before any move.
@pytest.mark.parametrize("how", ["copy", "archive"])
def test_a_file_put_at_the_marks_name_as_a_write_begins_is_left_as_it_is(tmp_path, runs, move_shim, how):
    _, second, target = runs
    before = files_of(target)
    secret = target / "secret.txt"
    secret.write_bytes(b"a file renamed there by a colleague\n")
    planted = os.stat(secret)
    done = in_child(how, second, target, env=with_shim(move_shim, PLANT_AT_MARK=secret))
    assert done.returncode == STOPPED, done.stderr
    verb = "copied" if how == "copy" else "archived"
    assert (done.error["type"], done.error["errno"]) == ("FileExistsError", errno.EEXIST), done.error
    assert (f"is a file that belongs to {label(os.geteuid())}, at the name where an archive or copy keeps its "
            f"unfinished mark, and no archive or copy made it (it was put there as this {how} began): it was left "
            f"as it is, and nothing was {verb}") in done.error["text"]
    found = os.stat(target / MARK, follow_symlinks=False)
    assert (found.st_ino, (target / MARK).read_bytes()) == (planted.st_ino, b"a file renamed there by a colleague\n")
    (target / MARK).unlink()
    assert files_of(target) == before and not [n for n in os.listdir(target) if n.endswith(".partial")]
