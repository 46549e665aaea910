"""Paths given as text, bytes or path objects: every call that takes a folder reads it as the os
functions do, bytes decoded as a file-system name, and refuses what is no path with TypeError
naming the argument. Nothing is ever named after the text form of bytes ("b'/...'")."""
import json
import os
import pathlib
import subprocess
import sys

import lightgbm as lgb
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402

import ravelquist._ext as rq  # noqa: E402

from support.archive_child import child_env  # noqa: E402
from support.figures import drawn_small, drawn_unrendered, small_figures  # noqa: E402, F401  (a fixture)
from support.model_record import (FEATURES, ModelEvaluator, RecordingEvaluator, make_overall_record,  # noqa: E402
                                  make_record)
from support.results_folder import make_results, results_root  # noqa: E402

FORMS = {"str": os.fspath, "bytes": os.fsencode, "path": pathlib.Path}
REFUSED = "must be text, bytes or a path, not int"


@pytest.fixture(autouse=True)
def cwd(tmp_path, monkeypatch):
    """An empty current folder: a path's text form, being relative, would name a folder here."""
    here = tmp_path / "cwd"
    here.mkdir()
    monkeypatch.chdir(here)
    return here


def contents(folder):
    return {str(p.relative_to(folder)): p.read_bytes() for p in pathlib.Path(folder).rglob("*") if p.is_file()}


def assert_same(a, b):
    """Equal results of a reader: mappings, sequences, tables and plain values."""
    assert type(a) is type(b)
    if isinstance(a, dict):
        assert list(a) == list(b)
        for key in a:
            assert_same(a[key], b[key])
    elif isinstance(a, (list, tuple)):
        assert len(a) == len(b)
        for x, y in zip(a, b):
            assert_same(x, y)
    elif isinstance(a, pd.DataFrame):
        pd.testing.assert_frame_equal(a, b)
    elif isinstance(a, pd.Series):
        pd.testing.assert_series_equal(a, b)
    else:
        assert a == b


# ---- the archive ------------------------------------------------------------------------------

def loaded(model_dir):
    info = rq.model.ModelInfo(model_dir, None, None, None)
    info.load_all()
    return info


def archive_in_steps(model_dir, out):
    info = loaded(model_dir)
    info.make_output_dirs(out)
    info.save_scripts(out)
    info.save_results(out)  # save_meta (each save_<member>), save_overall, save_evaluated_symbols


ARCHIVES = {
    "load_and_save_model_info": lambda model_dir, out: rq.model.load_and_save_model_info(model_dir, output_dir=out),
    "save_all": lambda model_dir, out: loaded(model_dir).save_all(out),
    "in steps": archive_in_steps,
}


@pytest.fixture(scope="module")
def archived(tmp_path_factory):
    """The source folder and its archive, both named by text."""
    root = tmp_path_factory.mktemp("archived")
    source = make_results(root / "model")
    rq.model.load_and_save_model_info(str(source), output_dir=str(root / "copy"))
    return source, contents(root / "copy")


@pytest.mark.parametrize("out_form", FORMS)
@pytest.mark.parametrize("model_dir_form", FORMS)
@pytest.mark.parametrize("archive", ARCHIVES)
def test_the_archive_takes_its_folders_in_every_form(tmp_path, cwd, archived, archive, model_dir_form, out_form):
    source, expected = archived
    out = tmp_path / "copy"
    ARCHIVES[archive](FORMS[model_dir_form](source), FORMS[out_form](out))
    assert contents(out) == expected
    assert os.listdir(cwd) == []


NOT_PATHS = {
    "model_dir": (lambda source, out: rq.model.load_and_save_model_info(5, output_dir=str(out)), "model_dir"),
    "output_dir": (lambda source, out: rq.model.load_and_save_model_info(str(source), output_dir=5), "output_dir"),
    "make_output_dirs": (lambda source, out: loaded(str(source)).make_output_dirs(5), "output_dir"),
    "save_data_issues": (lambda source, out: loaded(str(source)).save_data_issues(5), "output_dir"),
}


@pytest.mark.parametrize("case", NOT_PATHS)
def test_the_archive_refuses_a_folder_that_is_no_path(tmp_path, cwd, archived, case):
    call, argument = NOT_PATHS[case]
    with pytest.raises(TypeError, match=f"^{argument} {REFUSED}$"):
        call(archived[0], tmp_path / "copy")
    assert not (tmp_path / "copy").exists() and os.listdir(cwd) == []


