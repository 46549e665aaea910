"""Writers of results folders stay inside them: the archive, the report, the run records, the
feature comparison and the training run's dump refuse any folder or file that a symbolic link
leads elsewhere and any model name that is not a single folder name, and a folder copy
re-creates links instead of following them and skips pipes, devices and sockets. The archive
reads regular files only, and a folder copy that cannot write reports the target and the
system's own error. One writer at a time: a model folder another run is writing is refused
before anything is written, and a child forked during a write holds none of its parent's
locks."""
import contextlib
import errno
import fcntl
import json
import multiprocessing
import os
import pickle
import re
import resource
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time

import pytest

import ravelquist._ext as rq
from support.errors import THIS_PROCESS, process_holder, written_by
from support.model_record import make_record
from support.results_folder import make_results


def files_under(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*"))


@pytest.fixture
def elsewhere(tmp_path):
    folder = tmp_path / "elsewhere"
    folder.mkdir()
    return folder


def link_to_what_is_not_made(link, target, how):
    """`link` leads to `target`, which does not exist yet: by its absolute path, by a path relative
    to the link, or through a second link beside the first ("chain")."""
    relative = os.path.relpath(target, link.parent)
    if how == "absolute":
        link.symlink_to(target)
    elif how == "relative":
        link.symlink_to(relative)
    else:
        hop = link.with_name(link.name + ".hop")
        hop.symlink_to(relative)
        link.symlink_to(hop)


LINK_KINDS = ["absolute", "relative", "chain"]


# ---- the archive ------------------------------------------------------------------------------

@pytest.mark.parametrize("linked", ["scripts", "results", "results/meta", "results/ret-300",
                                    "results/ret-300/A/boosters", "results/ret-60/overall/plots"])
def test_archive_refuses_a_target_folder_linked_elsewhere(tmp_path, elsewhere, linked):
    source = make_results(tmp_path / "model")
    target = tmp_path / "copy"
    (target / linked).parent.mkdir(parents=True, exist_ok=True)
    (target / linked).symlink_to(elsewhere, target_is_directory=True)
    before = files_under(target)
    with pytest.raises(ValueError, match="leads outside"):
        rq.model.load_and_save_model_info(str(source), output_dir=str(target))
    assert files_under(elsewhere) == [] and files_under(target) == before


@pytest.mark.parametrize("linked", ["results/meta/log.txt", "results/ret-300/overall/boosters/raw_model.txt"])
def test_archive_refuses_a_target_file_linked_elsewhere(tmp_path, elsewhere, linked):
    source = make_results(tmp_path / "model")
    target = tmp_path / "copy"
    outside = elsewhere / "precious.txt"
    outside.write_text("keep me")
    (target / linked).parent.mkdir(parents=True)
    (target / linked).symlink_to(outside)
    with pytest.raises(ValueError, match="leads outside"):
        rq.model.load_and_save_model_info(str(source), output_dir=str(target))
    assert outside.read_text() == "keep me"


@pytest.mark.parametrize("how", LINK_KINDS)
@pytest.mark.parametrize("linked, folder", [("scripts", True), ("results/ret-300/A", True),
                                            ("scripts/run.py", False), ("results/meta/log.txt", False),
                                            ("results/ret-300/A/boosters/model.txt", False)])
def test_archive_refuses_a_target_link_to_what_is_not_made_yet(tmp_path, elsewhere, linked, folder, how):
    source = make_results(tmp_path / "model")
    target = tmp_path / "copy"
    (target / linked).parent.mkdir(parents=True)
    link_to_what_is_not_made(target / linked, elsewhere / "new", how)
    before = files_under(target)
    with pytest.raises(ValueError, match="leads outside"):
        rq.model.load_and_save_model_info(str(source), output_dir=str(target))
    assert files_under(elsewhere) == []
    if folder:  # every folder is checked before the first is made
        assert files_under(target) == before


def test_archive_writes_through_links_that_stay_inside_the_target(tmp_path):
    source = make_results(tmp_path / "model")
    target = tmp_path / "copy"
    (target / "store").mkdir(parents=True)
    (target / "results").symlink_to(target / "store", target_is_directory=True)
    rq.model.load_and_save_model_info(str(source), pred_horizon=300, output_dir=str(target))
    assert (target / "store" / "meta" / "log.txt").read_bytes() == b"the caller's log\n"
    assert (target / "store" / "ret-300" / "A" / "boosters" / "model.txt").is_file()


# ---- what the archive reads -------------------------------------------------------------------

@contextlib.contextmanager
def special_file(path, kind):
    """A pipe, a link to a device or a folder at `path`. A reader that opens the pipe gets `{}`
    and its end, so a reader that waits on it fails the test rather than hanging it."""
    if kind == "folder":
        path.mkdir()
        yield "a folder"
        return
    if kind == "device":
        path.symlink_to("/dev/null")
        yield "a device"
        return
    os.mkfifo(path)

    def feed():
        with open(path, "wb") as pipe:  # waits for a reader
            pipe.write(b"{}")

    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    try:
        yield "a pipe"
    finally:
        reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)  # lets the feeder end if nothing read
        feeder.join()
        os.close(reader)


