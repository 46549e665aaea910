"""The report writer: results folders, meta files, booster files and figures."""
import json
import os
import pathlib
import struct
import subprocess
import sys

import lightgbm as lgb
import matplotlib
import numpy as np
import pandas as pd
import pytest

import ravelquist._ext as rq

from support.figures import drawn  # noqa: F401  (a fixture)
from support.model_record import (FEATURES, N_ROUNDS, RecordingEvaluator, make_overall_record, make_record,
                                  prediction_stats, stats_dict)
from support.results_folder import results_root

ModelEvaluator = rq.model.ModelEvaluator


def folders_under(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_dir())


def read_json(path):
    with open(path) as f:
        return json.load(f)


def as_json(value):
    return json.loads(json.dumps(value))


def png_header(path):
    """(width, height, dots per metre) of a PNG file, read from its IHDR and pHYs chunks."""
    data = pathlib.Path(path).read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    width, height = struct.unpack(">II", data[16:24])
    phys = data.find(b"pHYs")
    ppm = struct.unpack(">I", data[phys + 4:phys + 8])[0] if phys > 0 else None
    return width, height, ppm


@pytest.fixture(scope="module")
def record():
    return make_record()


# ---- folders, meta files and the console ----------------------------------------------------

def test_report_writes_folders_meta_files_boosters_and_console_lines(tmp_path, capsys, record):
    results = results_root(tmp_path)
    RecordingEvaluator(str(tmp_path), "m1").summarize_and_save_results(record)

    expected = ["meta"]
    for ret_col in ("ret-30", "ret-60"):
        expected.append(ret_col)
        for sym in ("overall", "AAA", "BBB"):
            expected += [f"{ret_col}/{sym}", f"{ret_col}/{sym}/boosters", f"{ret_col}/{sym}/plots"]
    assert folders_under(results) == sorted(expected)

    meta = results / "meta"
    assert sorted(os.listdir(meta)) == ["feature_importance.json", "full_features_stats.json", "init_score.json",
                                        "metric_over_iterations.json", "y_scaler_stats.json"]
    for file, key in [("full_features_stats.json", "full_features_stats"), ("init_score.json", "init_score"),
                      ("metric_over_iterations.json", "metric_over_iterations"),
                      ("feature_importance.json", "importance"), ("y_scaler_stats.json", "y_scaler_stats")]:
        stored = read_json(meta / file)
        want = as_json({c: record["details"][c][key] for c in record["basic"]["ret_cols"]})
        assert stored == want
        assert list(stored) == ["ret-30", "ret-60"]
        first = stored["ret-30"]
        if isinstance(first, dict):  # nested key order as the record holds it
            assert list(first) == list(want["ret-30"])
    assert read_json(meta / "y_scaler_stats.json")["ret-30"] == {}
    assert (meta / "full_features_stats.json").read_text().startswith('{\n    "ret-30": {\n        "feature"')

    lines = capsys.readouterr().out.splitlines()
    assert lines[:6] == ["save full features stats", "save y scaler stats", "save metric over iterations",
                         "save init score", "save feature importance", "save ret-30 raw model"]
    assert lines[6:14] == ["save ret-30 ni3 raw model", "save ret-30 ni0 raw model", "save ret-60 raw model",
                           "save ret-60 ni3 raw model", "save ret-60 ni0 raw model", "save ret-30 overall model",
                           "save ret-30 overall ni3 model", "save ret-30 overall ni0 model"]
    assert len(lines) == 5 + 6 + 2 * 3 * 3

    info = rq.model.load_and_save_model_info(str(tmp_path / "m1"))
    loaded = info.info_dict["results"]
    assert set(loaded["ret-30"]) == {"overall", "AAA", "BBB"}
    assert set(loaded["ret-60"]["overall"]["boosters"]) >= {"raw_ni3", "ni3"}
    assert loaded["meta"]["feature_importance"] == read_json(meta / "feature_importance.json")