# ---- the writers of a model folder: report, figures, run records, feature comparison, dump ------

WRITTEN = {
    "run records": "results/meta/task_runs.json",
    "feature comparison": "results/meta/feature_comparison.json",
    "dump": "dump/full_features.feather",
    "report": "results/ret-60/overall/boosters/raw_model.txt",
    "metric figure": "results/ret-60/overall/plots/metric_over_iterations.png",
    "importance figure": "results/ret-60/overall/plots/feature_importance_ni1.png",
}
METRICS = pd.DataFrame({"l2": [2.0, 1.0]})
IMPORTANCE = pd.DataFrame({"gain": [2.0, 1.0], "split": [3, 1]}, index=["f|a", "f|b"])


@pytest.fixture
def model_writers(writers, model_run):
    """Each writer of a model folder, called as writer(output_dir, model_name); the report's
    figures are left to the figure writers' own cases, as drawing them all takes minutes."""
    def report(out, name):
        RecordingEvaluator(out, name).summarize_and_save_results(model_run["model_evaluations"])

    def metric_figure(out, name):
        ModelEvaluator(out, name).plot_metric_over_iterations(METRICS, METRICS, out, name, "ret-60", [1])

    def importance_figure(out, name):
        ModelEvaluator(out, name).plot_feature_importance(IMPORTANCE, out, name, "ret-60", 1)

    return dict(writers, report=report, **{"metric figure": metric_figure, "importance figure": importance_figure})


def prepared_model(output_dir):
    """A model folder "m" as its caller prepares it, under `output_dir`, with a plots folder to
    draw in."""
    folder = output_dir / "m"
    (folder / "results" / "meta").mkdir(parents=True)
    (folder / "results" / "ret-60" / "overall" / "plots").mkdir(parents=True)
    (folder / "dump").mkdir()
    return folder


@pytest.fixture
def model(tmp_path):
    return prepared_model(tmp_path / "out")


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("writer", WRITTEN)
def test_a_model_folder_writer_takes_its_output_dir_in_every_form(cwd, model, model_writers, writer, form):
    model_writers[writer](FORMS[form](model.parent), "m")
    assert (model / WRITTEN[writer]).is_file()
    assert os.listdir(cwd) == []


@pytest.mark.parametrize("writer", WRITTEN)
def test_a_model_folder_writer_refuses_an_output_dir_that_is_no_path(cwd, model, model_writers, writer):
    with pytest.raises(TypeError, match=f"^output_dir {REFUSED}$"):
        model_writers[writer](5, "m")
    assert os.listdir(cwd) == []


# ---- a folder whose name is not UTF-8 ------------------------------------------------------------

NOT_UTF8 = os.fsdecode(b"caf\xe9")  # as text, with the surrogate os.fsdecode makes of the byte
NAME_FORMS = {"bytes": os.fsencode, "text": os.fsdecode}


@pytest.mark.parametrize("form", NAME_FORMS)
@pytest.mark.parametrize("writer", WRITTEN)
def test_a_model_folder_writer_writes_under_a_folder_whose_name_is_not_utf8(tmp_path, cwd, model_writers, writer,
                                                                             form, small_figures):
    model = prepared_model(tmp_path / NOT_UTF8)
    before = set(contents(model))
    model_writers[writer](NAME_FORMS[form](model.parent), "m")
    assert (model / WRITTEN[writer]).is_file()
    assert not [name for name in set(contents(model)) - before if name.endswith(".partial")]
    assert os.listdir(cwd) == []


def own_booster_file(booster, path, num_iteration):
    booster.save_model(str(path), num_iteration=num_iteration)
    return path.read_bytes()


@pytest.fixture(scope="module")
def overall_report(tmp_path_factory):
    """A record whose report draws its figures, and that report as written into a plain folder
    (its figures drawn small)."""
    record = make_overall_record()
    out = tmp_path_factory.mktemp("plain")
    results_root(out, "m")
    with drawn_small():
        rq.model.summarize_and_save_results(str(out), "m", record)
    return record, contents(out)


