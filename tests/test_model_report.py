"""The report writer: results folders, meta files, booster files and figures."""
import json
import os
import pathlib
import struct
import zlib

import lightgbm as lgb
import numpy as np
import pandas as pd
import pytest

import ravelquist._ext as rq

ModelEvaluator = rq.model.ModelEvaluator

PERCENTILES = [0.01, 0.05, 0.1, 0.5, 0.9, 0.95, 0.99]
FEATURES = ["price|a", "price|b", "volume|c"]
DECAY_MULTIPLIERS = ["0.9", "0.5"]  # in table order; the sheet orders them by value
N_ROUNDS = 6


# ---- a training run's record, built from boosters trained here ------------------------------
# Kept apart from the tests so that a real training run's record can take its place.

def stats_dict(values):
    """The flat statistics dictionary: count, mean, std, min, percentiles, max, skew, kurt."""
    s = pd.Series(values, dtype="float64")
    out = {"count": float(s.count()), "mean": s.mean(), "std": s.std(), "min": s.min()}
    for p in PERCENTILES:
        out[f"{p * 100:g}%"] = s.quantile(p)
    out.update({"max": s.max(), "skew": s.skew(), "kurt": s.kurt()})
    return {k: (None if pd.isna(v) else float(v)) for k, v in out.items()}


def prediction_stats(pred, true):
    out = stats_dict(pred)
    diff = pred - true
    scores = {"loss": float(np.mean(diff ** 2)) if len(diff) else None,
              "mse": float(np.mean(diff ** 2)) if len(diff) else None,
              "mae": float(np.mean(np.abs(diff))) if len(diff) else None,
              "corr": float(np.corrcoef(pred, true)[0, 1]) if len(diff) > 1 else None,
              "cos": float(pred @ true / np.sqrt((pred @ pred) * (true @ true))) if len(diff) else None}
    out.update(scores)
    return out


def synthetic_table(symbols, n_ts, seed):
    rng = np.random.default_rng(seed)
    ts = pd.date_range("2024-01-01", periods=n_ts, freq="10s").asi8
    index = pd.MultiIndex.from_product([ts, symbols], names=["ts", "symbol"])
    X = pd.DataFrame(rng.normal(size=(len(index), len(FEATURES))), index=index, columns=FEATURES)
    return X, rng


def by_symbol(keys, frame_of):
    return {key: frame_of(key) for key in keys}