@pytest.mark.parametrize("where, kind", [
    # read while loading: a pipe would block the open, a device (/dev/zero) never end
    ("results/meta/init_score.json", "pipe"),
    ("results/meta/X_scaler_stats.json", "device"),
    # copied whole while saving
    ("results/meta/log.txt", "pipe"),
    ("results/ret-300/overall/boosters/raw_model_ni100.txt", "pipe"),
    ("results/ret-60/A/boosters/model.txt", "device"),
    ("results/ret-300/B/plots/model_performance_ni200_s1.png", "folder"),
])
def test_archive_refuses_a_source_file_that_is_no_regular_file(tmp_path, where, kind):
    source = make_results(tmp_path / "model")
    path = source / where
    path.unlink()
    target = tmp_path / "copy"
    with special_file(path, kind) as described:
        with pytest.raises(ValueError, match=re.escape(f"'{path}' is {described}, not a regular file")):
            rq.model.load_and_save_model_info(str(source), output_dir=str(target))
    assert not target.exists()


def test_archive_reads_through_links_to_files_and_never_what_it_does_not_copy(tmp_path, elsewhere):
    source = make_results(tmp_path / "model")
    booster = source / "results/ret-300/A/boosters/model_ni100.txt"
    (elsewhere / "kept.txt").write_bytes(booster.read_bytes())
    booster.unlink()
    booster.symlink_to(elsewhere / "kept.txt")
    # a pipe at a count and at a label the narrowed copy leaves out
    for unread in ("ret-300/A/boosters/model_ni200.txt", "ret-60/overall/boosters/model.txt"):
        (source / "results" / unread).unlink()
        os.mkfifo(source / "results" / unread)
    target = tmp_path / "copy"
    rq.model.load_and_save_model_info(str(source), 300, 100, None, str(target))
    copied = target / "results/ret-300/A/boosters/model_ni100.txt"
    assert not copied.is_symlink() and copied.read_bytes() == (elsewhere / "kept.txt").read_bytes()


# ---- the report -------------------------------------------------------------------------------

def report_folder(tmp_path):
    (tmp_path / "m" / "results" / "meta").mkdir(parents=True)
    return tmp_path / "m" / "results"


@pytest.mark.parametrize("linked", ["ret-60", "ret-300/BBB", "ret-60/overall/boosters", "ret-300/CCC/plots"])
def test_report_refuses_a_folder_linked_elsewhere_before_writing(tmp_path, elsewhere, model_run, linked):
    results = report_folder(tmp_path)
    (results / linked).parent.mkdir(parents=True, exist_ok=True)
    (results / linked).symlink_to(elsewhere, target_is_directory=True)
    with pytest.raises(ValueError, match="leads outside"):
        rq.model.summarize_and_save_results(str(tmp_path), "m", model_run["model_evaluations"])
    assert files_under(elsewhere) == []
    assert not any(p.is_file() for p in results.rglob("*"))


def test_report_refuses_a_linked_results_folder(tmp_path, elsewhere, model_run):
    (tmp_path / "m").mkdir()
    (tmp_path / "m" / "results").symlink_to(elsewhere, target_is_directory=True)
    (elsewhere / "meta").mkdir()
    with pytest.raises(ValueError, match="leads outside"):
        rq.model.summarize_and_save_results(str(tmp_path), "m", model_run["model_evaluations"])
    assert files_under(elsewhere) == ["meta"]


