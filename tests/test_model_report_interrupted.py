"""A report stopped part-way is told from a finished one: a figure is only ever written under its
own name once whole, and the archive refuses to copy a report whose meta files list figures that
are not there."""
import os
import pickle
import re
import signal
import stat
import subprocess
import sys

import matplotlib.figure
import numpy as np
import pytest

import ravelquist._ext as rq
from support.figures import small_figures  # noqa: F401  (a fixture)
from support.model_record import make_record
from support.results_folder import make_results, results_root

class Stopped(Exception):
    """The report stopped at its first symbol's sheet."""


def unfinished(model_dir, *missing):
    return re.escape(f"the report in '{model_dir}' is unfinished: missing "
                     + ", ".join(f"'results/{m}'" for m in missing)) + "$"


def test_a_report_stopped_between_sheets_is_refused_by_the_archive(tmp_path, monkeypatch, small_figures):
    record = make_record(ret_cols=("ret-30",), symbols=("AAA",), counts=(3,))
    results_root(tmp_path)
    (tmp_path / "m1" / "scripts").mkdir()

    def stopped(data, symbol):
        raise Stopped

    monkeypatch.setattr(rq.model, "slice_symbol_data", stopped)
    with pytest.raises(Stopped):
        rq.model.summarize_and_save_results(str(tmp_path), "m1", record)
    label = tmp_path / "m1" / "results" / "ret-30"
    assert sorted(os.listdir(label / "overall" / "plots")) == [
        "feature_importance_ni3.png", "metric_over_iterations.png", "model_performance_ni3_s0.png"]
    assert os.listdir(label / "AAA" / "plots") == []

    model_dir = tmp_path / "m1"
    out = tmp_path / "archive"
    sheet = "ret-30/AAA/plots/model_performance_ni3_s0.png"
    for horizon in (30, None):
        with pytest.raises(FileNotFoundError, match=unfinished(model_dir, sheet)):
            rq.model.load_and_save_model_info(str(model_dir), horizon, output_dir=str(out))
    assert not out.exists()


KILLED_WHILE_WRITING = """
import os, signal, sys
import matplotlib.figure
import numpy as np
from matplotlib.backends.backend_agg import FigureCanvasAgg
import ravelquist._ext as rq

print_png = FigureCanvasAgg.print_png

def on_disk(target):
    try:
        return isinstance(target, (str, os.PathLike)) or target.fileno() >= 0
    except (AttributeError, OSError):
        return False

def cut_short(canvas, target, **kwargs):
    if not on_disk(target):  # the tight box's trial rendering
        return print_png(canvas, target, **{k: v for k, v in kwargs.items() if k in ("metadata", "pil_kwargs")})
    target.write(sys.argv[2].encode())
    target.flush()
    os.kill(os.getpid(), signal.SIGKILL)

FigureCanvasAgg.print_png = cut_short
fig = matplotlib.figure.Figure(figsize=(2, 1))
FigureCanvasAgg(fig)
fig.subplots().plot([0, 1])
rq.tools.save_data(fig, "sheet", "figure", sys.argv[1])
"""


def test_a_sheet_cut_short_by_a_kill_never_carries_its_name(tmp_path):
    model_dir = make_results(tmp_path / "model")
    plots = model_dir / "results" / "ret-300" / "A" / "plots"
    sheet = plots / "model_performance_ni100_s0.png"
    sheet.unlink()
    before = set(os.listdir(plots))
    cut = "half a sheet"
    done = subprocess.run([sys.executable, "-c", KILLED_WHILE_WRITING, str(sheet), cut], capture_output=True,
                          timeout=120)
    assert done.returncode == -signal.SIGKILL, done.stderr
    assert not sheet.exists()
    left = set(os.listdir(plots)) - before
    assert len(left) == 1 and next(iter(left)).startswith(".")
    assert (plots / next(iter(left))).read_text() == cut

    # what the kill left is no figure: the index lists only the sheets written whole, and the
    # copy is refused naming the one cut short
    info = rq.model.load_and_save_model_info(str(model_dir), 300, 100)
    assert info.info_dict["results"]["ret-300"]["A"]["plots"]["model_performance"]["ni100"] == [
        str(plots / "model_performance_ni100_s1.png")]
    out = tmp_path / "archive"
    missing = "ret-300/A/plots/model_performance_ni100_s0.png"
    with pytest.raises(FileNotFoundError, match=unfinished(model_dir, missing)):
        rq.model.load_and_save_model_info(str(model_dir), 300, 100, output_dir=str(out))
    assert not out.exists()


def test_a_rerun_stopped_at_its_first_sheet_is_refused_and_keeps_what_it_does_not_write(tmp_path, monkeypatch,
                                                                                        small_figures):
    results = results_root(tmp_path)
    (tmp_path / "m1" / "scripts").mkdir()
    rq.model.summarize_and_save_results(str(tmp_path), "m1", make_record(ret_cols=("ret-30",), symbols=("AAA", "BBB"),
                                                                         counts=(3,)))
    label = results / "ret-30"
    kept = sorted(os.listdir(label / "BBB" / "plots")) + sorted(os.listdir(label / "BBB" / "boosters"))

    def stopped(data, symbol):
        raise Stopped

    monkeypatch.setattr(rq.model, "slice_symbol_data", stopped)
    with pytest.raises(Stopped):
        rq.model.summarize_and_save_results(str(tmp_path), "m1", make_record(ret_cols=("ret-30",), symbols=("AAA",),
                                                                             counts=(3,), seed=11))
    # the first run's sheet of AAA went before the second run's meta files were written
    assert os.listdir(label / "AAA" / "plots") == []
    assert sorted(os.listdir(label / "BBB" / "plots")) + sorted(os.listdir(label / "BBB" / "boosters")) == kept
    out = tmp_path / "archive"
    with pytest.raises(FileNotFoundError, match=unfinished(tmp_path / "m1", "ret-30/AAA/plots/model_performance_ni3_s0.png")):
        rq.model.load_and_save_model_info(str(tmp_path / "m1"), 30, output_dir=str(out))
    assert not out.exists()