def make_record(ret_cols=("ret-30", "ret-60"), symbols=("AAA", "BBB"), counts=(3, 0), signals=(0,),
                n_ts=60, split=40, shared=True, seed=7):
    """A training run's `model_evaluations` for a tiny synthetic table."""
    symbols, counts, signals = list(symbols), list(counts), list(signals)
    X, rng = synthetic_table(symbols, n_ts, seed)
    ts = X.index.get_level_values("ts")
    last_insample_ts = np.sort(ts.unique())[split - 1]
    is_train = ts <= last_insample_ts
    keys = ["overall"] + symbols
    details = {}
    for h, ret_col in enumerate(ret_cols):
        y = pd.Series(X["price|a"] * (h + 1) + rng.normal(scale=0.5, size=len(X)), index=X.index)
        decay = pd.DataFrame({f"y_true_decay-{m}": y * float(m) + rng.normal(scale=0.1, size=len(X))
                              for m in DECAY_MULTIPLIERS}, index=X.index)
        train = lgb.Dataset(X[is_train], y[is_train], free_raw_data=False)
        valid = lgb.Dataset(X[~is_train], y[~is_train], reference=train)
        history = {}
        params = {"objective": "regression", "metric": ["l2", "l1"], "num_threads": 1, "verbose": -1,
                  "min_data_in_leaf": 5, "num_leaves": 4, "deterministic": True, "seed": 1}
        booster = lgb.train(params, train, N_ROUNDS, valid_sets=[train, valid], valid_names=["train", "test"],
                            callbacks=[lgb.record_evaluation(history)])
        booster.free_dataset()
        samples, prediction = {}, {}
        for set_key, rows in (("insample", is_train), ("outsample", ~is_train)):
            Xs, ys = X[rows], y[rows].rename("y_true")
            sym = Xs.index.get_level_values("symbol")
            y_pred, y_pred_stats = {}, {}
            for n in counts:
                ni = f"ni{n}"
                y_pred[ni], y_pred_stats[ni] = {}, {}
                for i in signals:
                    pred = pd.Series(booster.predict(Xs, num_iteration=n), index=Xs.index, name="y_pred")
                    pred = pred - pred.groupby(level="ts").transform("mean")
                    y_pred[ni][f"s{i}"] = pred
                    y_pred_stats[ni][f"s{i}"] = by_symbol(
                        keys, lambda k: prediction_stats(pred.to_numpy() if k == "overall" else pred[sym == k].to_numpy(),
                                                         ys.to_numpy() if k == "overall" else ys[sym == k].to_numpy()))
            samples[set_key] = {
                "y_true": ys,
                "y_true_decay": decay[rows],
                "y_true_stats": by_symbol(keys, lambda k: stats_dict(ys if k == "overall" else ys[sym == k])),
                "y_pred": y_pred,
                "y_pred_stats": y_pred_stats,
            }
            prediction[set_key] = y_pred_stats
        full_features_stats = {
            "feature": {f: {k: {s: dict(stats_dict(X[f]), corr=0.1, cos=0.2) for s in ("insample", "outsample")}
                            for k in keys} for f in FEATURES},
            "label": {k: {s: samples[s]["y_true_stats"][k] for s in ("insample", "outsample")} for k in keys},
            "prediction": {f"ni{n}": {f"s{i}": {k: {s: prediction[s][f"ni{n}"][f"s{i}"][k]
                                                    for s in ("insample", "outsample")} for k in keys}
                                      for i in signals} for n in counts},
        }
        init_score = {"overall": [0.0]} if shared else {s: [0.1 * j] for j, s in enumerate(symbols)}
        details[ret_col] = {
            "full_features_stats": full_features_stats,
            "X_scaler_stats": {},
            "y_scaler_stats": {"lower": {"overall": {ret_col: -3.0}}, "upper": {"overall": {ret_col: 3.0}}}
            if h == 1 else {},
            "raw_model": booster,
            "init_score": init_score,
            "model": {k: booster for k in (keys if shared else symbols)},
            "metric_over_iterations": {"train": dict(history["train"]), "test": dict(history["test"])},
            "importance": {f"ni{n}": {f: {"gain": float(g), "split": int(s)} for f, g, s in
                                      zip(FEATURES, booster.feature_importance("gain", iteration=n),
                                          booster.feature_importance("split", iteration=n))} for n in counts},
            "insample": samples["insample"],
            "outsample": samples["outsample"],
        }
    basic = {"ret_cols": list(ret_cols), "num_iterations": counts, "signal_idxs": signals,
             "evaluated_symbols": symbols}
    return {"basic": basic, "details": details}


# ---- helpers -------------------------------------------------------------------------------

class RecordingEvaluator(ModelEvaluator):
    """Records the figure writers' calls instead of drawing."""

    def __init__(self, output_dir, model_name):
        super().__init__(output_dir, model_name)
        self.calls = []

    def plot_metric_over_iterations(self, *args):
        self.calls.append(("metric", args))

    def plot_feature_importance(self, *args):
        self.calls.append(("importance", args))

    def plot_model_performance(self, *args):
        self.calls.append(("performance", args))


def results_root(tmp_path, model_name="m1"):
    (tmp_path / model_name / "results" / "meta").mkdir(parents=True)
    return tmp_path / model_name / "results"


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


def test_empty_record_writes_empty_meta_files_and_no_folder(tmp_path):
    results = results_root(tmp_path)
    record = {"basic": {"ret_cols": [], "num_iterations": [], "signal_idxs": [], "evaluated_symbols": []},
              "details": {}}
    ModelEvaluator(str(tmp_path), "m1").summarize_and_save_results(record)
    assert folders_under(results) == ["meta"]
    assert sorted(os.listdir(results / "meta")) == ["feature_importance.json", "full_features_stats.json",
                                                    "init_score.json", "metric_over_iterations.json"]
    assert all(read_json(p) == {} for p in (results / "meta").iterdir())


def test_missing_meta_folder_fails_before_any_booster(tmp_path, record):
    with pytest.raises(FileNotFoundError):
        ModelEvaluator(str(tmp_path), "m1").summarize_and_save_results(record)
    results = tmp_path / "m1" / "results"
    assert (results / "ret-60" / "BBB" / "plots").is_dir()
    assert not any(p.is_file() for p in results.rglob("*"))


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