def test_evaluator_methods_and_their_parameters():
    methods = [name for name, value in vars(ModelEvaluator).items() if callable(value)]
    assert methods == ["__init__", "make_results_dirs", "save_meta", "save_raw_model", "save_models",
                       "plot_metric_over_iterations", "plot_feature_importance", "plot_model_performance",
                       "save_plots", "summarize_and_save_results"]
    assert rq.model.summarize_and_save_results.__doc__.startswith(
        "summarize_and_save_results(output_dir, model_name, model_evaluations)")
    ev = ModelEvaluator(model_name="m", output_dir="/nowhere")
    assert (ev.output_dir, ev.model_name) == ("/nowhere", "m") and not os.path.exists("/nowhere")


def test_a_second_report_into_the_same_folder_rewrites_and_keeps(tmp_path, record):
    results = results_root(tmp_path)
    RecordingEvaluator(str(tmp_path), "m1").summarize_and_save_results(record)
    stale = results / "ret-30" / "overall" / "boosters" / "raw_model_ni7.txt"
    stale.write_text("from an earlier run")
    before = sorted(str(p.relative_to(results)) for p in results.rglob("*"))
    RecordingEvaluator(str(tmp_path), "m1").summarize_and_save_results(record)
    assert sorted(str(p.relative_to(results)) for p in results.rglob("*")) == before
    assert stale.read_text() == "from an earlier run"


def test_empty_record_writes_empty_meta_files_and_no_folder(tmp_path):
    results = results_root(tmp_path)
    record = {"basic": {"ret_cols": [], "num_iterations": [], "signal_idxs": [], "evaluated_symbols": []},
              "details": {}}
    ModelEvaluator(str(tmp_path), "m1").summarize_and_save_results(record)
    assert folders_under(results) == ["meta"]
    assert sorted(os.listdir(results / "meta")) == ["feature_importance.json", "full_features_stats.json",
                                                    "init_score.json", "metric_over_iterations.json"]
    assert all(read_json(p) == {} for p in (results / "meta").iterdir())


@pytest.mark.parametrize("meta, error", [
    ("no results folder", FileNotFoundError), ("missing", FileNotFoundError), ("a file", NotADirectoryError),
])
def test_report_without_a_meta_folder_fails_before_it_makes_anything(tmp_path, record, meta, error):
    model = tmp_path / "m1"
    if meta != "no results folder":
        (model / "results").mkdir(parents=True)
    if meta == "a file":
        (model / "results" / "meta").write_text("")
    before = sorted(tmp_path.rglob("*"))
    with pytest.raises(error) as failure:
        ModelEvaluator(str(tmp_path), "m1").summarize_and_save_results(record)
    # the error opening the first meta file would give
    assert failure.value.filename == str(model / "results" / "meta" / "full_features_stats.json")
    assert sorted(tmp_path.rglob("*")) == before


# ---- boosters --------------------------------------------------------------------------------

@pytest.mark.parametrize("shared", [True, False])
def test_boosters_reload_and_predict_as_the_originals(tmp_path, shared):
    record = make_record(ret_cols=("ret-30",), counts=(3, 0), shared=shared)
    results = results_root(tmp_path)
    RecordingEvaluator(str(tmp_path), "m1").summarize_and_save_results(record)
    booster = record["details"]["ret-30"]["raw_model"]
    X = np.random.default_rng(3).normal(size=(50, len(FEATURES)))
    label = results / "ret-30"
    overall = sorted(os.listdir(label / "overall" / "boosters"))
    keys = ["overall", "AAA", "BBB"] if shared else ["AAA", "BBB"]
    if shared:
        assert overall == ["model.txt", "model_ni0.txt", "model_ni3.txt", "raw_model.txt", "raw_model_ni0.txt",
                           "raw_model_ni3.txt"]
    else:
        assert overall == ["raw_model.txt", "raw_model_ni0.txt", "raw_model_ni3.txt"]
    files = [(label / "overall" / "boosters" / f"raw_model{suffix}.txt", n)
             for suffix, n in (("", 0), ("_ni3", 3), ("_ni0", 0))]
    files += [(label / key / "boosters" / f"model{suffix}.txt", n)
              for key in keys for suffix, n in (("", 0), ("_ni3", 3), ("_ni0", 0))]
    for path, n in files:
        reloaded = lgb.Booster(model_file=str(path))
        assert reloaded.num_trees() == (n or N_ROUNDS)
        np.testing.assert_allclose(reloaded.predict(X), booster.predict(X, num_iteration=n), rtol=0, atol=1e-12)


