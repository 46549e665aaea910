"""Symbol names that would collide with the all-symbols entry or name no folder of their own:
refused by the training run before it trains and by the report before it writes."""
import pytest

import ravelquist._ext as rq
import synthetic_long_table as synth

RESERVED = ["overall", ".", "A\x00B"]


@pytest.fixture(autouse=True)
def dates(restore_constants):
    restore_constants.DATES = list(synth.DATES)


def with_symbol(df, old, new):
    renamed = df.rename(index={old: new}, level="symbol")
    return renamed.sort_index(level="ts", sort_remaining=False, kind="stable")


@pytest.mark.parametrize("name", RESERVED + ["a/b", ".."])
def test_training_refuses_the_symbol_before_it_trains(name, capsys):
    df = with_symbol(synth.make_long_table(n_ts=300), "BBB", name)
    with pytest.raises(ValueError, match="symbol"):
        rq.model.run_model("unused", "m", False, df, synth.model_params(None, num_iterations=[2]))
    assert "train " not in capsys.readouterr().out
    assert not any(c.startswith("y_pred_") for c in df.columns)


@pytest.mark.parametrize("name", RESERVED)
def test_report_refuses_the_symbol_before_it_writes(tmp_path, model_run, name):
    record = model_run["model_evaluations"]
    bad = {"basic": dict(record["basic"], evaluated_symbols=["AAA", name]), "details": record["details"]}
    (tmp_path / "m" / "results" / "meta").mkdir(parents=True)
    with pytest.raises(ValueError, match="symbol"):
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
