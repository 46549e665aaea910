"""Symbol names that would collide with the all-symbols entry, name no folder of their own or be
too long for one: refused by the training run before it trains, and by the report and the
archive before they write."""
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


@pytest.fixture(autouse=True)
def dates(restore_constants):
    restore_constants.DATES = list(synth.DATES)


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
