"""An archive stopped part-way onto an earlier archive is told from a finished one: before its
meta files are written the copy removes the boosters and figures it will write again, so until
its last file is written a file its meta files list is missing, and a later archive taken from
that target refuses it as unfinished. A finished archive onto an earlier one merges into it."""
import errno
import os
import pathlib
import re
import signal
import subprocess
import sys

import pytest

import ravelquist._ext as rq
from support.results_folder import booster_text, make_results

LIMIT = 1 << 17  # bytes a file may take in the archive whose writes fail
BIG = "results/ret-300/A/boosters/model_ni100.txt"  # the second run's file past the limit
STOPPED = 3  # exit code of an archive that raised OSError

ARCHIVE_STOPPED = """
import os, resource, signal, sys
import ravelquist._ext as rq

source, target, how = sys.argv[1:4]
if how == "file size limit":
    # writes past the limit fail with EFBIG, as on a full disk they fail with ENOSPC
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[4]), resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
else:
    save_data = rq.tools.save_data

    def killed_at_first_symbol_file(data, content, dtype, save_path, ni=-1):
        if os.sep + "B" + os.sep in str(save_path):
            os.kill(os.getpid(), signal.SIGKILL)
        return save_data(data, content, dtype, save_path, ni)

    rq.tools.save_data = killed_at_first_symbol_file
try:
    rq.model.load_and_save_model_info(source, output_dir=target)
except OSError as e:
    print(e.errno)
    sys.exit(3)
"""


def copied_files(folder):
    """The boosters and figures under a results folder, by relative path."""
    folder = pathlib.Path(folder)
    return {p.relative_to(folder).as_posix(): p.read_bytes() for p in (folder / "results").rglob("*")
            if p.is_file() and p.parent.name in ("boosters", "plots")}


def stopped_archive(source, target, how):
    done = subprocess.run([sys.executable, "-c", ARCHIVE_STOPPED, str(source), str(target), how, str(LIMIT)],
                          capture_output=True, text=True, timeout=300)
    if how == "file size limit":
        assert (done.returncode, done.stdout.strip()) == (STOPPED, str(errno.EFBIG)), done.stderr
    else:
        assert done.returncode == -signal.SIGKILL, done.stderr


@pytest.mark.parametrize("how", ["file size limit", "kill"])
def test_an_archive_stopped_part_way_onto_an_earlier_one_is_refused_by_a_later_archive(tmp_path, how):
    first = make_results(tmp_path / "first", horizons=(300,), run="first ")
    second = make_results(tmp_path / "second", horizons=(300,), run="second ")
    (second / BIG).write_bytes(booster_text("second big") + b"#" * (2 * LIMIT))
    target = tmp_path / "archive"
    rq.model.load_and_save_model_info(str(first), output_dir=str(target))
    old = copied_files(first)

    stopped_archive(second, target, how)
    left = copied_files(target)
    # no file the second archive writes still holds the first run's content beside its meta files
    assert (target / "results/meta/full_features_stats.json").read_bytes() == (
        second / "results/meta/full_features_stats.json").read_bytes()
    assert not [path for path in copied_files(second) if path in left and left[path] == old[path]]

    later = tmp_path / "later"
    with pytest.raises(FileNotFoundError, match=re.escape(f"the report in '{target}' is unfinished: missing ")) as e:
        rq.model.load_and_save_model_info(str(target), output_dir=str(later))
    named = re.findall(r"'(results/[^']+)'", str(e.value))
    assert named and not [path for path in named if (target / path).exists()]
    assert not later.exists()


def test_a_finished_archive_onto_an_earlier_one_merges_into_it(tmp_path):
    first = make_results(tmp_path / "first", horizons=(300,), counts=(100, 200), run="first ")
    second = make_results(tmp_path / "second", horizons=(300,), counts=(100,), run="second ")
    target = tmp_path / "archive"
    rq.model.load_and_save_model_info(str(first), output_dir=str(target))
    note = target / "results" / "ret-300" / "A" / "plots" / "note.txt"
    note.write_text("kept")

    rq.model.load_and_save_model_info(str(second), output_dir=str(target))
    left = copied_files(target)
    new = copied_files(second)
    assert {path: left[path] for path in new} == new
    # what the second archive does not write stays: the first run's count 200, the note
    kept = {path: data for path, data in copied_files(first).items() if path not in new}
    assert kept and {path: left[path] for path in kept} == kept
    assert note.read_text() == "kept"
    # the merged folder is whole for what its meta files list
    rq.model.load_and_save_model_info(str(target), output_dir=str(tmp_path / "later"))