@pytest.mark.parametrize("form", NAME_FORMS)
def test_the_whole_report_is_written_into_a_folder_whose_name_is_not_utf8(tmp_path, cwd, overall_report, form,
                                                                         small_figures):
    record, expected = overall_report
    out = tmp_path / NOT_UTF8
    results_root(out, "m")
    rq.model.summarize_and_save_results(NAME_FORMS[form](out), "m", record)
    written = contents(out)
    assert written == expected  # every file, no hidden one left
    booster = record["details"]["ret-30"]["raw_model"]
    boosters = "m/results/ret-30/overall/boosters/"
    for name, count in [("raw_model.txt", -1), ("raw_model_ni3.txt", 3), ("model.txt", -1), ("model_ni3.txt", 3)]:
        assert written[boosters + name] == own_booster_file(booster, tmp_path / "own.txt", count)
    x = np.random.default_rng(2).normal(size=(20, len(FEATURES)))
    loaded = lgb.Booster(model_str=written[boosters + "raw_model_ni3.txt"].decode())
    np.testing.assert_array_equal(loaded.predict(x), booster.predict(x, num_iteration=3))
    assert os.listdir(cwd) == []


def named_record(symbol):
    """A record of one label column and count, with `symbol` and "BBB" evaluated."""
    return make_record(ret_cols=("ret-30",), counts=(3,), symbols=(symbol, "BBB"))


@pytest.fixture(scope="module")
def plain_names_report(tmp_path_factory):
    """The files of a report under the plain model name "m" and symbol "AAA" (only the file set
    counts: its figures are not rendered)."""
    out = tmp_path_factory.mktemp("plain_names")
    results_root(out, "m")
    with drawn_unrendered():
        rq.model.summarize_and_save_results(str(out), "m", named_record("AAA"))
    return set(contents(out))


def test_the_whole_report_is_written_under_a_model_and_symbol_name_that_is_not_utf8(tmp_path, cwd,
                                                                                   plain_names_report,
                                                                                   small_figures):
    results_root(tmp_path, NOT_UTF8)
    rq.model.summarize_and_save_results(str(tmp_path), NOT_UTF8, named_record(NOT_UTF8))
    renamed = {"m": NOT_UTF8, "AAA": NOT_UTF8}
    expected = {"/".join(renamed.get(part, part) for part in path.split("/")) for path in plain_names_report}
    assert set(contents(tmp_path)) == expected  # every figure, under the name's own bytes
    assert os.listdir(cwd) == []


# The console line of a file named after such a name shows its bytes escaped: a console whose
# encoding refuses a lone surrogate (a UTF-8 locale's, strict) must not stop the report.
PRINTED = """
import os, sys
import ravelquist._ext as rq
rq.tools.save_data({"a": 1}, os.fsdecode(b"caf\\xe9 meta"), "json", sys.argv[1])
"""


def test_the_console_line_of_a_name_that_is_not_utf8_shows_its_bytes_escaped(tmp_path):
    done = subprocess.run([sys.executable, "-c", PRINTED, str(tmp_path / "meta.json")], capture_output=True,
                          env=child_env({"PYTHONIOENCODING": "utf-8"}))
    assert done.returncode == 0, done.stderr.decode()
    assert done.stdout == b"save caf\\xe9 meta\n"
    assert json.loads((tmp_path / "meta.json").read_text()) == {"a": 1}


class Plan:
    """A feature plan as the engine writes one: its own text to the path it is given."""

    def save_to_file(self, path):
        with open(path, "w") as f:
            f.write('{"nodes": [1, 2]}')


def figure_png(fig, path):
    fig.savefig(path, dpi=300, bbox_inches="tight", format="png")
    return path.read_bytes()


