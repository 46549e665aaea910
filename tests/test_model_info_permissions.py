"""The archive as an ordinary user meets it: permission bits count. Researchers protect a
finished report with `chmod -R a-w`, share a group folder with colleagues and leave files behind
in folders others write too. Root ignores the bits, so each archive here runs in a child without
root's override (setpriv drops it: uid 0 then meets the bits as an owner does), and files of
"another user" are chowned to other ids."""
import os
import pathlib
import shutil
import stat
import subprocess
import sys

import pytest

import ravelquist._ext as rq
from support.results_folder import make_results
from support.users import AS_ORDINARY_USER, COLLEAGUE, IS_ROOT, THIRD_USER

STAGING = f".archive-staging-{os.geteuid()}.partial"
STOPPED = 3

pytestmark = pytest.mark.skipif(IS_ROOT and shutil.which("setpriv") is None, reason="needs setpriv to drop root's override")

CHILD = """
import sys
import ravelquist._ext as rq
how, *paths = sys.argv[1:]
try:
    if how == "archive":
        rq.model.load_and_save_model_info(paths[0], output_dir=paths[1])
    else:
        for _ in range(2):
            rq.tools.save_data({"a": 1}, "", "json", paths[0])
except OSError as e:
    print(type(e).__name__, e.errno, e.filename, e.filename2)
    sys.exit(3)
"""


def as_user(how, *paths):
    return subprocess.run([*AS_ORDINARY_USER, sys.executable, "-c", CHILD, how, *map(str, paths)],
                          capture_output=True, text=True, timeout=300)


def files_of(folder):
    folder = pathlib.Path(folder)
    return {p.relative_to(folder).as_posix(): p.read_bytes() for p in folder.rglob("*")
            if p.is_file() and not p.relative_to(folder).as_posix().startswith(".")}


def walk(root):
    yield pathlib.Path(root)
    yield from pathlib.Path(root).rglob("*")


def protect(root):
    """chmod -R a-w"""
    for path in walk(root):
        path.chmod(stat.S_IMODE(path.lstat().st_mode) & ~0o222)


def folder_status(root):
    return {p.relative_to(root).as_posix(): (stat.S_IMODE(p.stat().st_mode), p.stat().st_uid, p.stat().st_gid)
            for p in walk(root) if p.is_dir()}


@pytest.mark.parametrize("protected", ["", "scripts", "results", "scripts/conf"])
@pytest.mark.parametrize("onto", ["a new folder", "an earlier archive"])
def test_a_read_only_report_archives_as_a_writable_one(tmp_path, protected, onto):
    source = make_results(tmp_path / "second", horizons=(300,), run="second ")
    target = tmp_path / "archive"
    if onto == "an earlier archive":
        rq.model.load_and_save_model_info(str(make_results(tmp_path / "first", horizons=(300,), run="first ")),
                                          output_dir=str(target))
    expected = {**(files_of(target) if target.exists() else {}), **files_of(source)}
    protect(source / protected)
    done = as_user("archive", source, target)
    assert done.returncode == 0, done.stdout + done.stderr
    assert files_of(target) == expected
    assert sorted(os.listdir(target)) == ["results", "scripts"]
    # the copy ends with the source's bits: a file's always, a folder's where the archive made it
    assert stat.S_IMODE((target / "scripts/run.py").stat().st_mode) == stat.S_IMODE(
        (source / "scripts/run.py").stat().st_mode)
    if onto == "a new folder":
        for folder in ("scripts", "scripts/conf"):
            assert stat.S_IMODE((target / folder).stat().st_mode) == stat.S_IMODE((source / folder).stat().st_mode)


def test_an_archive_onto_a_protected_archive_is_refused_naming_it(tmp_path):
    target = tmp_path / "archive"
    rq.model.load_and_save_model_info(str(make_results(tmp_path / "first", horizons=(300,))), output_dir=str(target))
    protect(target)
    before = files_of(target)
    done = as_user("archive", make_results(tmp_path / "second", horizons=(300,), run="second "), target)
    assert (done.returncode, done.stdout.split()[:3]) == (STOPPED, ["PermissionError", "13", str(target)])
    assert files_of(target) == before and sorted(os.listdir(target)) == ["results", "scripts"]


def test_the_next_archive_removes_a_read_only_staging_leftover(tmp_path, closed_umask):
    source = make_results(tmp_path / "model", horizons=(300,))
    target = tmp_path / "archive"
    leftover = target / STAGING / "scripts" / "conf"
    leftover.mkdir(parents=True)
    (leftover / "params.json").write_text("{}")
    protect(target / STAGING / "scripts")
    done = as_user("archive", source, target)
    assert done.returncode == 0, done.stdout + done.stderr
    assert sorted(os.listdir(target)) == ["results", "scripts"]
    assert files_of(target) == files_of(source)


@pytest.mark.root
@pytest.mark.parametrize("leftover", [f".archive-staging-{COLLEAGUE}.partial", ".archive-staging.partial"])
def test_another_users_staging_leftover_never_blocks_an_archive(tmp_path, leftover):
    source = make_results(tmp_path / "model", horizons=(300,))
    target = tmp_path / "archive"
    (target / leftover / "results").mkdir(parents=True)
    for path in walk(target / leftover):
        os.chown(path, COLLEAGUE, COLLEAGUE)
    (target / leftover).chmod(0o700)
    done = as_user("archive", source, target)
    assert done.returncode == 0, done.stdout + done.stderr
    assert sorted(os.listdir(target)) == [leftover, "results", "scripts"]
    assert files_of(target) == files_of(source)


@pytest.mark.root
def test_another_users_hidden_leftover_in_a_sticky_folder_never_blocks_a_write(tmp_path):
    shared = tmp_path / "shared"
    shared.mkdir()
    os.chown(shared, THIRD_USER, THIRD_USER)
    shared.chmod(0o1777)
    leftover = shared / ".x.json.partial"
    leftover.write_text("cut short")
    os.chown(leftover, COLLEAGUE, COLLEAGUE)
    done = as_user("write", shared / "x.json")
    assert done.returncode == 0, done.stdout + done.stderr
    assert (shared / "x.json").read_text().replace(" ", "").replace("\n", "") == '{"a":1}'
    # nothing read it, nothing removed it, and no second leftover stays
    assert leftover.read_text() == "cut short"
    assert sorted(os.listdir(shared)) == [".x.json.partial", "x.json"]


@pytest.mark.root
def test_a_colleagues_archive_in_a_group_shared_folder(tmp_path):
    shared = tmp_path / "shared"
    target = shared / "archive"
    shared.mkdir()
    rq.model.load_and_save_model_info(str(make_results(tmp_path / "first", horizons=(300,), run="first ")),
                                      output_dir=str(target))
    # the colleague's archive: their own, group-writable, new folders keeping the group (setgid)
    for path in walk(shared):
        os.chown(path, COLLEAGUE, os.getegid())
        path.chmod(0o2775 if path.is_dir() else 0o664)
    second = make_results(tmp_path / "second", horizons=(300,), run="second ")
    for path in walk(second / "scripts"):
        if path.is_dir():
            path.chmod(0o777)  # a source's world-writable folders
    expected = {**files_of(target), **files_of(second)}
    shared_folders = folder_status(target)

    done = as_user("archive", second, target)
    assert done.returncode == 0, done.stdout + done.stderr
    assert files_of(target) == expected
    # the folders the target had keep their bits, owner, group and setgid
    assert {k: v for k, v in folder_status(target).items() if k in shared_folders} == shared_folders
    assert sorted(os.listdir(target)) == ["results", "scripts"]
