"""The Python snippets of the README and then of docs/data-and-models.md, run as written and in
their order, as the scripts they say they are, from a folder laid out as the checkout they are
run from: the page's scripts read what the README's driver wrote. The market they generate is
the small generated market the tests share (same generator, same settings). The report builds
its figures as ever, but they are not rendered: where they go is what counts here, and the
tests of the report look at what they show."""
import os
import pathlib
import re
import runpy
import sys
import types

import matplotlib.figure
import numpy as np
import pandas as pd
import pytest

import ravelquist._ext as rq

ROOT = pathlib.Path(__file__).resolve().parents[1]
README = ROOT / "README.md"
# The documents whose snippets run, in this order: the page's scripts build on the README's.
DOCUMENTS = (README, ROOT / "docs" / "data-and-models.md")
# What a script run from the checkout reaches by a relative path.
CHECKOUT_FOLDERS = ("examples", "tools", "standin")


def python_snippets(text):
    """(file name, code) of each ```python block; its first line names its file: `# name.py`."""
    snippets = []
    for code in re.findall(r"^```python\n(.*?)^```", text, re.S | re.M):
        first = code.splitlines()[0]
        assert re.fullmatch(r"# [\w.-]+\.py", first), f"a snippet's first line names its file: {first!r}"
        snippets.append((first[2:], code))
    return snippets


@pytest.fixture
def checkout(tmp_path, monkeypatch, restore_constants):
    """A folder to run the snippets from: the checkout's folders they read, the snippets as
    files; the working folder and the first entry of the import path, as for a script there."""
    for name in CHECKOUT_FOLDERS:
        (tmp_path / name).symlink_to(ROOT / name)
    monkeypatch.chdir(tmp_path)
    monkeypatch.syspath_prepend(str(tmp_path))  # and sys.path is restored afterwards
    # the snippets import the driver, the page's table and the demo as modules from this folder;
    # other tests keep the demo they imported
    modules = {name: sys.modules.pop(name, None)
               for name in ("my_driver", "my_table", "my_records", "my_predictions", "my_split", "demo")}
    yield tmp_path
    for name, module in modules.items():
        sys.modules.pop(name, None)
        if module is not None:
            sys.modules[name] = module


@pytest.fixture
def shared_market(monkeypatch, market_data, generated_market):
    """The generator module as the snippets import it, whose generator answers with the tests'
    shared folder of the same settings; records the settings it was asked for."""
    asked = []

    def make(folder, **settings):
        asked.append(settings)
        return generated_market(**settings)

    generator = types.ModuleType(market_data.__name__)
    generator.__dict__.update(vars(market_data))
    generator.make_market_data = make
    monkeypatch.setitem(sys.modules, market_data.__name__, generator)
    return asked


@pytest.fixture
def unrendered_figures(monkeypatch):
    """The plotting library's save writes a placeholder where the figure would go."""

    def save(fig, fname, *args, **kwargs):
        if hasattr(fname, "write"):
            fname.write(b"not rendered")
        else:
            with open(fname, "wb") as f:
                f.write(b"not rendered")

    monkeypatch.setattr(matplotlib.figure.Figure, "savefig", save)


def all_snippets():
    return [snippet for document in DOCUMENTS for snippet in python_snippets(document.read_text())]


@pytest.mark.parametrize("document", DOCUMENTS, ids=lambda p: p.name)
def test_each_document_has_snippets(document):
    assert python_snippets(document.read_text())


def test_the_snippets_are_scripts_with_distinct_names():
    names = [name for name, _ in all_snippets()]
    assert len(set(names)) == len(names)