def test_report_refuses_a_booster_file_linked_elsewhere(tmp_path, elsewhere, model_run):
    results = report_folder(tmp_path)
    evaluator = rq.model.ModelEvaluator(str(tmp_path), "m")
    evaluator.make_results_dirs(model_run["model_evaluations"])
    outside = elsewhere / "precious.txt"
    outside.write_text("keep me")
    (results / "ret-60" / "overall" / "boosters" / "raw_model.txt").symlink_to(outside)
    with pytest.raises(ValueError, match="leads outside"):
        evaluator.save_raw_model(model_run["model_evaluations"])
    assert outside.read_text() == "keep me"


def test_figure_outside_the_model_folder_is_refused_before_drawing(tmp_path, elsewhere, monkeypatch):
    results = report_folder(tmp_path)
    (results / "ret-60").mkdir()
    (results / "ret-60" / "overall").symlink_to(elsewhere, target_is_directory=True)
    with pytest.raises(ValueError, match="leads outside"):
        rq.model.ModelEvaluator(str(tmp_path), "m").plot_metric_over_iterations(
            None, None, str(tmp_path), "m", "ret-60", [1])  # the tables are never read
    assert files_under(elsewhere) == []


# ---- the other writers of a model folder -------------------------------------------------------

def model_folder(root):
    """A model folder as its caller prepares it: "results/meta" and "dump"."""
    (root / "results" / "meta").mkdir(parents=True)
    (root / "dump").mkdir()
    return root


@pytest.mark.parametrize("writer, linked", [
    ("run records", "results"), ("run records", "results/meta"), ("feature comparison", "results/meta"),
    ("dump", "dump"),
])
def test_writer_refuses_a_folder_linked_elsewhere_before_writing(tmp_path, elsewhere, writers, capsys, writer,
                                                                 linked):
    model = tmp_path / "m"
    (model / linked).parent.mkdir(parents=True, exist_ok=True)
    (model / linked).symlink_to(elsewhere, target_is_directory=True)
    (elsewhere / "meta").mkdir()
    with pytest.raises(ValueError, match="leads outside"):
        writers[writer](str(tmp_path), "m")
    assert files_under(elsewhere) == ["meta"]
    assert "train " not in capsys.readouterr().out


# Below a linked folder (`parentlink -> real`), the refusal names the link that leads out of the
# model folder, not the first link on the path.
@pytest.mark.parametrize("writer, linked", [("archive", "results"), ("run records", "results/meta"),
                                            ("dump", "dump")])
def test_leads_outside_names_the_link_that_leads_out(tmp_path, elsewhere, writers, writer, linked):
    (tmp_path / "real" / "m" / linked).parent.mkdir(parents=True)
    (tmp_path / "parentlink").symlink_to(tmp_path / "real", target_is_directory=True)
    (tmp_path / "real" / "m" / linked).symlink_to(elsewhere, target_is_directory=True)
    (elsewhere / "meta").mkdir()
    out = tmp_path / "parentlink"
    with pytest.raises(ValueError, match="leads outside") as refused:
        if writer == "archive":
            rq.model.load_and_save_model_info(str(make_results(tmp_path / "model")), output_dir=str(out / "m"))
        else:
            writers[writer](str(out), "m")
    assert f"(through the link '{out / 'm' / linked}', owned by " in str(refused.value), refused.value
    assert files_under(elsewhere) == ["meta"]


@pytest.mark.parametrize("writer, linked", [
    ("run records", "results/meta/task_runs.json"), ("feature comparison", "results/meta/feature_comparison.json"),
    ("dump", "dump/full_features.feather"),
])
def test_writer_refuses_a_file_linked_elsewhere_before_writing(tmp_path, elsewhere, writers, writer, linked):
    model = model_folder(tmp_path / "m")
    outside = elsewhere / "precious.txt"
    outside.write_text("keep me")
    (model / linked).symlink_to(outside)
    before = files_under(model)
    with pytest.raises(ValueError, match="leads outside"):
        writers[writer](str(tmp_path), "m")
    assert outside.read_text() == "keep me" and files_under(model) == before


WRITTEN_FILE = {
    "run records": "results/meta/task_runs.json",
    "feature comparison": "results/meta/feature_comparison.json",
    "dump": "dump/full_features.feather",
    "report": "results/meta/init_score.json",  # not the first meta file the report writes
}


