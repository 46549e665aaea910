"""A training run's record (`model_evaluations`) built from tiny boosters trained here, and an
evaluator that records the figure writers' calls: the report tests and the report benchmark
read it, and a real training run's record can take its place."""
import lightgbm as lgb
import numpy as np
import pandas as pd

import ravelquist._ext as rq

ModelEvaluator = rq.model.ModelEvaluator

PERCENTILES = [0.01, 0.05, 0.1, 0.5, 0.9, 0.95, 0.99]
FEATURES = ["price|a", "price|b", "volume|c"]
DECAY_MULTIPLIERS = ["0.9", "0.5"]  # in table order; the sheet orders them by value
N_ROUNDS = 6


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
              "corr": float(np.corrcoef(pred, true)[0, 1]) if len(diff) > 1 and pred.std() > 0 else None,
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
                n_ts=60, split=40, shared=True, seed=7, rounds=N_ROUNDS):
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
        booster = lgb.train(params, train, rounds, valid_sets=[train, valid], valid_names=["train", "test"],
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


def make_overall_record(seed=7):
    """A record whose report draws the fewest figures: one label column and count, no evaluated
    symbol, the overall booster alone."""
    record = make_record(ret_cols=("ret-30",), counts=(3,), symbols=("AAA", "BBB"), seed=seed)
    record["basic"]["evaluated_symbols"] = []
    details = record["details"]["ret-30"]
    details["model"] = {"overall": details["raw_model"]}
    return record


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
