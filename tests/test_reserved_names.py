"""Symbol names that would collide with the all-symbols entry, name no folder of their own or be
too long for one: refused by the training run before it trains, and by the report and the
archive before they write."""
import json
import os
import re

import numpy as np
import pytest

import ravelquist._ext as rq
from support import long_table as synth
from support.results_folder import make_results

RESERVED = ["overall", ".", "A\x00B"]
TOO_LONG = ["B" * 256, "é" * 128]  # 256 bytes once encoded, the second in 128 characters
LONGEST = ["B" * 255, "é" * 127 + "e"]


def refusal(name):
    """The message a refused symbol name gets."""
    return "^symbol .* is 256 bytes long" if name in TOO_LONG else "symbol"


# every test runs with the long table's dates listed
pytestmark = pytest.mark.usefixtures("long_table_dates")


def with_symbol(df, old, new):
    renamed = df.rename(index={old: new}, level="symbol")
    return renamed.sort_index(level="ts", sort_remaining=False, kind="stable")


@pytest.mark.parametrize("name", RESERVED + ["a/b", ".."] + TOO_LONG)
def test_training_refuses_the_symbol_before_it_trains(name, capsys):
    df = with_symbol(synth.make_long_table(n_ts=300), "BBB", name)
    with pytest.raises(ValueError, match=refusal(name)):
        rq.model.run_model("unused", "m", False, df, synth.model_params(None, num_iterations=[2]))
    assert "train " not in capsys.readouterr().out
    assert not any(c.startswith("y_pred_") for c in df.columns)


@pytest.mark.parametrize("name", RESERVED + TOO_LONG)
def test_report_refuses_the_symbol_before_it_writes(tmp_path, model_run, name):
    record = model_run["model_evaluations"]
    bad = {"basic": dict(record["basic"], evaluated_symbols=["AAA", name]), "details": record["details"]}
    (tmp_path / "m" / "results" / "meta").mkdir(parents=True)
    with pytest.raises(ValueError, match=refusal(name)):
        rq.model.summarize_and_save_results(str(tmp_path), "m", bad)
    assert [p.name for p in tmp_path.rglob("*")] == ["m", "results", "meta"]


def test_symbols_that_only_resemble_reserved_names_still_train():
    df = synth.make_long_table(n_ts=300)
    for old, new in [("AAA", "overall2"), ("BBB", ".x"), ("CCC", "OVERALL")]:
        df = with_symbol(df, old, new)
    ev = rq.model.run_model("unused", "m", False, df, synth.model_params(None, num_iterations=[2]))
    assert sorted(ev["basic"]["evaluated_symbols"]) == [".x", "OVERALL", "overall2"]
    d = ev["details"]["ret-60"]
    assert d["full_features_stats"]["label"]["overall"]["outsample"]["count"] == len(d["outsample"]["y_true"])


# ---- names longer than a folder name may be ----------------------------------------------------

@pytest.mark.parametrize("name", LONGEST)
def test_a_symbol_of_255_bytes_is_kept(name):
    df = with_symbol(synth.make_long_table(n_ts=20), "BBB", name)
    last, first = rq.model.resolve_sample_ts(synth.SPLIT_DATE)
    *_, evaluated = rq.model.resolve_symbols(df, last, first, {}, {}, {})
    assert name in evaluated


def test_archive_refuses_a_symbol_too_long_for_a_folder(tmp_path):
    info = rq.model.ModelInfo(str(make_results(tmp_path / "src")), None, None, None)
    info.load_all()
    for label, entries in info.info_dict["results"].items():
        if label != "meta":
            entries["B" * 256] = entries.pop("B")
    with pytest.raises(ValueError, match="^symbol .* is 256 bytes long"):
        info.save_all(str(tmp_path / "out"))
    assert not (tmp_path / "out").exists()


# ---- symbols of other types, symbols that share a folder, label columns -------------------------

def test_numpy_integer_symbols_train_and_are_written_as_integers(tmp_path):
    df = synth.make_long_table(n_ts=300, symbols=(600000, 600001), horizons=(60,))
    assert isinstance(df.index.get_level_values("symbol")[0], np.int64)
    ev = rq.model.run_model("unused", "m", False, df, synth.model_params(None, num_iterations=[2]))
    assert [type(s) for s in ev["basic"]["evaluated_symbols"]] == [int, int]
    (tmp_path / "m" / "results" / "meta").mkdir(parents=True)
    evaluator = rq.model.ModelEvaluator(str(tmp_path), "m")
    evaluator.make_results_dirs(ev)
    evaluator.save_meta(ev)
    stats = json.loads((tmp_path / "m" / "results" / "meta" / "full_features_stats.json").read_text())
    assert list(stats["ret-60"]["label"]) == ["overall", "600000", "600001"]
    assert sorted(os.listdir(tmp_path / "m" / "results" / "ret-60")) == ["600000", "600001", "overall"]


@pytest.mark.parametrize("symbol, type_name", [(b"AAA", "bytes"), (1.5, "float"), (True, "bool"),
                                               (np.bool_(True), "numpy.bool")])
def test_a_symbol_that_is_neither_text_nor_an_integer_is_refused_before_training(symbol, type_name, capsys):
    df = with_symbol(synth.make_long_table(n_ts=300), "BBB", symbol)
    with pytest.raises(TypeError, match=rf"^symbol {re.escape(repr(symbol))} is {type_name}: a symbol must be text "
                                        r"or an integer"):
        rq.model.run_model("unused", "m", False, df, synth.model_params(None, num_iterations=[2]))
    assert "train " not in capsys.readouterr().out


SHARED_FOLDER = r"^symbols 1 and '1' would share the folder '1' of the report"


@pytest.mark.parametrize("old", ["BBB", "CCC"])
def test_symbols_whose_folders_would_be_the_same_are_refused_before_training(old, capsys):
    df = with_symbol(with_symbol(synth.make_long_table(n_ts=300), "AAA", 1), old, "1")
    with pytest.raises(ValueError, match=SHARED_FOLDER):
        rq.model.run_model("unused", "m", False, df, synth.model_params(None, num_iterations=[2]))
    assert "train " not in capsys.readouterr().out


def test_symbols_whose_folders_would_be_the_same_are_refused_by_the_report(tmp_path, model_run):
    record = model_run["model_evaluations"]
    bad = {"basic": dict(record["basic"], evaluated_symbols=[1, "1"]), "details": record["details"]}
    (tmp_path / "m" / "results" / "meta").mkdir(parents=True)
    with pytest.raises(ValueError, match=SHARED_FOLDER):
        rq.model.summarize_and_save_results(str(tmp_path), "m", bad)
    assert [p.name for p in tmp_path.rglob("*")] == ["m", "results", "meta"]


@pytest.mark.parametrize("label, message", [
    ("ret-60-/x", r"^label column 'ret-60-/x' holds '/', '\\' or '\.\.' and would lead outside its folder$"),
    ("ret-60-..", r"^label column 'ret-60-\.\.' holds '/', '\\' or '\.\.' and would lead outside its folder$"),
    ("ret-60-" + "x" * 253, r"^label column 'ret-60-x+' is 260 bytes long"),
])
def test_a_label_column_that_cannot_be_a_folder_is_refused_before_training(label, message, capsys):
    df = synth.make_long_table(n_ts=300).rename(columns={"ret-60": label})
    with pytest.raises(ValueError, match=message):
        rq.model.run_model("unused", "m", False, df, synth.model_params(None, num_iterations=[2]))
    assert "train " not in capsys.readouterr().out
