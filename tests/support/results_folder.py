"""Results folders on disk: `results_root`, the empty one a report writes into, and
`make_results`, one as the report run and the dataset run leave it (meta files, boosters,
figures and scripts) for the archive tests, `with_meta_of_run`, which makes its meta files
tell one run from another, and what a load of one returned as comparable text (`canonical`,
`relative`)."""
import json
import math
import pathlib

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
N_RECORDED = 250  # boosting iterations recorded in the metric history


def write_bytes(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)


def booster_text(tag):
    return f"tree\nversion=v4\nnum_class=1\n[{tag}]\n".encode()


def png(tag):
    return PNG_SIGNATURE + f"placeholder {tag}".encode()


def write_json(path, value):
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "w") as f:
        json.dump(value, f, indent=4)


def make_results(root, horizons=(300, 60), symbols=("A", "B"), counts=(100, 200), signals=(0, 1),
                 shared=True, scaler_stats=True, count_text=str, run=""):
    """Writes a results folder under root: meta files, boosters, figures and scripts; `run` goes
    into every booster's and figure's content, to tell two runs' files apart."""
    root = pathlib.Path(root)
    results = root / "results"
    labels = [f"ret-{h}" for h in horizons]
    (results / "meta").mkdir(parents=True, exist_ok=True)
    for label in labels:
        overall = results / label / "overall"
        write_bytes(overall / "boosters" / "raw_model.txt", booster_text(run + f"{label} raw"))
        write_bytes(overall / "plots" / "metric_over_iterations.png", png(run + f"{label} metric"))
        if shared:
            write_bytes(overall / "boosters" / "model.txt", booster_text(run + f"{label} overall"))
        for n in counts:
            c = count_text(n)
            write_bytes(overall / "boosters" / f"raw_model_ni{c}.txt", booster_text(run + f"{label} raw ni{c}"))
            if shared:
                write_bytes(overall / "boosters" / f"model_ni{c}.txt", booster_text(run + f"{label} overall ni{c}"))
            write_bytes(overall / "plots" / f"feature_importance_ni{c}.png", png(run + f"{label} fi ni{c}"))
            for i in signals:
                write_bytes(overall / "plots" / f"model_performance_ni{c}_s{i}.png", png(run + f"{label} ni{c} s{i}"))
        for s in symbols:
            folder = results / label / s
            write_bytes(folder / "boosters" / "model.txt", booster_text(run + f"{label} {s}"))
            (folder / "plots").mkdir(parents=True, exist_ok=True)
            for n in counts:
                c = count_text(n)
                write_bytes(folder / "boosters" / f"model_ni{c}.txt", booster_text(run + f"{label} {s} ni{c}"))
                for i in signals:
                    write_bytes(folder / "plots" / f"model_performance_ni{c}_s{i}.png", png(run + f"{label} {s} ni{c} s{i}"))
    meta = results / "meta"
    write_json(meta / "data_issues.json", {"20240101": {"BTC": ["SymbolDelistedWarning: gone"]}})
    write_json(meta / "task_runs.json", {"overall": {"start_time": "2024-01-01 00:00:00.000000", "total": 1.5}})
    write_json(meta / "feature_comparison.json", {"price|x": {"max_abs_diff": float("nan")}})
    write_json(meta / "feature_plan.json", {"plan": ["a", "b"]})
    write_bytes(meta / "log.txt", b"the caller's log\n")
    nis = [f"ni{n}" for n in counts]
    write_json(meta / "feature_importance.json",
               {label: {ni: {"f1": {"gain": 1.5, "split": 2}, "f2": {"gain": float("inf"), "split": 0}}
                        for ni in nis} for label in labels})
    write_json(meta / "full_features_stats.json",
               {label: {"feature": {"f1": {"mean": 0.1}}, "label": {"mean": -0.2},
                        "prediction": {ni: {f"s{i}": {row: {"insample": {"corr": 0.01 * i}, "outsample": {"mean": 0.5}}
                                                      for row in ("overall", *symbols)} for i in signals}
                                       for ni in nis}} for label in labels})
    # shared initial scores are keyed "overall", per-symbol ones by symbol, as the report writes them
    init_keys = ("overall",) if shared else symbols
    write_json(meta / "init_score.json", {label: {key: [0.25] for key in init_keys} for label in labels})
    write_json(meta / "metric_over_iterations.json",
               {label: {"train": {"l2": [1.0 / (k + 1) for k in range(N_RECORDED)], "l1": list(range(N_RECORDED))},
                        "test": {"l2": [float("nan")] + [2.0] * (N_RECORDED - 1), "l1": [3] * N_RECORDED}}
                for label in labels})
    if scaler_stats:
        for name in ("X_scaler_stats.json", "y_scaler_stats.json"):
            write_json(meta / name, {label: {"lower": {"overall": {"f1": -1.0}}, "upper": {"overall": {"f1": 1.0}}}
                                     for label in labels})
    write_bytes(root / "scripts" / "run.py", b"print('train')\n")
    write_bytes(root / "scripts" / "conf" / "params.json", b"{}\n")
    return root


def results_root(tmp_path, model_name="m1"):
    (tmp_path / model_name / "results" / "meta").mkdir(parents=True)
    return tmp_path / model_name / "results"


def with_meta_of_run(root, run):
    """Every finite float of the meta JSON files shifted by the run's number, so that each loaded
    meta file tells its run."""
    def shifted(value):
        if isinstance(value, dict):
            return {key: shifted(v) for key, v in value.items()}
        if isinstance(value, list):
            return [shifted(v) for v in value]
        return value + run if isinstance(value, float) and math.isfinite(value) else value

    for path in (root / "results" / "meta").glob("*.json"):
        path.write_text(json.dumps(shifted(json.loads(path.read_text())), indent=4))
    return root


def canonical(value):
    return json.dumps(value, sort_keys=True)  # NaN equal to NaN


def relative(value, folder):
    """The info dict's paths relative to the loaded folder, to compare loads of two folders; a list
    of paths in any order."""
    if isinstance(value, dict):
        return {key: relative(v, folder) for key, v in value.items()}
    if isinstance(value, list):
        return sorted(relative(v, folder) for v in value)
    return value.removeprefix(f"{folder}/") if isinstance(value, str) else value