@pytest.fixture
def saved_kinds(tmp_path):
    """Per kind: what save_data writes, its dtype, the name written, and the files expected under
    that name (the object's own writer's bytes) by their paths below the folder."""
    rng = np.random.default_rng(0)
    x = rng.normal(size=(200, 3))
    booster = lgb.train({"objective": "regression", "verbose": -1, "num_leaves": 4, "num_threads": 1},
                        lgb.Dataset(x, x[:, 0]), num_boost_round=3)
    frame = pd.DataFrame({"a|x": np.arange(5.0), "s": list("abcde")})
    value = {"a": [1.5, None]}
    fig, ax = plt.subplots(figsize=(2, 1))
    ax.plot([0, 1], [1, 0])
    own = tmp_path / "own"
    own.mkdir()
    frame.to_feather(own / "frame")
    source = tmp_path / ("src-" + NOT_UTF8)
    (source / "conf").mkdir(parents=True)
    (source / "run.py").write_bytes(b"print('run')\n")
    (source / "conf" / NOT_UTF8).write_bytes(b"\x00\xff")
    yield {
        "json": (value, "json", "stats.json", {"stats.json": json.dumps(value, indent=4).encode()}),
        "dataframe": (frame, "dataframe", "table.feather", {"table.feather": (own / "frame").read_bytes()}),
        "figure": (fig, "figure", "plot.png", {"plot.png": figure_png(fig, own / "plot.png")}),
        "lightgbm": (booster, "lightgbm", "model.txt", {"model.txt": own_booster_file(booster, own / "b.txt", -1)}),
        "qev": (Plan(), "qev", "plan.json", {"plan.json": b'{"nodes": [1, 2]}'}),
        "copy file": (source / "run.py", "copy", "run.py", {"run.py": b"print('run')\n"}),
        "copy folder": (source, "copy", "scripts", {"scripts/run.py": b"print('run')\n",
                                                     f"scripts/conf/{NOT_UTF8}": b"\x00\xff"}),
    }
    plt.close(fig)


SAVED_KINDS = ["json", "dataframe", "figure", "lightgbm", "qev", "copy file", "copy folder"]


@pytest.mark.parametrize("form", NAME_FORMS)
@pytest.mark.parametrize("kind", SAVED_KINDS)
def test_save_data_writes_into_a_folder_whose_name_is_not_utf8(tmp_path, cwd, saved_kinds, kind, form):
    data, dtype, name, expected = saved_kinds[kind]
    folder = tmp_path / NOT_UTF8
    folder.mkdir()
    if dtype == "copy":
        data = NAME_FORMS[form](data)
    rq.tools.save_data(data, "", dtype, NAME_FORMS[form](folder / name))
    assert contents(folder) == expected  # nothing else, no hidden file left
    assert os.listdir(cwd) == []


# ---- the data folder's readers ----------------------------------------------------------------

@pytest.fixture(scope="module")
def market(generated_market):
    return generated_market(start_date="20240103", symbols=3, days=2, seed=5)


def dataset_params(info, data_dir):
    return dict(data_dir=data_dir, look_back_days=1, look_ahead_days=0, static_symbols=info["trade_symbols"][:1],
                dynamic_symbols={"rule": "top_turnover", "count": 2}, symbol_mode="any", sources=["main"],
                is_sources_combined=False, mapping="spot", date=info["dates"][1],
                feeds=[{"exchange": "Binance", "market": "LinearSwap", "is_trade": True},
                       {"exchange": "Binance", "market": "Spot", "is_trade": False}])


READERS = {
    "read_symbol_names_map": lambda info, data_dir: rq.data.read_symbol_names_map(data_dir, "Binance", "spot"),
    "read_meta_info": lambda info, data_dir: rq.data.read_meta_info(data_dir, info["dates"][1], "Binance",
                                                                     "LinearSwap"),
    "get_dynamic_symbols": lambda info, data_dir: rq.data.get_dynamic_symbols(
        {"rule": "top_turnover", "count": 2}, data_dir, info["dates"][1], "Binance", "LinearSwap"),
    "read_raw_features": lambda info, data_dir: rq.data.read_raw_features(
        data_dir, ["main"], False, "Binance", "LinearSwap", info["trade_symbols"][0], info["dates"], {}),
    "read_data_to_features_map": lambda info, data_dir: rq.data.read_data_to_features_map(
        dataset_params(info, data_dir)),
}


@pytest.mark.parametrize("form", ["bytes", "path"])
@pytest.mark.parametrize("reader", READERS)
def test_a_data_reader_takes_its_data_dir_in_every_form(market, reader, form):
    read = READERS[reader]
    assert_same(read(market, FORMS[form](market["data_dir"])), read(market, market["data_dir"]))


@pytest.mark.parametrize("reader", ["read_symbol_names_map", "read_raw_features", "read_data_to_features_map"])
def test_a_data_reader_refuses_a_data_dir_that_is_no_path(market, reader):
    with pytest.raises(TypeError, match=f"^data_dir {REFUSED}$"):
        READERS[reader](market, 5)


def test_the_meta_information_reader_records_a_data_dir_that_is_no_path(market):
    meta_info, issues = READERS["read_meta_info"](market, 5)
    assert meta_info is None
    assert issues == {"dynamic_symbols": [[(0, 0, 0), f"TypeError: data_dir {REFUSED}"]]}