@pytest.mark.parametrize("how", LINK_KINDS)
@pytest.mark.parametrize("writer", list(WRITTEN_FILE))
def test_writer_refuses_a_link_to_what_is_not_made_yet_elsewhere(tmp_path, elsewhere, writers, capsys, writer, how):
    model = model_folder(tmp_path / "m")
    link_to_what_is_not_made(model / WRITTEN_FILE[writer], elsewhere / "new.out", how)
    before = files_under(model)
    with pytest.raises(ValueError, match="leads outside"):
        writers[writer](str(tmp_path), "m")
    assert files_under(elsewhere) == [] and files_under(model) == before
    assert "train " not in capsys.readouterr().out


def test_writer_writes_through_a_link_to_what_is_not_made_yet_inside(tmp_path, writers):
    model = model_folder(tmp_path / "m")
    (model / "kept").mkdir()
    link_to_what_is_not_made(model / "results/meta/task_runs.json", model / "kept" / "runs.json", "chain")
    writers["run records"](str(tmp_path), "m")
    assert json.loads((model / "kept" / "runs.json").read_text()) == {"a": 1}


def test_writers_write_through_links_that_stay_inside_the_model_folder(tmp_path, writers):
    model = tmp_path / "m"
    (model / "store" / "meta").mkdir(parents=True)
    (model / "results").symlink_to(model / "store", target_is_directory=True)
    writers["run records"](str(tmp_path), "m")
    writers["feature comparison"](str(tmp_path), "m")
    assert files_under(model / "store") == ["meta", "meta/data_issues.json", "meta/feature_comparison.json",
                                            "meta/task_runs.json"]


# ---- model names ------------------------------------------------------------------------------

@pytest.mark.parametrize("name", ["../elsewhere", "a/b", "a\\b", "..", ".", "", "m..", "m\x00"])
@pytest.mark.parametrize("writer", ["run records", "feature comparison", "dump", "report"])
def test_writer_refuses_a_model_name_that_is_not_one_folder_name(tmp_path, writers, capsys, writer, name):
    out = tmp_path / "out"
    for root in [out, out / "m", out / "a" / "b", tmp_path / "elsewhere"]:
        model_folder(root)
    before = files_under(tmp_path)
    with pytest.raises(ValueError, match="model name"):
        writers[writer](str(out), name)
    assert files_under(tmp_path) == before
    assert "train " not in capsys.readouterr().out


@pytest.mark.parametrize("name", [None, 5, b"m"])
@pytest.mark.parametrize("writer", ["run records", "feature comparison", "dump", "report"])
def test_writer_refuses_a_model_name_that_is_not_text(tmp_path, writers, capsys, writer, name):
    model_folder(tmp_path / str(name))  # where its text form would lead
    before = files_under(tmp_path)
    with pytest.raises(TypeError, match=f"^model name must be text or a path, not {type(name).__name__}$"):
        writers[writer](str(tmp_path), name)
    assert files_under(tmp_path) == before
    assert "train " not in capsys.readouterr().out


# An empty folder argument would name the root folder once a name is joined to it ("" + "/m"), or
# the current folder: it is refused naming the argument, before any work.
def empty_folder_calls(writers, source):
    return {
        **{name: ("output_dir", lambda w=w: w("", "m")) for name, w in writers.items()},
        "archive": ("output_dir", lambda: rq.model.ModelInfo(str(source), None, None, None).save_all("")),
        "load": ("model_dir", lambda: rq.model.load_and_save_model_info("")),
        "json": ("save_path", lambda: rq.tools.save_data({"a": 1}, "", "json", "")),
        "copy onto": ("save_path", lambda: rq.tools.save_data(str(source / "scripts"), "", "copy", "")),
        "copy of": ("data", lambda: rq.tools.save_data("", "", "copy", str(source / "copied"))),
        "symbol map": ("data_dir", lambda: rq.data.read_symbol_names_map("", "Binance", "x")),
    }


@pytest.mark.parametrize("call", ["run records", "feature comparison", "dump", "report", "archive", "load", "json",
                                  "copy onto", "copy of", "symbol map"])
def test_an_empty_folder_argument_is_refused_naming_it(tmp_path, writers, capsys, monkeypatch, call):
    source = make_results(tmp_path / "model")
    monkeypatch.chdir(source / "results")
    argument, refused = empty_folder_calls(writers, source)[call]
    before = files_under(tmp_path)
    with pytest.raises(ValueError, match=f"^{argument} must name a .*, got ''$"):
        refused()
    assert files_under(tmp_path) == before
    assert "train " not in capsys.readouterr().out