# The snippets check the documents' text against the library; the memory checks of the calls
# they make are the rest of the suite's, so the sanitizer run leaves their run out.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the documents' text is checked by the plain run; its calls are checked for memory elsewhere")
def test_each_snippet_runs_as_written_on_the_generated_market(checkout, shared_market, unrendered_figures):
    pytest.importorskip("distributed", reason="the Dask snippet needs dask[distributed] (make venv installs it)")
    snippets = all_snippets()
    for name, code in snippets:
        (checkout / name).write_text(code)
    ran = {name: runpy.run_path(str(checkout / name), run_name="__main__") for name, _ in snippets}

    # the small market, the same one for each script that generates one
    assert shared_market and all(settings == shared_market[0] for settings in shared_market)
    assert shared_market[0]["symbols"] <= 4 and shared_market[0]["days"] <= 4

    driver = ran["my_driver.py"]
    model_dir = checkout / "build" / "my-output" / "my_model"
    labels = sorted(driver["evaluations"]["basic"]["ret_cols"])
    assert labels == ["ret-300", "ret-60"]
    for label in labels:
        overall = model_dir / "results" / label / "overall"
        assert (overall / "boosters" / "raw_model.txt").is_file()
        assert (overall / "plots" / "model_performance_ni0_s1.png").is_file()
    assert (model_dir / "results" / "meta" / "task_runs.json").is_file()
    assert (model_dir / "dump" / "full_features.feather").is_file()

    # the archive holds the one horizon it was narrowed to, and the booster it loaded
    archive = checkout / "build" / "my-output" / "my_model_300"
    assert sorted(p.name for p in (archive / "results").iterdir()) == ["meta", "ret-300"]
    loaded = ran["load_model.py"]["booster"]
    assert loaded.num_trees() > 0

    # the Dask run builds the very table of the local run (to which training added its predictions)
    on_dask = ran["my_dask_driver.py"]["full"]
    assert list(driver["full"].columns[:on_dask.shape[1]]) == list(on_dask.columns)
    pd.testing.assert_frame_equal(on_dask, driver["full"][on_dask.columns])

    # the run dates come back from the results folder, and data_issues has the shape the page gives
    records = ran["my_records.py"]
    assert records["run_dates"]() == ["20240102", "20240103"]  # the driver's DATES
    assert list(records["data_issues"]) == ["20240104"] and sorted(records["task_runs"]) == ["20240104", "overall"]
    day_issues = records["data_issues"]["20240104"]
    assert all(isinstance(m, str) for messages in day_issues.values() for m in messages)
    assert day_issues["AAAUSDT"][0].startswith("FileNotFoundError: [Errno 2] No such file or directory: ")
    assert records["table"].groupby("key").size().to_dict() == {
        "1000XYZUSDT": 1, "AAAUSDT": 2, "AABUSDT": 2, "AACUSDT": 2, "XYZUSDT": 1}
    # the page: a feature of one's own is trained on, and the dropped one is not
    assert "my|rsi_gap" in ran["my_table.py"]["features"]
    trained = ran["my_training.py"]
    importance = trained["evaluations"]["details"]["ret-60"]["importance"]["ni0"]
    assert "my|rsi_gap" in importance and "volume|ref_trade_ratio|6-300-Bi_Sw-Bi_Sp" not in importance
    # run_model named its prediction columns as the page says, in the caller's own table
    assert [c for c in trained["full"].columns if c.startswith("y_pred_")] == [
        f"y_pred_{label}_ni{n}_s{s}" for label in ("ret-60", "ret-300") for n in (10, 0) for s in (0, 1)]
    # the saved boosters give back the run's own out-of-sample predictions
    predicted = ran["my_predictions.py"]
    assert len(predicted["new"]) > 0
    assert np.abs(predicted["signals"][1] - predicted["new"]["y_pred_ret-300_ni0_s1"]).max() == 0
    rows = predicted["rows"]
    assert rows.any()
    np.testing.assert_allclose(predicted["booster"].predict(predicted["X"][rows]), predicted["outputs"][rows],
                               rtol=0, atol=1e-9)
    # today's rows: every row of a date gets its features and a signal, and on a date of the
    # dataset run they are the long table's own features
    unlabelled = ran["my_unlabelled.py"]
    assert len(unlabelled["today"]) == 4 * 8640 and unlabelled["signals"].notna().all().all()
    day = unlabelled["features_of"](unlabelled["info"], "20240103")
    trained = driver["full"][day.columns]
    common = trained.index.intersection(day.index)
    assert len(common) == (trained.index.get_level_values("ts") > pd.Timestamp("20240103").value).sum() > 0
    pd.testing.assert_frame_equal(day.loc[common], trained.loc[common], check_names=False)
    # one symbol and one row predict; a symbol the model never saw is said so
    symbols = ran["my_symbols.py"]
    assert set(symbols["alone"].index.get_level_values("symbol")) == {"AAAUSDT"} and len(symbols["last"]) == 1
    assert re.match(r"symbol 'NEWUSDT' has no initial score: the model never saw it in sample.*"
                    r"is_limits_shared.*is_init_score_shared", symbols["message"])
    # the report's corr and cos, from the table
    scores = ran["my_scores.py"]
    assert scores["corr"] == pytest.approx(scores["report"]["corr"], rel=1e-12)
    assert scores["cos"] == pytest.approx(scores["report"]["cos"], rel=1e-12)
    # the labels that reach past the split are the ones the page counts, and they are gone
    before, after = ran["my_table.py"]["full"], ran["my_split.py"]["full"]
    assert [(before[c].notna() & after[c].isna()).sum() for c in ("ret-60", "ret-300")] == [3, 12]
    # a report without figures: its boosters and meta files, which load but do not archive
    lean = checkout / "build" / "my-output" / "my_lean_model" / "results"
    assert (lean / "ret-300" / "overall" / "boosters" / "raw_model.txt").is_file()
    assert (lean / "meta" / "init_score.json").is_file() and not list(lean.glob("*/*/plots/*"))
    with pytest.raises(FileNotFoundError, match="unfinished"):
        rq.model.load_and_save_model_info(str(lean.parent), output_dir=str(checkout / "build" / "lean_copy"))
    # a market of one's own is read with nothing to record
    market = ran["my_market.py"]
    assert market["data_issues"] == {}
    assert market["features_map"]["price"].shape == (3 * 8640, 1)
    # the costs script builds the driver's table again
    costs = ran["my_costs.py"]
    pd.testing.assert_frame_equal(costs["full"], driver["full"][costs["full"].columns])
