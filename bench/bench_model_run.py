"""The training run on a synthetic long table: LightGBM's own time apart from the rest, and
the statistics and scores against their pandas formulation.

    python bench/bench_model_run.py [--timestamps 20000] [--symbols 100] [--features 200]
        [--rounds 100] [--threads 0] [--skip-pandas]

The default table has 2,000,000 rows (100 symbols x 20,000 timestamps), 200 features, two
label columns with two decay columns each; three iteration counts are evaluated. It needs
about 12 GB of memory; pass a smaller --timestamps for a quick run.
"""
import argparse
import contextlib
import io
import pathlib
import sys
import time

import lightgbm as lgb
import numpy as np
import pandas as pd

import ravelquist._ext as rq

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
from support import long_table as synth  # noqa: E402
from timing import Clock  # noqa: E402

PERCENTILES = [0.01, 0.05, 0.1, 0.25, 0.5, 0.75, 0.9, 0.95, 0.99]


@contextlib.contextmanager
def patched(clock):
    """LightGBM's entry points and the run's own stages, timed through their namespaces."""
    saved = []

    def patch(owner, attr, name):
        original = getattr(owner, attr)
        saved.append((owner, attr, original))
        setattr(owner, attr, clock.wrap(name, original))

    patch(lgb, "train", "lightgbm")
    patch(lgb.Booster, "predict", "lightgbm")
    patch(lgb.Booster, "feature_importance", "lightgbm")
    patch(lgb.Booster, "model_to_string", "lightgbm")
    patch(lgb.Booster, "__init__", "lightgbm")
    try:
        yield
    finally:
        for owner, attr, original in reversed(saved):
            setattr(owner, attr, original)


def describe(data):
    return data.describe(percentiles=PERCENTILES), data.skew(), data.kurt()


def corr_cos(t, p):
    return np.corrcoef(t, p)[0, 1], t @ p / (np.linalg.norm(t) * np.linalg.norm(p))


def pandas_statistics(df, evaluations, features, last):
    """The pandas formulation of the run's statistics and scores: per label column, set and
    symbol key ("overall", then each symbol's rows), describe, skew and kurt of every feature
    with its corr and cos against the label, of the label, and of every stored signal with
    mse, mae, corr and cos."""
    symbols = evaluations["basic"]["evaluated_symbols"]
    for ret_col, details in evaluations["details"].items():
        labelled = df[df[ret_col].notna()]
        in_sample = labelled.index.get_level_values(0) <= last
        for set_key, rows in (("insample", labelled[in_sample]), ("outsample", labelled[~in_sample])):
            X, y = rows[features], details[set_key]["y_true"]
            signals = [s for per_n in details[set_key]["y_pred"].values() for s in per_n.values()]
            for key in ["overall", *symbols]:
                Xs = X if key == "overall" else X.xs(key, level=1, drop_level=False)
                ys = y if key == "overall" else y.xs(key, level=1, drop_level=False)
                t = ys.to_numpy()
                describe(Xs)
                for c in features:
                    corr_cos(t, Xs[c].to_numpy())
                describe(ys)
                for signal in signals:
                    p = signal if key == "overall" else signal.xs(key, level=1, drop_level=False)
                    describe(p)
                    d = t - p.to_numpy()
                    np.mean(d ** 2), np.mean(np.abs(d)), corr_cos(t, p.to_numpy())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--timestamps", type=int, default=20_000)
    parser.add_argument("--symbols", type=int, default=100)
    parser.add_argument("--features", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=100)
    parser.add_argument("--threads", type=int, default=0, help="LightGBM threads (0: its default)")
    parser.add_argument("--skip-pandas", action="store_true", help="time the run only")
    args = parser.parse_args()

    symbols = [f"S{k:03d}" for k in range(args.symbols)]
    t0 = time.perf_counter()
    df = synth.make_long_table(n_ts=args.timestamps, symbols=symbols, n_features=args.features,
                               horizons=(300, 60), decay_multipliers=(0.5, 0.9))
    df["ret_decay-60,0.5"] = df["ret-60"] * 0.5
    df["ret_decay-60,0.9"] = df["ret-60"] * 0.9
    # A split three quarters into the table.
    split_ns = int(df.index.get_level_values(0)[int(len(df) * 0.75)])
    split = pd.Timestamp(split_ns).isoformat()
    days = pd.date_range(pd.Timestamp(synth.START_NS), pd.Timestamp(int(df.index.get_level_values(0)[-1])),
                         freq="D").strftime("%Y%m%d").tolist()
    days.append((pd.Timestamp(days[-1]) + pd.Timedelta(days=1)).strftime("%Y%m%d"))
    rq.tools.set_constants({"DATES": days})
    params = synth.model_params(None, shared=False, sample_split_date=split, num_boost_round=args.rounds,
                                num_iterations=[25, 50, 0], log_evaluation_period=0)
    params["training_sub_params"].update(num_leaves=31, learning_rate=0.05, num_threads=args.threads)
    print(f"table: {len(df):,} rows x {args.features} features, {args.symbols} symbols "
          f"(made in {time.perf_counter() - t0:.1f} s)")

    clock = Clock()
    stages = Clock()
    scaling = Clock()
    originals = {name: getattr(rq.model, name) for name in ["prepare_data_and_models", "calculate_predictions"]}
    for name, fn in originals.items():
        setattr(rq.model, name, stages.wrap(name, fn))
    setup_scaler = rq.scaler.setup_scaler
    rq.scaler.setup_scaler = lambda p: tuple(scaling.wrap("scaling", op) for op in setup_scaler(p))
    try:
        with patched(clock), contextlib.redirect_stdout(io.StringIO()):
            t0 = time.perf_counter()
            evaluations = rq.model.run_model("unused", "bench", False, df, params)
            total = time.perf_counter() - t0
    finally:
        for name, fn in originals.items():
            setattr(rq.model, name, fn)
        rq.scaler.setup_scaler = setup_scaler
    lightgbm_s = clock.seconds["lightgbm"]
    rest = total - lightgbm_s
    print(f"run_model: {total:.2f} s; LightGBM (train, predict, importance, model text): {lightgbm_s:.2f} s; "
          f"the rest: {rest:.2f} s = {100 * rest / lightgbm_s:.1f}% of LightGBM's time")
    print(f"  stages incl. LightGBM: preparation {stages.seconds['prepare_data_and_models']:.2f} s, "
          f"predictions {stages.seconds['calculate_predictions']:.2f} s, statistics, scores and record "
          f"{total - sum(stages.seconds.values()):.2f} s; of the rest, the scalers' fit and transform "
          f"{scaling.seconds['scaling']:.2f} s")

    if args.skip_pandas:
        return
    last = rq.model.resolve_sample_ts(split)[0]
    features = [c for c in df.columns if "|" in c]
    ours = total - sum(stages.seconds.values())
    t0 = time.perf_counter()
    pandas_statistics(df, evaluations, features, last)
    plain = time.perf_counter() - t0
    print(f"statistics and scores of the run (features, labels, signals; overall and per symbol): "
          f"in the run {ours:.2f} s (record assembly, prediction columns and importances included), "
          f"pandas formulation {plain:.2f} s, ratio {plain / ours:.1f}x")


if __name__ == "__main__":
    main()