# ---- the folder copy --------------------------------------------------------------------------

@pytest.fixture
def scripts(tmp_path, elsewhere):
    """A scripts folder with a file, a nested folder, links out of it and to a device, a pipe."""
    folder = tmp_path / "scripts"
    (folder / "conf").mkdir(parents=True)
    (folder / "run.py").write_text("print('train')\n")
    (folder / "conf" / "params.json").write_text("{}\n")
    os.chmod(folder / "run.py", 0o750)
    os.utime(folder / "run.py", ns=(1_600_000_000_000_000_000, 1_600_000_000_123_456_789))
    (elsewhere / "big.bin").write_bytes(b"x" * 1000)
    (folder / "up").symlink_to("..")
    (folder / "zero").symlink_to("/dev/zero")
    (folder / "outside").symlink_to(elsewhere)
    (folder / "conf" / "same.py").symlink_to("../run.py")
    os.mkfifo(folder / "pipe")
    return folder


LINKS = {"up": "..", "zero": "/dev/zero", "outside": None, "conf/same.py": "../run.py"}


def test_folder_copy_keeps_links_as_links_and_skips_a_pipe(tmp_path, scripts, elsewhere):
    target = tmp_path / "copy" / "scripts"
    with pytest.warns(UserWarning, match="pipe"):
        rq.tools.save_data(str(scripts), "", "copy", str(target))
    assert files_under(target) == ["conf", "conf/params.json", "conf/same.py", "outside", "run.py", "up", "zero"]
    for name, text in LINKS.items():
        assert (target / name).is_symlink()
        assert os.readlink(target / name) == (text or str(elsewhere))
    copied, original = (target / "run.py").stat(), (scripts / "run.py").stat()
    assert copied.st_mtime_ns == original.st_mtime_ns and stat.S_IMODE(copied.st_mode) == 0o750
    assert (target / "conf" / "params.json").read_text() == "{}\n"


def test_folder_copy_twice_into_the_same_folder_replaces_links_and_files(tmp_path, scripts):
    target = tmp_path / "copy"
    for _ in range(2):
        with pytest.warns(UserWarning):
            rq.tools.save_data(str(scripts), "", "copy", str(target))
    assert os.readlink(target / "up") == ".." and (target / "run.py").read_text() == "print('train')\n"


def test_folder_copy_without_special_entries_warns_nothing(tmp_path, recwarn):
    source = tmp_path / "plain"
    (source / "a").mkdir(parents=True)
    (source / "a" / "b.txt").write_text("b")
    rq.tools.save_data(str(source), "", "copy", str(tmp_path / "out" / "deep"))
    assert (tmp_path / "out" / "deep" / "a" / "b.txt").read_text() == "b" and len(recwarn) == 0


def test_folder_copy_refuses_a_target_subfolder_linked_elsewhere(tmp_path, scripts, elsewhere):
    target = tmp_path / "copy"
    target.mkdir()
    (target / "conf").symlink_to(elsewhere, target_is_directory=True)
    with pytest.raises(ValueError, match="leads outside"):
        rq.tools.save_data(str(scripts), "", "copy", str(target))
    assert files_under(target) == ["conf"] and files_under(elsewhere) == ["big.bin"]


def test_folder_copy_of_a_missing_folder_is_the_systems_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        rq.tools.save_data(str(tmp_path / "missing"), "", "copy", str(tmp_path / "out"))


def test_archive_copies_scripts_links_as_links(tmp_path, elsewhere):
    source = make_results(tmp_path / "model")
    (source / "scripts" / "up").symlink_to("..")
    (source / "scripts" / "outside").symlink_to(elsewhere)
    target = tmp_path / "copy"
    rq.model.load_and_save_model_info(str(source), output_dir=str(target))
    assert os.readlink(target / "scripts" / "up") == ".."
    assert os.readlink(target / "scripts" / "outside") == str(elsewhere)
    assert files_under(target / "scripts") == ["conf", "conf/params.json", "outside", "run.py", "up"]