# ---- the figure driver -----------------------------------------------------------------------

def test_figure_driver_builds_the_tables_and_calls_in_order(tmp_path, record):
    results_root(tmp_path)
    ev = RecordingEvaluator(str(tmp_path), "m1")
    ev.save_plots(record)
    ret_col_at = {"metric": 4, "importance": 3, "performance": 6}
    order = [(kind, args[ret_col_at[kind]], None if kind == "metric" else args[-1]) for kind, args in ev.calls]
    expected = []
    for ret_col in ("ret-30", "ret-60"):
        expected.append(("metric", ret_col, None))
        for n in (3, 0):
            expected.append(("importance", ret_col, n))
            expected += [("performance", ret_col, sym) for sym in ("overall", "AAA", "BBB")]
    assert order == expected

    kind, (train_df, test_df, out, name, ret_col, counts) = ev.calls[0]
    history = record["details"]["ret-30"]["metric_over_iterations"]
    assert list(train_df.columns) == ["l2", "l1"] and list(train_df.index) == list(range(N_ROUNDS))
    np.testing.assert_array_equal(test_df["l1"], history["test"]["l1"])
    assert (out, name, counts) == (str(tmp_path), "m1", [3, 0])

    importance_df = ev.calls[1][1][0]
    assert list(importance_df.columns) == ["gain", "split"]
    assert importance_df["gain"].is_monotonic_decreasing
    assert set(importance_df.index) == set(FEATURES)

    ins, outs, ins_stats, outs_stats, *_, n, i, sym = ev.calls[2][1]
    sample = record["details"]["ret-30"]["insample"]
    assert list(ins.columns) == ["y_true", "y_true_decay-0.9", "y_true_decay-0.5", "y_pred"]
    pd.testing.assert_series_equal(ins["y_pred"], sample["y_pred"]["ni3"]["s0"])
    assert list(ins_stats.index) == ["y_true", "y_pred"]
    assert ins_stats.loc["y_pred", "corr"] == sample["y_pred_stats"]["ni3"]["s0"]["overall"]["corr"]
    assert pd.isna(ins_stats.loc["y_true", "corr"])
    assert (n, i, sym) == (3, 0, "overall")

    sym_ins, sym_outs, sym_stats = ev.calls[3][1][:3]
    assert set(sym_ins.index.get_level_values("symbol")) == {"AAA"}
    assert len(sym_outs) == len(outs) // 2
    assert sym_stats.loc["y_true", "count"] == sample["y_true_stats"]["AAA"]["count"]


def test_a_symbol_with_one_row_is_handed_over_as_a_table(tmp_path):
    record = make_record(ret_cols=("ret-30",), counts=(3,), n_ts=60, split=40)
    sample = record["details"]["ret-30"]["outsample"]
    keep = (sample["y_true"].index.get_level_values("symbol") == "AAA") | (
        np.arange(len(sample["y_true"])) == 1)  # one BBB row
    for key in ("y_true", "y_true_decay"):
        sample[key] = sample[key][keep]
    sample["y_pred"]["ni3"]["s0"] = sample["y_pred"]["ni3"]["s0"][keep]
    results_root(tmp_path)
    ev = RecordingEvaluator(str(tmp_path), "m1")
    ev.save_plots(record)
    bbb_outsample = ev.calls[-1][1][1]
    assert isinstance(bbb_outsample, pd.DataFrame) and bbb_outsample.shape == (1, 4)