KILLED_AT_FIRST_SHEET = """
import os, pickle, signal, sys
import matplotlib.figure
import numpy as np
import ravelquist._ext as rq

savefig = matplotlib.figure.Figure.savefig
matplotlib.figure.Figure.savefig = lambda fig, *a, **kw: savefig(fig, *a, **dict(kw, dpi=10))

def killed(data, symbol):
    os.kill(os.getpid(), signal.SIGKILL)

rq.model.slice_symbol_data = killed
with open(sys.argv[2], "rb") as f:
    record = pickle.load(f)
rq.model.summarize_and_save_results(sys.argv[1], "m1", record)
"""


def test_a_rerun_killed_at_its_first_sheet_is_refused_by_the_archive(tmp_path, small_figures):
    results_root(tmp_path)
    (tmp_path / "m1" / "scripts").mkdir()
    record = make_record(ret_cols=("ret-30",), symbols=("AAA",), counts=(3,))
    rq.model.summarize_and_save_results(str(tmp_path), "m1", record)
    stats = tmp_path / "m1" / "results" / "meta" / "full_features_stats.json"
    first_stats = stats.read_text()
    second = tmp_path / "second.pkl"
    second.write_bytes(pickle.dumps(make_record(ret_cols=("ret-30",), symbols=("AAA",), counts=(3,), seed=11)))
    done = subprocess.run([sys.executable, "-c", KILLED_AT_FIRST_SHEET, str(tmp_path), str(second)],
                          capture_output=True, timeout=300)
    assert done.returncode == -signal.SIGKILL, done.stderr
    assert stats.read_text() != first_stats  # the second run's meta files, the first run's figures gone
    out = tmp_path / "archive"
    with pytest.raises(FileNotFoundError, match=unfinished(tmp_path / "m1", "ret-30/AAA/plots/model_performance_ni3_s0.png")):
        rq.model.load_and_save_model_info(str(tmp_path / "m1"), 30, output_dir=str(out))
    assert not out.exists()


def test_a_meta_file_the_json_writer_refuses_part_way_leaves_the_finished_one(tmp_path, small_figures):
    results = results_root(tmp_path)
    record = make_record(ret_cols=("ret-30",), symbols=("AAA",), counts=(3,))
    rq.model.summarize_and_save_results(str(tmp_path), "m1", record)
    stats = results / "meta" / "full_features_stats.json"
    finished = stats.read_text()
    record["details"]["ret-30"]["full_features_stats"]["label"][np.int64(600000)] = {}
    with pytest.raises(TypeError, match="keys must be str, int, float, bool or None, not int64"):
        rq.model.summarize_and_save_results(str(tmp_path), "m1", record)
    assert stats.read_text() == finished
    assert not [name for name in os.listdir(results / "meta") if name.startswith(".")]



def bits(path):
    return stat.S_IMODE(path.stat().st_mode)


class WithoutSheets(rq.model.ModelEvaluator):
    """The report with every booster and figure but its sheets, which take long to draw."""

    def plot_model_performance(self, *args):
        pass


class StoppedAtModels(WithoutSheets):
    def save_models(self, model_evaluations):
        raise Stopped


def test_a_rerun_keeps_the_bits_of_the_boosters_and_figures_it_removes_and_writes_again(tmp_path, small_figures):
    results_root(tmp_path)
    record = make_record(ret_cols=("ret-30",), symbols=("AAA",), counts=(3,))
    WithoutSheets(str(tmp_path), "m1").summarize_and_save_results(record)
    label = tmp_path / "m1" / "results" / "ret-30"
    figure = label / "overall" / "plots" / "feature_importance_ni3.png"
    modes = {label / "overall" / "boosters" / "raw_model_ni3.txt": 0o640,
             label / "AAA" / "boosters" / "model_ni3.txt": 0o600,
             label / "overall" / "plots" / "metric_over_iterations.png": 0o640,
             figure: 0o600,
             tmp_path / "m1" / "results" / "meta" / "full_features_stats.json": 0o640}  # replaced, never removed
    for path, mode in modes.items():
        os.chmod(path, mode)
    WithoutSheets(str(tmp_path), "m1").summarize_and_save_results(record)
    assert {path: bits(path) for path in modes} == modes

    # a re-run stopped part-way carries the bits it kept into no later write
    with pytest.raises(Stopped):
        StoppedAtModels(str(tmp_path), "m1").summarize_and_save_results(record)
    assert not figure.exists() and bits(label / "overall" / "boosters" / "raw_model_ni3.txt") == 0o640
    rq.tools.save_data(matplotlib.figure.Figure(figsize=(1, 1)), "", "figure", str(figure))
    mask = os.umask(0)
    os.umask(mask)
    assert bits(figure) == 0o666 & ~mask