def test_archive_onto_hard_linked_scripts_says_the_target_is_the_sources_own_file(tmp_path):
    source = make_results(tmp_path / "model")
    script = source / "scripts" / "run.py"
    text = script.read_bytes()
    target = tmp_path / "copy"
    (target / "scripts").mkdir(parents=True)
    os.link(script, target / "scripts" / "run.py")
    with pytest.raises(FileExistsError, match="the target is the source's own file") as failure:
        rq.model.load_and_save_model_info(str(source), output_dir=str(target))
    assert (failure.value.filename, failure.value.filename2) == (str(script), str(target / "scripts" / "run.py"))
    assert script.read_bytes() == text


def test_archive_onto_a_folder_linked_to_the_sources_own_keeps_the_source(tmp_path):
    # the copy's folder holds the source, and a symbol folder of the copy leads to the source's
    target = tmp_path / "copy"
    source = make_results(target / "model", horizons=(300,))
    symbol = source / "results" / "ret-300" / "A"
    (target / "results" / "ret-300").mkdir(parents=True)
    (target / "results" / "ret-300" / "A").symlink_to(symbol, target_is_directory=True)
    def contents():
        return {p: p.read_bytes() for p in symbol.rglob("*") if p.is_file()}

    before = contents()
    with pytest.raises(FileExistsError, match="the target is the source's own file"):
        rq.model.load_and_save_model_info(str(source), output_dir=str(target))
    assert contents() == before


@contextlib.contextmanager
def file_size_limit(size):
    """Writes beyond `size` bytes of a file fail part-way with EFBIG, as on a full disk they
    fail with ENOSPC (a small full file system cannot be mounted without privileges)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (size, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
        signal.signal(signal.SIGXFSZ, handler)


def test_archive_scripts_copy_that_cannot_write_names_the_target_and_the_systems_error(tmp_path):
    limit = 1 << 16
    source = make_results(tmp_path / "model")
    data = source / "scripts" / "data.bin"
    data.write_bytes(b"x" * (4 * limit))
    target = tmp_path / "copy"
    with file_size_limit(limit):
        with pytest.raises(OSError) as host:
            shutil.copy(data, tmp_path / "single.bin")
        with pytest.raises(OSError) as copied:
            rq.model.load_and_save_model_info(str(source), output_dir=str(target))
    # the same error as the host's copy of one file reports, source and target named
    assert copied.value.errno == host.value.errno == errno.EFBIG
    assert (copied.value.filename, copied.value.filename2) == (str(data), str(target / "scripts" / "data.bin"))
    assert data.read_bytes() == b"x" * (4 * limit)


# ---- one writer of a model folder at a time ----------------------------------------------------

@contextlib.contextmanager
def held(folder):
    """The folder locked as another writer holds it (a second open description conflicts)."""
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        yield
    finally:
        os.close(fd)


def busy(folder, holders):
    return re.escape(f"{written_by(holders)}: '{folder}'") + "$"


@pytest.fixture
def all_writers(writers, tmp_path):
    """The writers and the archive onto the model folder."""
    source = str(make_results(tmp_path / "source"))
    return dict(writers, archive=lambda out, name: rq.model.load_and_save_model_info(
        source, output_dir=os.path.join(out, name)))


@pytest.mark.parametrize("writer", ["run records", "feature comparison", "dump", "report", "archive"])
def test_a_writer_of_a_folder_another_run_writes_is_refused_before_it_writes(tmp_path, all_writers, capsys, writer):
    model = model_folder(tmp_path / "m")
    before = files_under(model)
    with held(model):
        with pytest.raises(BlockingIOError, match=busy(model, THIS_PROCESS)):
            all_writers[writer](str(tmp_path), "m")
    assert files_under(model) == before
    assert "train " not in capsys.readouterr().out


HOLDER = """
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
print("held", flush=True)
sys.stdin.readline()
"""


@pytest.mark.parametrize("how", ["closed", "killed"])
def test_a_folder_is_written_once_its_writer_lets_go_or_dies(tmp_path, writers, how):
    model = model_folder(tmp_path / "m")
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(model)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        with pytest.raises(BlockingIOError, match=busy(model, process_holder(holder.pid))):
            writers["run records"](str(tmp_path), "m")
        if how == "killed":
            holder.kill()
        else:
            holder.stdin.close()
        holder.wait(timeout=60)
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.wait()
    writers["run records"](str(tmp_path), "m")
    assert json.loads((model / "results" / "meta" / "task_runs.json").read_text()) == {"a": 1}


PAUSED_REPORT = """
import os, pickle, sys
import matplotlib.figure
import ravelquist._ext as rq

