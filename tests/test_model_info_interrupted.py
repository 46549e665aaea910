"""An archive onto an earlier archive is staged whole in a hidden folder of the target before
anything in the target changes. A copy that fails, while staging or while moving into place,
leaves the earlier archive as it was; a process killed while staging leaves only the hidden
folder, which nothing reads and the next archive removes; a process killed while moving the
staged files into place leaves a target that a later archive refuses as unfinished, never a
mixture of two runs."""
import errno
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys

import pytest

import ravelquist._ext as rq
from support.archive_child import files_of, move_shim, with_shim  # noqa: F401  (a fixture)
from support.results_folder import booster_text, make_results

LIMIT = 1 << 17  # bytes a file may take in the archive whose writes fail
BIG = "results/ret-300/A/boosters/model_ni100.txt"  # the second run's file past the limit
STOPPED = 3  # exit code of an archive that raised OSError
STAGING = f".archive-staging-{os.geteuid()}.partial"
MARK = ".archive-unfinished"

ARCHIVE_STOPPED = """
import os, resource, signal, sys
import ravelquist._ext as rq

source, target, how = sys.argv[1:4]
if how == "file size limit":
    # writes past the limit fail with EFBIG, as on a full disk they fail with ENOSPC
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[4]), resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
elif how == "kill while staging":
    save_data = rq.tools.save_data

    def killed_at_first_symbol_file(data, content, dtype, save_path, ni=-1):
        if os.sep + "B" + os.sep in str(save_path):
            os.kill(os.getpid(), signal.SIGKILL)
        return save_data(data, content, dtype, save_path, ni)

    rq.tools.save_data = killed_at_first_symbol_file
try:
    rq.model.load_and_save_model_info(source, output_dir=target)
except OSError as e:
    print(e.errno, e.filename, e.filename2)
    sys.exit(3)
"""


def archive_in_child(source, target, how, env=None):
    return subprocess.run([sys.executable, "-c", ARCHIVE_STOPPED, str(source), str(target), how, str(LIMIT)],
                          capture_output=True, text=True, timeout=300, env={**os.environ, **(env or {})})


@pytest.fixture
def runs(tmp_path):
    """Two runs' results, the first archived into the target."""
    first = make_results(tmp_path / "first", horizons=(300,), run="first ")
    second = make_results(tmp_path / "second", horizons=(300,), run="second ")
    target = tmp_path / "archive"
    rq.model.load_and_save_model_info(str(first), output_dir=str(target))
    return first, second, target


def test_an_archive_failing_part_way_leaves_the_earlier_archive_as_it_was(tmp_path, runs):
    _, second, target = runs
    (second / BIG).write_bytes(booster_text("second big") + b"#" * (2 * LIMIT))
    before = files_of(target)
    done = archive_in_child(second, target, "file size limit")
    # the failure names the copy's source and its file by its place in the target
    assert (done.returncode, done.stdout.split()) == (
        STOPPED, [str(errno.EFBIG), str(second / BIG), str(target / BIG)]), done.stderr
    assert files_of(target) == before
    assert sorted(os.listdir(target)) == ["results", "scripts"]
    rq.model.load_and_save_model_info(str(target), output_dir=str(tmp_path / "later"))
    assert files_of(tmp_path / "later") == before


def test_an_archive_killed_while_staging_leaves_the_earlier_archive_whole(tmp_path, runs):
    first, second, target = runs
    before = files_of(target)
    assert archive_in_child(second, target, "kill while staging").returncode == -signal.SIGKILL
    assert STAGING in os.listdir(target)
    # nothing reads the staged leftover: the target is the earlier archive, whole
    assert {path: data for path, data in files_of(target).items() if not path.startswith(STAGING)} == before
    info = rq.model.load_and_save_model_info(str(target), output_dir=str(tmp_path / "later"))
    assert STAGING not in str(info.info_dict)
    assert files_of(tmp_path / "later") == before
    # the next archive into the target removes it
    rq.model.load_and_save_model_info(str(second), output_dir=str(target))
    assert STAGING not in os.listdir(target)
    assert files_of(target) == files_of(tmp_path / "archive")


def is_report_file(path):
    return pathlib.PurePath(path).parent.name in ("boosters", "plots")


def test_the_move_into_place_puts_the_list_first_and_the_boosters_and_figures_last(tmp_path, runs, move_shim):
    _, second, target = runs
    log = tmp_path / "moves.log"
    done = archive_in_child(second, target, "whole", with_shim(move_shim, MOVE_LOG=log))
    assert done.returncode == 0, done.stderr
    moves = log.read_text().splitlines()
    assert moves[0] == str(target / "results/meta/full_features_stats.json")
    kinds = [is_report_file(path) for path in moves]
    assert kinds == sorted(kinds) and any(kinds)  # every booster and figure after the rest
    assert files_of(target) == {**files_of(tmp_path / "first"), **files_of(second)}