def test_symbol_slices_go_through_a_replaced_slice_symbol_data(tmp_path, monkeypatch, record):
    results_root(tmp_path)
    direct = RecordingEvaluator(str(tmp_path), "m1")
    direct.save_plots(record)
    calls = []

    def first_rows(data, symbol):
        calls.append((data, symbol))
        return data[data.index.get_level_values(1) == symbol].head(2)

    monkeypatch.setattr(rq.model, "slice_symbol_data", first_rows)
    routed = RecordingEvaluator(str(tmp_path), "m1")
    routed.save_plots(record)
    sheets = [(got, want) for (kind, got), (_, want) in zip(routed.calls, direct.calls) if kind == "performance"]
    overall = [want for got, want in sheets if want[-1] == "overall"]
    per_symbol = [(got, want) for got, want in sheets if want[-1] != "overall"]
    # each symbol's sheet asks for the in-sample slice, then the out-of-sample one, of its pass
    assert per_symbol and len(calls) == 2 * len(per_symbol)
    for k, (got, want) in enumerate(per_symbol):
        (ins, ins_symbol), (outs, outs_symbol) = calls[2 * k], calls[2 * k + 1]
        whole = overall[k // 2]
        assert ins_symbol == outs_symbol == want[-1]
        assert ins.equals(whole[0]) and outs.equals(whole[1])
        pd.testing.assert_frame_equal(got[0], want[0].head(2))
        pd.testing.assert_frame_equal(got[1], want[1].head(2))

    monkeypatch.undo()
    count = len(calls)
    again = RecordingEvaluator(str(tmp_path), "m1")
    again.save_plots(record)
    assert len(calls) == count
    for (kind, got), (_, want) in zip(again.calls, direct.calls):
        if kind == "performance":
            pd.testing.assert_frame_equal(got[0], want[0])
            pd.testing.assert_frame_equal(got[1], want[1])


# ---- names that would leave the results folder -------------------------------------------------

@pytest.mark.parametrize("field, value", [
    ("ret_cols", ["ret-30", "ret-../../x"]),
    ("ret_cols", ["ret/30"]),
    ("ret_cols", [""]),
    ("evaluated_symbols", ["AAA", "..\\x"]),
    ("evaluated_symbols", [".."]),
    ("evaluated_symbols", [""]),
    ("num_iterations", ["3/../../x"]),
    ("signal_idxs", ["../0"]),
])
def test_unsafe_names_are_refused_before_anything_is_written(tmp_path, record, field, value):
    bad = {"basic": dict(record["basic"], **{field: value}), "details": dict(record["details"])}
    for ret_col in bad["basic"]["ret_cols"]:
        bad["details"].setdefault(ret_col, record["details"]["ret-30"])
    results_root(tmp_path)
    with pytest.raises(ValueError, match="outside|empty"):
        rq.model.summarize_and_save_results(str(tmp_path), "m1", bad)
    assert [p.name for p in tmp_path.rglob("*")] == ["m1", "results", "meta"]


def test_unsafe_model_key_is_refused(tmp_path, record):
    details = dict(record["details"]["ret-30"], model={"../AAA": record["details"]["ret-30"]["raw_model"]})
    bad = {"basic": dict(record["basic"], ret_cols=["ret-30"]), "details": {"ret-30": details}}
    results_root(tmp_path)
    with pytest.raises(ValueError, match="model key"):
        ModelEvaluator(str(tmp_path), "m1").save_models(bad)
    assert not any(p.is_file() for p in tmp_path.rglob("*"))


# ---- figures, inspected as drawn -------------------------------------------------------------

TAB10 = [matplotlib.colors.to_hex(c) for c in matplotlib.colormaps["tab10"].colors]
@pytest.mark.parametrize("metrics", [["l2"], ["l2", "l1"], ["l2", "l1", "huber"]])
def test_metric_figure_draws_up_to_two_metrics_and_the_counts(drawn, metrics):
    train = pd.DataFrame({m: np.arange(5.0) + k for k, m in enumerate(metrics)})
    test = train * 2
    ModelEvaluator("/out", "m1").plot_metric_over_iterations(train, test, "/runs", "m1", "ret-30", [0, 4])
    (fig,) = drawn
    assert (fig.content, fig.path) == ("ret-30 metric over iterations",
                                       "/runs/m1/results/ret-30/overall/plots/metric_over_iterations.png")
    assert fig.size == (24, 12) and fig.title == "m1 ret-30: metric over iterations"
    shown = metrics[:2]
    assert len(fig.axes) == len(shown)
    for k, (ax, metric) in enumerate(zip(fig.axes, shown)):
        curves = [l for l in ax.lines if l.style == "-"]
        assert [(l.label, l.colour) for l in curves] == [(f"train {metric}", TAB10[2 * k]),
                                                         (f"test {metric}", TAB10[2 * k + 1])]
        np.testing.assert_array_equal(curves[0].x, np.arange(1, 6))
        np.testing.assert_array_equal(curves[1].y, test[metric])
        assert (ax.xlabel, ax.ylabel, ax.ylabel_colour) == ("iteration", metric.upper(), TAB10[2 * k])
        assert ax.legends == [(["lower left", "lower right"][k], [f"train {metric}", f"test {metric}"])]
    counts = [l for l in fig.axes[-1].lines if l.style == "--"]
    assert [(l.x[0], l.colour) for l in counts] == [(0, TAB10[4]), (4, TAB10[4])]
    if len(shown) == 2:
        assert fig.axes[0].ax_id in fig.axes[1].shares_x


def test_importance_figure_draws_gain_and_split_bars_per_feature(drawn):
    importance = pd.DataFrame({"gain": [9.0, 4.0, 0.0], "split": [1, 7, 0]}, index=["f|b", "f|a", "f|c"])
    ModelEvaluator("/out", "m1").plot_feature_importance(importance, "/runs", "m1", "ret-30", 0)
    (fig,) = drawn
    assert (fig.content, fig.path) == ("ret-30 ni0 feature importance",
                                       "/runs/m1/results/ret-30/overall/plots/feature_importance_ni0.png")
    assert fig.title == "m1 ret-30 ni0: feature importance"
    gain_ax, split_ax = fig.axes
    assert [b[:3] for b in gain_ax.bars] == [(-0.175, 9.0, 0.35), (0.825, 4.0, 0.35), (1.825, 0.0, 0.35)]
    assert [b[:2] for b in split_ax.bars] == [(0.175, 1), (1.175, 7), (2.175, 0)]
    assert {b[3] for b in gain_ax.bars} == {TAB10[0]} and {b[3] for b in split_ax.bars} == {TAB10[1]}
    assert gain_ax.tick_labels == ["f|b", "f|a", "f|c"] and gain_ax.ticks[0] == [0, 1, 2]
    assert (gain_ax.ylabel, gain_ax.ylabel_colour, split_ax.ylabel, split_ax.ylabel_colour) == (
        "GAIN", TAB10[0], "SPLIT", TAB10[1])
    assert gain_ax.legends == [("upper left", ["gain"])] and split_ax.legends == [("upper right", ["split"])]


def sheet_args(record, ret_col="ret-30", ni="ni3", symbol="overall"):
    details = record["details"][ret_col]
    tables = []
    for set_key in ("insample", "outsample"):
        sample = details[set_key]
        tables.append(pd.concat([sample["y_true"], sample["y_true_decay"], sample["y_pred"][ni]["s0"]], axis=1))
    stats = [pd.DataFrame.from_dict({"y_true": details[s]["y_true_stats"][symbol],
                                     "y_pred": details[s]["y_pred_stats"][ni]["s0"][symbol]}, orient="index")
             for s in ("insample", "outsample")]
    return tables + stats


def test_sheet_layout_table_and_panels(drawn, record):
    ins, outs, ins_stats, outs_stats = sheet_args(record)
    ModelEvaluator("/out", "m1").plot_model_performance(ins, outs, ins_stats, outs_stats, "/runs", "m1", "ret-30",
                                                        3, 0, "overall")
    (fig,) = drawn
    assert fig.size == (24, 72) and fig.title == "m1 ret-30 ni3 s0 overall: model performance"
    assert (fig.content, fig.path) == ("ret-30 ni3 s0 overall model performance",
                                       "/runs/m1/results/ret-30/overall/plots/model_performance_ni3_s0.png")
    assert list(ins_stats["median"]) == list(ins_stats["50%"])  # the sheet adds the median column
    by_place = {ax.place: ax for ax in fig.axes}
    assert sorted(by_place) == [(0, 0, 2)] + [(r, c, c + 1) for r in range(1, 7) for c in (0, 1)]

    table_ax = by_place[(0, 0, 2)]
    assert not table_ax.visible
    (cells,) = table_ax.tables
    header = [cells[(0, j)][0] for j in range(14)]
    assert header == ["dataset", "size", "min", "max", "mean", "median", "std", "skew", "kurt", "loss", "mse",
                      "mae", "corr", "cos"]
    assert all(cells[(0, j)][1:] == (TAB10[2], "white", "bold") for j in range(14))
    assert all(cells[(r, j)][1] == "#eaf7ea" for r in (1, 2) for j in range(14))
    assert [cells[(r, 0)][0] for r in (1, 2)] == ["insample", "outsample"]
    assert [cells[(r, 1)][0] for r in (1, 2)] == [str(len(ins)), str(len(outs))]

    titles = {place: ax.title for place, ax in by_place.items()}
    for c, dataset in ((0, "insample"), (1, "outsample")):
        assert [titles[(r, c, c + 1)] for r in range(2, 7)] == [
            "scatter plot: y_true vs y_pred", "distribution: remove double sides 1% outliers",
            "group mean: qcut by y_pred", "signal performance: tail cumsum over time",
            "signal decay: tail mean over pred horizon"]
        scatter = by_place[(2, c, c + 1)]
        assert scatter.legends == [("upper left", [dataset])] and len(scatter.offsets[0]) == len([ins, outs][c])
        assert by_place[(3, c, c + 1)].legends == [("upper left", [f"{dataset} y_true", f"{dataset} y_pred"])]
        assert by_place[(4, c, c + 1)].legends == [("upper left", [f"{dataset} 100 groups"])]
        for r in (5, 6):
            legends = by_place[(r, c, c + 1)].legends
            assert [loc for loc, _ in legends] == ["upper left", "lower left"]
            assert [[t.split(" (")[0] for t in texts] for _, texts in legends] == [
                [f"{dataset} top {p}%" for p in (1, 5, 10)], [f"{dataset} bottom {p}%" for p in (1, 5, 10)]]
            colours = [l.colour for l in by_place[(r, c, c + 1)].lines]
            assert colours == [TAB10[0], TAB10[2], TAB10[4], TAB10[1], TAB10[3], TAB10[5]]
    assert (titles[(1, 0, 1)], titles[(1, 1, 2)]) == ("label quantiles: insample vs outsample",
                                                      "signal quantiles: insample vs outsample")
    quantiles = by_place[(1, 0, 1)]
    assert [l.label for l in quantiles.lines] == ["quantiles", "identity line"]
    assert [n[0] for n in quantiles.notes] == ["min", "1%", "5%", "10%", "90%", "95%", "99%", "max"]
    assert [n[2] for n in quantiles.notes] == [(0, -8), (0, 8)] * 4


def test_sheet_of_an_empty_outsample_leaves_blank_panels(drawn, record):
    ins, outs, ins_stats, _ = sheet_args(record)
    empty = outs.iloc[:0]
    empty_stats = pd.DataFrame.from_dict(
        {"y_true": dict(stats_dict([]), count=0.0), "y_pred": dict(prediction_stats(np.array([]), np.array([])),
                                                                    count=0.0)}, orient="index")
    ModelEvaluator("/out", "m1").plot_model_performance(ins, empty, ins_stats, empty_stats, "/runs", "m1",
                                                        "ret-30", 3, 0, "AAA")
    (fig,) = drawn
    by_place = {ax.place: ax for ax in fig.axes}
    for r in range(2, 7):
        blank = by_place[(r, 1, 2)]
        assert blank.ticks == ([], []) and not blank.lines and not blank.legends and blank.title == ""
        assert by_place[(r, 0, 1)].lines or by_place[(r, 0, 1)].bars or by_place[(r, 0, 1)].offsets
    (cells,) = by_place[(0, 0, 2)].tables
    assert [cells[(2, j)][0] for j in range(4)] == ["outsample", "0", "n/a", "n/a"]
    signal_quantiles = by_place[(1, 1, 2)]
    assert signal_quantiles.notes == [] and len(signal_quantiles.lines[1].x) == 50


NOT_UTF8 = os.fsdecode(b"caf\xe9")  # a name's byte that is no UTF-8, held as os.fsdecode holds it
SHOWN = "caf\\xe9"  # that byte as the figures show it
ONE_METRIC = pd.DataFrame({NOT_UTF8: np.arange(3.0)})
ONE_FEATURE = pd.DataFrame({"gain": [1.0], "split": [1]}, index=[NOT_UTF8])


def draw_named_sheet(record):
    tables = sheet_args(record, symbol="AAA")  # held here, as a caller holds its tables
    ModelEvaluator("/out", NOT_UTF8).plot_model_performance(*tables, "/runs", NOT_UTF8, "ret-30", 3, 0, NOT_UTF8)


# Per figure: its writer called with names (model, symbol, metric, feature) that are not UTF-8,
# its title, its path below the label column, and the other texts it draws from such a name.
NAMED_FIGURES = {
    "metric": (lambda record: ModelEvaluator("/out", NOT_UTF8).plot_metric_over_iterations(
        ONE_METRIC, ONE_METRIC, "/runs", NOT_UTF8, "ret-30", [1]),
        f"{SHOWN} ret-30: metric over iterations", "overall/plots/metric_over_iterations.png",
        {"CAF\\xe9", f"train {SHOWN}", f"test {SHOWN}"}),
    "importance": (lambda record: ModelEvaluator("/out", NOT_UTF8).plot_feature_importance(
        ONE_FEATURE, "/runs", NOT_UTF8, "ret-30", 0),
        f"{SHOWN} ret-30 ni0: feature importance", "overall/plots/feature_importance_ni0.png", {SHOWN}),
    "sheet": (draw_named_sheet, f"{SHOWN} ret-30 ni3 s0 {SHOWN}: model performance",
              f"{NOT_UTF8}/plots/model_performance_ni3_s0.png", set()),
}


def drawn_texts(fig):
    """Every text of a drawn figure: title, axes' titles and labels, legends, ticks, notes, table cells."""
    texts = [fig.title]
    for ax in fig.axes:
        texts += [ax.title, ax.xlabel, ax.ylabel] + ax.tick_labels + [note[0] for note in ax.notes]
        texts += [text for _, legend in ax.legends for text in legend]
        texts += [cell[0] for table in ax.tables for cell in table.values()]
    return texts


def undrawable(texts):
    """The texts holding a lone surrogate, which the plotting library refuses to draw, in ASCII
    (a report of a failure cannot carry the surrogate itself)."""
    def drawable(text):
        try:
            text.encode("utf-8")
        except UnicodeEncodeError:
            return False
        return True

    return [ascii(text) for text in texts if not drawable(text)]


@pytest.mark.parametrize("figure", NAMED_FIGURES)
def test_a_name_that_is_not_utf8_is_drawn_escaped_and_written_under_its_bytes(drawn, record, figure):
    draw, title, path, named = NAMED_FIGURES[figure]
    draw(record)
    (fig,) = drawn
    texts = drawn_texts(fig)
    assert undrawable(texts) == []
    assert fig.title == title
    assert named <= set(texts)
    assert fig.path == f"/runs/{NOT_UTF8}/results/ret-30/{path}"


def test_a_failing_figure_is_released_and_the_callers_pyplot_is_untouched(tmp_path):
    import matplotlib.pyplot as plt
    mine = plt.figure()
    before = plt.get_fignums()
    try:
        train = pd.DataFrame({"l2": [1.0, 2.0]})
        with pytest.raises(KeyError):
            ModelEvaluator("/out", "m1").plot_metric_over_iterations(train, pd.DataFrame({"l1": [1.0, 2.0]}),
                                                                     str(tmp_path), "m1", "ret-30", [])
        with pytest.raises(FileNotFoundError):  # the plots folder does not exist
            ModelEvaluator("/out", "m1").plot_metric_over_iterations(train, train, str(tmp_path), "m1", "ret-30",
                                                                     [])
        assert plt.get_fignums() == before and plt.gcf() is mine
    finally:
        plt.close(mine)


def test_figures_need_no_display_whatever_the_callers_backend(tmp_path):
    script = (
        "import pandas as pd, ravelquist._ext as rq, os, matplotlib\n"
        "before = matplotlib.rcParams._get('backend')\n"
        f"os.makedirs({str(tmp_path)!r} + '/m1/results/ret-30/overall/plots')\n"
        "train = pd.DataFrame({'l2': [1.0, 2.0]})\n"
        f"rq.model.ModelEvaluator('a', 'b').plot_metric_over_iterations(train, train, {str(tmp_path)!r}, 'm1',"
        " 'ret-30', [1])\n"
        "print(matplotlib.rcParams._get('backend') is before)\n")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env["MPLBACKEND"] = "TkAgg"
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == "True"  # the caller's backend was neither resolved nor switched
    assert (tmp_path / "m1/results/ret-30/overall/plots/metric_over_iterations.png").stat().st_size > 0


# ---- one whole report, written ---------------------------------------------------------------

DOTS_PER_METRE_300DPI = 11811


def test_whole_report_writes_readable_pngs(tmp_path, capsys):
    from PIL import Image
    record = make_overall_record()
    results_root(tmp_path)
    rq.model.summarize_and_save_results(str(tmp_path), "m1", record)
    # the figures' lines in the order they were drawn, side by side
    assert sorted(capsys.readouterr().out.splitlines()[-3:]) == [
        "save ret-30 metric over iterations", "save ret-30 ni3 feature importance",
        "save ret-30 ni3 s0 overall model performance"]
    plots = tmp_path / "m1/results/ret-30/overall/plots"
    assert sorted(os.listdir(plots)) == ["feature_importance_ni3.png", "metric_over_iterations.png",
                                         "model_performance_ni3_s0.png"]
    inches = {"metric_over_iterations.png": (24, 12), "feature_importance_ni3.png": (24, 12),
              "model_performance_ni3_s0.png": (24, 72)}
    Image.MAX_IMAGE_PIXELS = None
    for name, (w, h) in inches.items():
        width, height, ppm = png_header(plots / name)
        assert ppm == DOTS_PER_METRE_300DPI
        # a tight box trims the margins and may add the rotated labels, never more
        assert 0.7 * w * 300 < width <= 1.05 * w * 300 and 0.7 * h * 300 < height <= 1.1 * h * 300
        with Image.open(plots / name) as image:
            small = np.asarray(image.convert("L").reduce(20))
        assert (small < 250).mean() > 0.02 and small.min() < 100


# ---- a real training run's record -------------------------------------------------------------

def test_report_of_a_real_training_run(tmp_path, model_run):
    # the record of run_model itself: the tree, meta files read back, boosters predicting as
    # the run's own, and the folder loading into the archive
    evaluations, df = model_run["model_evaluations"], model_run["full_features_df"]
    basic = evaluations["basic"]
    results = results_root(tmp_path)
    RecordingEvaluator(str(tmp_path), "m1").summarize_and_save_results(evaluations)
    names = ["overall"] + basic["evaluated_symbols"]
    expected = ["meta"] + [p for c in basic["ret_cols"]
                           for p in [c] + [f"{c}/{s}{sub}" for s in names for sub in ("", "/boosters", "/plots")]]
    assert folders_under(results) == sorted(expected)
    for file, key in [("full_features_stats.json", "full_features_stats"), ("init_score.json", "init_score"),
                      ("metric_over_iterations.json", "metric_over_iterations"),
                      ("feature_importance.json", "importance")]:
        assert read_json(results / "meta" / file) == as_json({c: evaluations["details"][c][key]
                                                               for c in basic["ret_cols"]}), file
    features = rq.tools.get_required_cols(df.columns, "feature")
    X = df[features].to_numpy()
    for ret_col in basic["ret_cols"]:
        for symbol, booster in evaluations["details"][ret_col]["model"].items():
            count = basic["num_iterations"][0]
            path = results / ret_col / symbol / "boosters" / f"model_ni{count}.txt"
            reloaded = lgb.Booster(model_file=str(path))
            np.testing.assert_allclose(reloaded.predict(X, raw_score=True),
                                       booster.predict(X, num_iteration=count, raw_score=True), rtol=1e-12,
                                       err_msg=f"{ret_col} {symbol}")
    info = rq.model.load_and_save_model_info(str(tmp_path / "m1"))
    assert set(info.info_dict["results"]) == set(basic["ret_cols"]) | {"meta"}
