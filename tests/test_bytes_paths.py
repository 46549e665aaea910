"""Paths given as text, bytes or path objects: every call that takes a folder reads it as the os
functions do, bytes decoded as a file-system name, and refuses what is no path with TypeError
naming the argument. Nothing is ever named after the text form of bytes ("b'/...'")."""
import os
import pathlib

import pandas as pd
import pytest

import ravelquist._ext as rq

from support.model_record import ModelEvaluator, RecordingEvaluator
from support.results_folder import make_results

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


@pytest.fixture
def model(tmp_path):
    """A model folder "m" as its caller prepares it, under "out", with a plots folder to draw in."""
    folder = tmp_path / "out" / "m"
    (folder / "results" / "meta").mkdir(parents=True)
    (folder / "results" / "ret-60" / "overall" / "plots").mkdir(parents=True)
    (folder / "dump").mkdir()
    return folder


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