def probe_moves(tmp_path, source, target, move_shim, which):
    """Archives `source` onto a copy of the target, logging the move: the copy as a whole archive
    leaves it, and the number of the move `which` names ("first", "second", "first report file",
    "last")."""
    probe = tmp_path / "probe"
    shutil.copytree(target, probe, symlinks=True)
    log = tmp_path / "moves.log"
    assert archive_in_child(source, probe, "whole", with_shim(move_shim, MOVE_LOG=log)).returncode == 0
    moves = log.read_text().splitlines()
    return probe, {"first": 1, "second": 2, "first report file": 1 + [is_report_file(p) for p in moves].index(True),
                   "last": len(moves)}[which]


@pytest.mark.parametrize("kill_at", ["first", "second", "first report file", "last"])
def test_an_archive_killed_while_moving_into_place_is_refused_as_unfinished(tmp_path, runs, move_shim, kill_at):
    first, second, target = runs
    probe, at = probe_moves(tmp_path, second, target, move_shim, kill_at)

    done = archive_in_child(second, target, "whole", with_shim(move_shim, KILL_AT_MOVE=at))
    assert done.returncode == -signal.SIGKILL, done.stderr
    later = tmp_path / "later"
    with pytest.raises(FileNotFoundError, match=re.escape(f"the report in '{target}' is unfinished: an archive into")):
        rq.model.load_and_save_model_info(str(target), output_dir=str(later))
    assert not later.exists()
    # archiving the run again makes the target whole
    rq.model.load_and_save_model_info(str(second), output_dir=str(target))
    assert files_of(target) == files_of(probe)


# Where a move fails, by what: a failure the plan could not foresee is undone step by step.
FAILED_MOVES = [("first", errno.EPERM), ("second", errno.EACCES), ("first report file", errno.EIO),
                ("last", errno.ENOSPC)]


@pytest.mark.parametrize("fail_at, code", FAILED_MOVES)
def test_an_archive_failing_while_moving_into_place_restores_the_earlier_archive(tmp_path, runs, move_shim,
                                                                                 fail_at, code):
    first, second, target = runs
    # the second run lacks a meta file the first has, which the move takes out of the target
    (second / "results/meta/init_score.json").unlink()
    probe, at = probe_moves(tmp_path, second, target, move_shim, fail_at)
    before = files_of(target)

    done = archive_in_child(second, target, "whole", with_shim(move_shim, FAIL_AT_MOVE=at, FAIL_ERRNO=code))
    assert done.returncode == STOPPED, done.stderr
    assert done.stdout.split()[0] == str(code)
    assert str(target) in done.stdout and STAGING not in done.stdout
    assert files_of(target) == before
    assert sorted(os.listdir(target)) == ["results", "scripts"]
    rq.model.load_and_save_model_info(str(target), output_dir=str(tmp_path / "later"))
    assert files_of(tmp_path / "later") == before
    # and a later archive goes through
    rq.model.load_and_save_model_info(str(second), output_dir=str(target))
    assert files_of(target) == files_of(probe)


@pytest.mark.parametrize("missing", [["init_score.json"], ["metric_over_iterations.json"],
                                     ["X_scaler_stats.json", "y_scaler_stats.json"]])
def test_no_meta_file_of_an_earlier_run_stays_beside_the_new_runs(tmp_path, runs, missing):
    _, second, target = runs
    for name in missing:
        (second / "results/meta" / name).unlink()
    (target / "results/meta/notes.txt").write_text("kept")
    rq.model.load_and_save_model_info(str(second), output_dir=str(target))
    meta = {name: (target / "results/meta" / name).read_bytes() for name in os.listdir(target / "results/meta")}
    assert meta == {**files_of(second / "results/meta"), "notes.txt": b"kept"}


@pytest.mark.parametrize("users_entry", ["folder", "link"])
def test_a_users_folder_or_link_at_a_meta_files_name_is_left_alone(tmp_path, runs, users_entry):
    # the new run has no init_score.json; what stands at that name in the target is no run's file
    _, second, target = runs
    (second / "results/meta/init_score.json").unlink()
    at_name = target / "results/meta/init_score.json"
    at_name.unlink()
    if users_entry == "folder":
        at_name.mkdir()
        (at_name / "mine.txt").write_text("the user's own")
    else:
        (tmp_path / "elsewhere.json").write_text("{}")
        at_name.symlink_to(tmp_path / "elsewhere.json")
    rq.model.load_and_save_model_info(str(second), output_dir=str(target))
    if users_entry == "folder":
        assert (at_name / "mine.txt").read_text() == "the user's own"
    else:
        assert at_name.is_symlink() and (tmp_path / "elsewhere.json").read_text() == "{}"


def drop_c_boosters_from_the_first_label(source):
    shutil.rmtree(source / "results/ret-300/C/boosters")