savefig = matplotlib.figure.Figure.savefig
matplotlib.figure.Figure.savefig = lambda fig, *a, **kw: savefig(fig, *a, **dict(kw, dpi=10))
slice_symbol_data = rq.model.slice_symbol_data

def paused(data, symbol):
    print("paused", flush=True)
    sys.stdin.readline()
    rq.model.slice_symbol_data = slice_symbol_data
    return slice_symbol_data(data, symbol)

rq.model.slice_symbol_data = paused
with open(sys.argv[2], "rb") as f:
    record = pickle.load(f)
rq.model.summarize_and_save_results(sys.argv[1], "m", record)
"""


def test_a_second_writer_is_refused_while_a_report_writes_and_the_report_finishes_whole(tmp_path, writers):
    model = model_folder(tmp_path / "m")
    (model / "scripts").mkdir()
    record = tmp_path / "record.pkl"
    record.write_bytes(pickle.dumps(make_record(ret_cols=("ret-30",), symbols=("AAA",), counts=(3,))))
    report = subprocess.Popen([sys.executable, "-c", PAUSED_REPORT, str(tmp_path), str(record)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        while (line := report.stdout.readline()) not in ("paused\n", ""):
            pass
        assert line == "paused\n", report.stderr.read()
        before = files_under(model)
        for writer in ("run records", "report"):
            with pytest.raises(BlockingIOError, match=busy(model, process_holder(report.pid))):
                writers[writer](str(tmp_path), "m")
        with pytest.raises(BlockingIOError, match=busy(model, process_holder(report.pid))):
            rq.model.load_and_save_model_info(str(make_results(tmp_path / "source")), output_dir=str(model))
        assert files_under(model) == before
        out, err = report.communicate("go\n", timeout=300)
    finally:
        if report.poll() is None:
            report.kill()
            report.wait()
    assert report.returncode == 0, err
    info = rq.model.load_and_save_model_info(str(model), 30, output_dir=str(tmp_path / "archive"))
    assert info.info_dict["results"]["ret-30"]["AAA"]["plots"]["model_performance"]["ni3"] == [
        str(model / "results" / "ret-30" / "AAA" / "plots" / "model_performance_ni3_s0.png")]


@pytest.mark.parametrize("first", ["ret-30", "ret-60"])
def test_a_report_in_another_thread_is_refused_while_one_writes(tmp_path, monkeypatch, first):
    """Two threads of one process report two trainings into one folder: whichever arrives second
    is refused before it writes, and the first finishes whole."""
    import matplotlib.figure
    savefig = matplotlib.figure.Figure.savefig
    monkeypatch.setattr(matplotlib.figure.Figure, "savefig",
                        lambda fig, *a, **kw: savefig(fig, *a, **dict(kw, dpi=10)))
    model = model_folder(tmp_path / "m")
    (model / "scripts").mkdir()
    records = {ret: make_record(ret_cols=(ret,), symbols=("AAA",), counts=(3,)) for ret in ("ret-30", "ret-60")}
    second = "ret-60" if first == "ret-30" else "ret-30"
    slice_symbol_data = rq.model.slice_symbol_data
    paused, go = threading.Event(), threading.Event()

    def pausing(data, symbol):
        if not paused.is_set():
            paused.set()
            go.wait(timeout=300)
        return slice_symbol_data(data, symbol)

    monkeypatch.setattr(rq.model, "slice_symbol_data", pausing)
    errors = []

    def report():
        try:
            rq.model.summarize_and_save_results(str(tmp_path), "m", records[first])
        except BaseException as e:  # kept for the test thread to raise
            errors.append(e)

    writer = threading.Thread(target=report)
    writer.start()
    try:
        assert paused.wait(timeout=300)
        before = files_under(model)
        with pytest.raises(BlockingIOError, match=busy(model, THIS_PROCESS)):
            rq.model.summarize_and_save_results(str(tmp_path), "m", records[second])
        for other in ("run records", "archive"):
            with pytest.raises(BlockingIOError, match=busy(model, THIS_PROCESS)):
                if other == "archive":
                    rq.model.load_and_save_model_info(str(make_results(tmp_path / "source")), output_dir=str(model))
                else:
                    rq.tools.save_data_issues_and_task_runs(str(tmp_path), "m", {"x": 1}, {"a": 1})
        assert files_under(model) == before
    finally:
        go.set()
        writer.join(timeout=300)
    assert not errors, errors
    assert not any(part.name.endswith(".partial") for part in model.rglob("*"))
    assert sorted(p.name for p in (model / "results").iterdir()) == ["meta", first]
    info = rq.model.load_and_save_model_info(str(model), output_dir=str(tmp_path / "archive"))
    assert list(info.info_dict["results"]) == ["meta", first]
    # The folder is free again, for this thread and for any other.
    rq.model.summarize_and_save_results(str(tmp_path), "m", records[second])


# ---- a forked child holds none of its parent's locks -------------------------------------------

# The sanitizer runtime does not hold its allocator locks across fork(), so a child forked from
# this many-threaded session can deadlock on its first allocation (see conftest).
needs_fork = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="a child forked under the sanitizer runtime can deadlock")


class Forked:
    """A child made by os.fork() running `body`, then waited for as a multiprocessing Process."""

    def __init__(self, body):
        self.exitcode = None
        self.pid = os.fork()
        if self.pid == 0:
            code = 1
            try:
                body()
                code = 0
            finally:
                os._exit(code)

    def join(self, timeout):
        deadline = time.monotonic() + timeout
        while self.exitcode is None and time.monotonic() < deadline:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.exitcode = os.waitstatus_to_exitcode(status)
            else:
                time.sleep(0.01)

    def kill(self):
        os.kill(self.pid, signal.SIGKILL)


def fork_context_process(body):
    process = multiprocessing.get_context("fork").Process(target=body)
    process.start()
    return process


def forked_in_another_thread(body):
    made = []
    thread = threading.Thread(target=lambda: made.append(fork_context_process(body)))
    thread.start()
    thread.join(timeout=60)
    return made[0]


FORKS = {
    "os.fork in the writing thread": Forked,
    "fork context in the writing thread": fork_context_process,
    "fork context in another thread": forked_in_another_thread,
}


class Serialised(dict):
    """A JSON object whose serialisation calls `hook` once: inside the write that saves it."""

    def __init__(self, hook, **items):
        super().__init__(**items)
        self.hook = hook

    def items(self):
        hook, self.hook = self.hook, lambda: None
        hook()
        return super().items()


@needs_fork
@pytest.mark.parametrize("fork", list(FORKS))
def test_a_child_forked_during_a_write_holds_none_of_its_parents_lock(tmp_path, fork):
    """The child, forked while its parent writes the model folder, is refused like any other
    process; once the parent's write ends, the folder is free to every writer while the child
    still lives."""
    model = model_folder(tmp_path / "m")
    ours, theirs = multiprocessing.Pipe()
    children = []

    def write(data_issues, task_runs):
        rq.tools.save_data_issues_and_task_runs(str(tmp_path), "m", data_issues, task_runs)

    def child():
        try:
            write({"child": 1}, {"child": 1})
            theirs.send("written")
        except Exception as e:  # sent for the parent to check
            theirs.send(str(e))
        theirs.poll(60)  # alive past its parent's write, until told to go

    def fork_and_wait_for_the_child():
        children.append(FORKS[fork](child))
        ours.poll(60)

    try:
        write(Serialised(fork_and_wait_for_the_child, x=1), {"runs": 1})
        assert ours.poll(60)
        assert re.search(busy(model, process_holder(os.getpid())), ours.recv())
        meta = model / "results" / "meta"
        assert json.loads((meta / "data_issues.json").read_text()) == {"x": 1}
        with held(model):  # as another process takes it
            pass
        thread = threading.Thread(target=write, args=({"x": 2}, {"runs": 2}))
        thread.start()
        thread.join(timeout=60)
        assert json.loads((meta / "task_runs.json").read_text()) == {"runs": 2}
        write({"x": 3}, {"runs": 3})
        assert json.loads((meta / "task_runs.json").read_text()) == {"runs": 3}
    finally:
        ours.send("go")
        for process in children:
            process.join(timeout=60)
            if process.exitcode is None:
                process.kill()
                process.join(timeout=60)
        ours.close()
        theirs.close()
    assert [process.exitcode for process in children] == [0]