def keep_c_under_the_later_label_only(source):
    shutil.rmtree(source / "results/ret-300/C")
    shutil.rmtree(source / "results/ret-60/C/boosters")


# As a move of an earlier build left a new symbol folder when killed between the folder and its
# contents: under the label the index takes its symbols from, or under a later label only.
@pytest.mark.parametrize("half_moved, missing", [
    (drop_c_boosters_from_the_first_label, "results/ret-300/C/boosters"),
    (keep_c_under_the_later_label_only, "results/ret-60/C/boosters"),
])
def test_a_symbol_folder_without_its_boosters_folder_is_refused_as_unfinished(tmp_path, half_moved, missing):
    source = make_results(tmp_path / "model", horizons=(300, 60), symbols=("A", "B", "C"))
    half_moved(source)
    later = tmp_path / "later"
    with pytest.raises(FileNotFoundError, match=re.escape(
            f"the report in '{source}' is unfinished: missing '{missing}'")):
        rq.model.load_and_save_model_info(str(source), output_dir=str(later))
    assert not later.exists()


def test_a_failed_archive_removes_the_folders_it_made(tmp_path):
    source = make_results(tmp_path / "model", horizons=(300,))
    (source / BIG).write_bytes(booster_text("big") + b"#" * (2 * LIMIT))
    done = archive_in_child(source, tmp_path / "new" / "deeper" / "arch", "file size limit")
    assert done.returncode == STOPPED, done.stderr
    assert not (tmp_path / "new").exists()


def test_a_refused_archive_changes_nothing_in_the_earlier_archive(tmp_path, runs):
    # a target script hard-linked to the source's own file: the copy refuses it before any name goes
    _, second, target = runs
    os.remove(target / "scripts" / "run.py")
    os.link(second / "scripts" / "run.py", target / "scripts" / "run.py")
    before = files_of(target)
    with pytest.raises(FileExistsError, match="the target is the source's own file") as failure:
        rq.model.load_and_save_model_info(str(second), output_dir=str(target))
    assert failure.value.filename2 == str(target / "scripts" / "run.py")
    assert files_of(target) == before and sorted(os.listdir(target)) == ["results", "scripts"]


def test_a_finished_archive_onto_an_earlier_one_merges_into_it(tmp_path):
    first = make_results(tmp_path / "first", horizons=(300,), counts=(100, 200), run="first ")
    second = make_results(tmp_path / "second", horizons=(300,), counts=(100,), run="second ")
    target = tmp_path / "archive"
    rq.model.load_and_save_model_info(str(first), output_dir=str(target))
    note = target / "results" / "ret-300" / "A" / "plots" / "note.txt"
    note.write_text("kept")

    rq.model.load_and_save_model_info(str(second), output_dir=str(target))
    left = {p: d for p, d in files_of(target).items() if is_report_file(p)}
    new = {p: d for p, d in files_of(second).items() if is_report_file(p)}
    assert {path: left[path] for path in new} == new
    # what the second archive does not write stays: the first run's count 200, the note
    kept = {path: data for path, data in files_of(first).items() if is_report_file(path) and path not in new}
    assert kept and {path: left[path] for path in kept} == kept
    assert note.read_text() == "kept"
    assert STAGING not in os.listdir(target)
    # the merged folder is whole for what its meta files list
    rq.model.load_and_save_model_info(str(target), output_dir=str(tmp_path / "later"))


# a killed write's hidden files, as the library names them: ".<name>.<12 letters or digits>.partial"
LEFTOVERS = [
    "results/ret-300/overall/boosters/.raw_model_ni0.txt.Ab3dEf6hIj9L.partial",
    "results/ret-300/overall/boosters/." + "r" * 200 + "~0123456789abcdef.Ab3dEf6hIj9L.partial",
    "results/ret-300/overall/plots/.model_performance_ni100_s0.png.Ab3dEf6hIj9L.partial",
    "results/ret-300/A/boosters/.model_ni7.txt.Ab3dEf6hIj9L.partial",
    "results/ret-300/A/plots/.model_performance_ni7_s0.png.Ab3dEf6hIj9L.partial",
    "results/meta/.full_features_stats.json.Ab3dEf6hIj9L.partial",
    "scripts/.run.py.Ab3dEf6hIj9L.partial",
]


def test_a_killed_writes_leftover_is_never_read_listed_or_copied(tmp_path):
    source = make_results(tmp_path / "model", horizons=(300,))
    for path in LEFTOVERS:
        (source / path).write_bytes(b"cut short")
    target = tmp_path / "archive"
    info = rq.model.load_and_save_model_info(str(source), output_dir=str(target))
    assert ".partial" not in str(info.info_dict)
    assert files_of(target) == {path: data for path, data in files_of(source).items() if path not in LEFTOVERS}
    rq.model.load_and_save_model_info(str(target), output_dir=str(tmp_path / "later"))
