"""Main job: a whole research run on a generated market, from raw day files to an archived model.

1. generate a market-data folder (LinearSwap trade feed with book levels and funding, a Spot
   reference feed, a delisted symbol, a missing day file and a backup source) whose prices carry
   a planted signal: each minute's return leans on the symbol's own 5-minute trade imbalance;
2. set the run's constants and create the results folder's "results/meta", "dump" and "scripts";
3. build the labelled dataset over every run date in worker processes, with the progress bar;
4. save the data issues and task records, and validate the two feature calculators through the
   stand-in expression engine;
5. train one booster per label column with a custom loss and per-symbol evaluation, then write
   the report;
6. narrow the results folder to one horizon, iteration count and signal, into a second folder;
7. print a summary: the out-of-sample scores, the 60 s one beside the planted signal's best
   possible correlation (the generator's: the correlation of the planted part of every row's
   60 s return with that realized return, over every generated row of the trade symbols).

Usage: python examples/demo.py [--out build/demo] [--symbols 20] [--days 8] [--jobs N]
(--symbols from 4, --days from 4, --jobs as n_jobs counts workers: not 0, -1 every core, -2 all but one)

The demo writes into OUT/market and OUT/output, each of which it makes open to its own user only,
with a marker file in it. Under its own default folder (build/demo) it replaces them whatever they
hold; under any other, a later run replaces only folders of its user holding that marker, in which
no other user may have put anything, and any other folder or file of those names is left alone and
the demo stops, naming it, before it removes or writes anything.
"""
import argparse
import contextlib
import functools
import json
import os
import stat
import sys
import time

THIS_FILE = os.path.abspath(__file__)
ROOT = os.path.dirname(os.path.dirname(THIS_FILE))
STANDIN = os.path.join(ROOT, "standin")
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, STANDIN)  # the stand-in expression engine, importable as qev

import numpy as np  # noqa: E402

import ravelquist._ext as rq  # noqa: E402
import make_market_data  # noqa: E402
import out_folders  # noqa: E402

EXCHANGE = "Binance"
OWN, REF = f"{EXCHANGE}_LinearSwap", f"{EXCHANGE}_Spot"
DATASET_STAGES = ("data", "feature", "label", "sampler", "transform")
MODEL_NAME = "demo_model"
ARCHIVE_NAME = "demo_model_archive"

# Each run date reads the generated days around it.
LOOK_BACK_DAYS = LOOK_AHEAD_DAYS = 1
# The split needs a run date in sample and one out of sample.
MIN_RUN_DATES = 2
MIN_DAYS = LOOK_BACK_DAYS + MIN_RUN_DATES + LOOK_AHEAD_DAYS
# Two generated symbols never reach the dataset (one delisted on the trade feed, one whose
# reference symbol is delisted), and the predictions are neutralized across the symbols of
# each timestamp, which takes two.
DELISTED_SYMBOLS = 2
MIN_SYMBOLS = DELISTED_SYMBOLS + 2
# The generator names the multiplier symbol and three-letter ones: no more than these.
MAX_SYMBOLS = len(make_market_data.symbol_names(10**6))
# The library reads n_jobs as a 64-bit integer: --jobs lies in [-2**63, 2**63).
INT64_BOUND = 2**63
# The folders the demo makes under --out, and the file it marks each with when it makes it:
# only a folder holding that marker (a regular file, not a link) is the demo's to replace.
OWN_FOLDERS = ("market", "output")
# They are made open to the demo's user only: nobody else may reach into them, so nothing another
# user moves, forges or exchanges can be in them when a later run empties them. A marker in a
# folder others may write proves nothing.
PRIVATE = 0o700
# The demo's own folder in the checkout's build folder, whose folders it replaces whatever they hold.
DEFAULT_OUT = os.path.join(ROOT, "build", "demo")
MARKER = ".made-by-ravelquist-demo"
MARKER_TEXT = "made by examples/demo.py, which replaces this folder at its next run\n"

# Every family of the built-in calculator, with windows of a few minutes to an hour.
PLAN = {
    "time": [[]],
    "macd": [[6, 12, 26, 9, OWN]],
    "rsi": [[6, 14, OWN]],
    "price_move_range": [[6, 300, OWN]],
    "price_trend": [[6, 600, OWN]],
    "price_volume_corr": [[6, 600, OWN]],
    "ohlcv": [[6, 600, OWN, REF]],
    "high_low_quantile": [[30, 1800, [0.9], OWN]],
    "volatility": [[6, 300, OWN]],
    "high_low_time": [[6, 600, OWN]],
    "volume": [[6, 600, OWN, REF]],
    "directional_volume": [[6, 300, OWN, REF]],
    "count_volume": [[6, 600, OWN, REF]],
    "kline_engulfing": [[6, 5, 10, OWN]],
    "price_hl_volume": [[6, 600, OWN, REF]],
    "volume_spike_ohlcv": [[6, 600, OWN]],
    "spread": [[6, 300, OWN]],
    "bbo_idq": [[6, 300, OWN]],
    "bbo_count": [[30, 1800, OWN]],
    "bbo_move": [[6, 600, OWN]],
    "ob_volume": [[6, 600, [1, 5], OWN]],
    "ob_center": [[30, 1800, [1, 25], OWN]],
    "basis": [[6, 600, OWN, REF]],
    "index": [[6, 300, OWN]],
    "fixedstart": [[30, OWN]],
    "funding_rate": [[6, 600, OWN]],
    "funding_time": [[OWN]],
}


def usable_cores():
    """The cores this process may run on (a container or `taskset` may allow fewer than the
    machine has)."""
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


class Stages:
    """Wall time of each stage of the demo, printed at the end."""

    def __init__(self):
        self.seconds = {}

    def run(self, name, fn, *args, **kwargs):
        start = time.perf_counter()
        result = fn(*args, **kwargs)
        self.seconds[name] = time.perf_counter() - start
        return result


def initialize_worker(constants):
    """Runs once in each worker process before its first task: the run's constants and the
    expression engine reach the workers here."""
    if STANDIN not in sys.path:
        sys.path.insert(0, STANDIN)
    rq.tools.set_constants(constants)


class FolderRefused(Exception):
    """A path of the demo's folders that holds something the demo did not make."""


NOT_MADE = "so the demo did not make it"


def closed_reason(fd):
    """Why the folder `fd` that this user may not look into is not one the demo can tell it made:
    whether it holds a marker is unknown, so the reason is whose it is (another user's run makes
    its folder open to that user only)."""
    seen = os.fstat(fd)
    if seen.st_uid != os.geteuid():
        return (f"it belongs to {out_folders.user_label(seen.st_uid)}, another user, and this user may not look into "
                f"it, {NOT_MADE}")
    return (f"this user may not look into it (mode {stat.S_IMODE(seen.st_mode):04o}), so the demo cannot tell that "
            "it made it")


def not_own_reason(out_fd, sub, shown):
    """Why the existing entry `sub` of the held folder `out_fd` (`shown` names it) is not a folder the
    demo can tell it made (None when it is one), that folder held (a descriptor; None for an entry
    that is no folder), so that the check and the work after it are made on the same folder, and
    the file system's clock as its judging began (None where it is refused before): whatever changes
    in it from then on, its emptying leaves. Entries are read with their own status: a link is
    never followed, neither as the folder nor as its marker."""
    try:
        fd = os.open(sub, os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=out_fd)
    except OSError:
        entry = os.stat(sub, dir_fd=out_fd, follow_symlinks=False)
        if stat.S_ISLNK(entry.st_mode):
            return f"it is a link, {NOT_MADE}", None, None
        if not stat.S_ISDIR(entry.st_mode):
            return f"it is no folder, {NOT_MADE}", None, None
        return f"it changed while the demo looked at it, {NOT_MADE}", None, None
    try:
        marker = os.stat(MARKER, dir_fd=fd, follow_symlinks=False)
    except PermissionError:
        return closed_reason(fd), fd, None
    except OSError:
        return f"it holds no {MARKER} file, {NOT_MADE}", fd, None
    if not stat.S_ISREG(marker.st_mode):
        return f"its {MARKER} is no regular file, {NOT_MADE}", fd, None
    if marker.st_uid != os.geteuid():
        # another user's run made it: theirs to replace, not ours
        return f"its {MARKER} belongs to {out_folders.user_label(marker.st_uid)}, another user, {NOT_MADE}", fd, None
    owner = os.fstat(fd).st_uid
    if owner != os.geteuid():
        return f"it belongs to {out_folders.user_label(owner)}, another user, {NOT_MADE}", fd, None
    listed = os.open(".", out_folders.LISTED, dir_fd=fd)
    try:
        since = out_folders.began(listed, shown)
        opened = out_folders.open_to_others(listed, shown)
    finally:
        os.close(listed)
    if opened:
        # an earlier build made its folders by the umask: a colleague may have moved anything in
        path, mode = opened
        return (f"other users may write {path!r} (mode {stat.S_IMODE(mode):04o}), so the demo cannot tell that "
                "it made what is in it"), fd, since
    return None, fd, since


def prepare_folders(out):
    """Before step 1: the demo's folders under `out`, made afresh, each with its marker. Under
    another folder than the demo's own default, every one that exists is checked before anything
    is removed or made: one the demo did not make is refused with FolderRefused naming it, and
    nothing changes."""
    own_default = os.path.abspath(out) == DEFAULT_OUT
    held, since = {}, {}
    # Made in the folder `out` names as it was checked, held open (the link rule applied on its
    # way), and each folder checked is the folder emptied and marked: a link or folder another
    # user puts in its place meanwhile receives nothing.
    with out_folders.working_in(out):
        out_fd = os.open(".", os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            for sub in OWN_FOLDERS:
                if not os.path.lexists(sub):
                    held[sub] = since[sub] = None
                    continue
                reason, held[sub], since[sub] = not_own_reason(out_fd, sub, os.path.join(out, sub))
                if reason and not own_default:
                    raise FolderRefused(refusal(os.path.join(out, sub), reason))
            for sub in OWN_FOLDERS:
                if held[sub] is None:
                    held[sub] = made_anew(out_fd, sub, os.path.join(out, sub))
                emptied_and_marked(held[sub], os.path.join(out, sub), since[sub])
        finally:
            for fd in [out_fd, *held.values()]:
                if fd is not None:
                    os.close(fd)
    return [os.path.join(out, sub) for sub in OWN_FOLDERS]


def refusal(path, reason):
    return f"refusing to replace {path!r}: {reason}; move it away or choose another --out"


def made_anew(out_fd, sub, shown):
    """A new folder `sub` of the held folder `out_fd` (`shown` names it), private, made in place of
    what lies there (the demo's own default folder: a file or link goes), and held (a descriptor).
    The folder held is the one made: this user's, private and empty, or the demo stops."""
    with contextlib.suppress(FileNotFoundError):
        os.unlink(sub, dir_fd=out_fd)
    os.mkdir(sub, PRIVATE, dir_fd=out_fd)
    fd = os.open(sub, out_folders.LISTED, dir_fd=out_fd)
    seen = os.fstat(fd)
    if seen.st_uid != os.geteuid() or out_folders.others_may(seen.st_mode, out_folders.SEARCH) or os.listdir(fd):
        os.close(fd)
        raise FolderRefused(refusal(shown, "another folder was put there while the demo made it, so the demo did "
                                           "not make it"))
    return fd


def emptied_and_marked(fd, shown, since=None):
    """The held demo's folder `fd` (`shown` names it) made private (an earlier build's was made by the
    umask), emptied through its descriptor but for its marker, leaving what changed since its
    judging began (`since`, where it was judged), and the marker written."""
    listed = os.open(".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC, dir_fd=fd)
    try:
        seen = os.fstat(listed)
        if seen.st_uid == os.geteuid():
            # first: nobody else can put anything in it while it is emptied, nor until the next run
            os.fchmod(listed, PRIVATE | (seen.st_mode & stat.S_ISGID))
        # kept throughout, so that a run stopped part-way leaves a folder the next replaces
        out_folders.emptied(listed, shown, keep=MARKER, since=since)
    finally:
        os.close(listed)
    # written whole: whatever another user put at its name meanwhile is replaced, never opened
    out_folders.write_whole(fd, shown, MARKER, MARKER_TEXT.encode())


def make_market(folder, symbols, days, shown):
    """Step 1: the market-data folder, with its awkward cases; `shown` names it."""
    info = make_market_data.make_market_data(folder, symbols=symbols, days=days, start_date="20240101", seed=7,
                                             delisted=True, missing_day=True, second_source=True,
                                             jobs=usable_cores(), plant="past")
    awkward = [f"{c['kind']} {c['symbol']}" for c in info.get("cases", [])]
    if info.get("delisted_trade"):
        awkward.append(f"delisted {info['delisted_trade']}")
    print(f"market data: {len(info['trade_symbols'])} symbols x {len(info['dates'])} days in {shown} "
          f"(sources {', '.join(info['sources'])}; {'; '.join(awkward)}; planted signal, best corr of "
          f"ret-{info['plant']['horizon']} {info['plant']['best_corr']:.4f})")
    return info


def run_dates(info):
    """The run covers every generated day that has the days before and after it to read."""
    dates = info["dates"]
    return dates[LOOK_BACK_DAYS:len(dates) - LOOK_AHEAD_DAYS]


def make_results_folder(output_dir, model_name):
    """Step 2 (second half): the folders the library writes into but leaves to the caller."""
    model_dir = os.path.join(output_dir, model_name)
    # made and written through the model folder as its walk holds it, by the library's link rule
    held = (out_folders.open_out_folder(model_dir), model_dir)
    try:
        for sub in ("results/meta", "dump"):
            os.close(out_folders.open_out_folder(sub, at=held))
        # a copy of the driver goes with its results, as a researcher keeps theirs
        out_folders.write_file(os.path.join("scripts", "demo.py"), out_folders.read_file(THIS_FILE), at=held)
    finally:
        os.close(held[0])
    return model_dir


def dataset_params(info):
    """Settings of data input, the feature step, labels and the sampler; "date" is set per task."""
    data = {
        "data_dir": info["data_dir"], "look_back_days": LOOK_BACK_DAYS,
        "look_ahead_days": LOOK_AHEAD_DAYS,
        "static_symbols": info["trade_symbols"], "dynamic_symbols": {"rule": None, "count": 0},
        "symbol_mode": "any", "sources": info["sources"], "is_sources_combined": False, "mapping": info["mapping"],
        "feeds": [{"exchange": EXCHANGE, "market": "LinearSwap", "is_trade": True},
                  {"exchange": EXCHANGE, "market": "Spot", "is_trade": False}],
    }
    feature = {"features": PLAN, "selector": {"method": None, "patterns": []}, "is_validating": True}
    label = {
        "pred_horizons": [60, 300], "decay_multipliers": [0.5], "return_type": "time", "is_inner_move": False,
        "merge_step": 1, "is_internal_weighted": False, "direction": "forward", "horizon_limits": [0.5, 2],
        "n_multi": 1, "multi_limits": [1, 1], "half_life": None, "duration_handling_method": None,
        "duration_vlimits": None, "duration_qlimits": None, "is_duration_qlimits_shared": False,
        "target_time_selection_method": None, "candidate_significance": 1.0, "candidate_compression_side": None,
        "deduplication_method": None, "is_funding_adjusting": False, "is_horizon_adjusting": False,
        "is_discrete": False, "neutralization_method": None,
    }
    sampler = {"recency_method": "linear", "recency_limit": 2, "is_move_shared": False, "trigger_mode": "any",
               "min_time": 120, "min_move": 10}
    return data, feature, label, sampler


def model_params(split_date):
    """Training settings: clipped scalers, the normal likelihood loss (two signals: the mean and
    the mean over its deviation), initial scores and limits per symbol, recency weights."""
    scaler = {"name": "clip", "vlimits": None, "qlimits": (0.01, 0.99), "is_limits_shared": False,
              "inner_scale": 1.0, "outer_scale": 1.0}
    return {
        "sample_split_date": split_date,
        "stats_percentiles": [0.25, 0.5, 0.75],
        "num_boost_round": 60,
        "log_evaluation_period": 20,
        # every iteration count and signal adds a 300-dpi sheet per symbol to the report: one of each
        "num_iterations": [0],
        "signal_idxs": [1],
        "neutralization_method": "mean",
        "X_scaler_sub_params": dict(scaler),
        "y_scaler_sub_params": dict(scaler),
        "loss_sub_params": {"name": "normal_nll", "init_method": "analytical", "is_init_score_shared": False,
                            "dof": 5, "fee": 0.05, "sensitivity": 2.0},
        "weight_sub_params": {"recency_method": "linear", "recency_limit": 2, "max_min_ratio": 1, "vlimits": None,
                              "qlimits": (0.0, 1.0), "is_qlimits_shared": True, "is_clipped": True,
                              "is_sign_balanced": False, "is_scale_adjusting": False, "is_pos_neg_shared": True},
        # One thread: LightGBM's idle threads spin while they wait for the others, so beside other
        # busy processes a few threads take many times longer than one on a table this small
        "training_sub_params": {"objective": "regression", "alpha": 0.9, "fair_c": 1.0, "verbose": -1,
                                "num_threads": 1, "num_leaves": 15, "learning_rate": 0.05,
                                "min_data_in_leaf": 50, "feature_fraction": 0.8, "seed": 7},
    }


def build_dataset(info, dates, n_jobs):
    """Step 3: one task per run date on worker processes, with the live progress bar."""
    constants = {"DATES": list(dates)}
    rq.tools.set_constants(constants)
    initializer = functools.partial(initialize_worker, constants)
    return rq.parallel.prepare_full_features_df(initializer, rq.parallel.prepare_daily_full_features_df,
                                                *dataset_params(info), n_jobs)


# Features the two calculators compute differently by design: the expression weekday keeps
# the fraction of the day, the built-in one counts whole days (they agree at midnight).
EXPECTED_DISAGREEMENT = ["time|day_of_week"]


def worst_agreement(model_dir):
    """The feature whose two calculators agree least, from the saved comparison, and the
    comparison of the features expected to differ."""
    comparison = json.loads(out_folders.read_file(os.path.join(model_dir, "results", "meta",
                                                               "feature_comparison.json")))
    compared = {k: v for k, v in comparison.items()
                if not v.get("no_counterpart") and k not in EXPECTED_DISAGREEMENT}
    without = sorted(k for k, v in comparison.items() if v.get("no_counterpart"))
    worst = max(compared, key=lambda k: np.nan_to_num(compared[k]["max_rel_diff"], nan=0.0))
    expected = {k: comparison[k] for k in EXPECTED_DISAGREEMENT if k in comparison}
    return len(compared), without, worst, compared[worst], expected


def dataset_stages(task_runs):
    """Seconds of each daily pipeline stage, summed over the run's dates."""
    totals = {}
    for date, record in task_runs.items():
        if date == "overall":
            continue
        for stage in DATASET_STAGES:
            totals[stage] = totals.get(stage, 0.0) + record.get(stage, 0.0)
    return totals.items()


def print_summary(full, stages, task_runs, evaluations, model_dir, archive_dir, plant=None):
    """Step 7; `plant` is the generator's record of the planted signal."""
    features = rq.tools.get_required_cols(full.columns, "feature")
    labels = rq.tools.get_required_cols(full.columns, "label")
    print("\n==================== summary ====================")
    print(f"dataset: {len(full)} rows, {full.index.get_level_values('symbol').nunique()} symbols, "
          f"{len(features)} features, labels {', '.join(labels)}")
    print("time per stage of the demo (s): " + ", ".join(f"{k} {v:.1f}" for k, v in stages.seconds.items()))
    print("dataset stages summed over dates (s): " + ", ".join(f"{k} {v:.1f}" for k, v in dataset_stages(task_runs)))
    basic = evaluations["basic"]
    last = f"ni{basic['num_iterations'][-1]}"
    first_signal = f"s{basic['signal_idxs'][0]}"
    print(f"out-of-sample scores (overall, {last}, {first_signal}):")
    for ret_col, details in evaluations["details"].items():
        stats = details["outsample"]["y_pred_stats"][last][first_signal]["overall"]
        scores = {k: stats[k] for k in ("corr", "cos") if k in stats}
        planted = ""
        if plant and ret_col == f"ret-{plant['horizon']}":
            planted = f"  (planted signal's best corr {plant['best_corr']:.4f})"
        print(f"  {ret_col}: " + ", ".join(f"{k} {v:.4f}" for k, v in scores.items()) + planted)
    figures = sorted(os.path.join(root, f) for root, _, files in os.walk(os.path.join(model_dir, "results"))
                     for f in files if f.endswith(".png"))
    print(f"results folder: {model_dir} ({len(figures)} figures), e.g.")
    for path in figures[:3]:
        print(f"  {path}")
    print(f"archived copy: {archive_dir}")


def run(out, symbols=20, days=8, n_jobs=None):
    """The whole road; returns what the summary printed from, for the test of the demo."""
    n_jobs = usable_cores() if n_jobs is None else n_jobs
    stages = Stages()
    # The demo's own writes go into `out` as it was checked, held; the library's calls take paths
    # and keep the same link rule on their own.
    with out_folders.working_in(out):
        info = stages.run("market data", make_market, "market", symbols, days, os.path.join(out, "market"))
        make_results_folder("output", MODEL_NAME)
    info["data_dir"] = os.path.join(out, "market")
    dates = run_dates(info)
    output_dir = os.path.join(out, "output")
    model_dir = os.path.join(output_dir, MODEL_NAME)

    full, qev_full, plan, data_issues, task_runs = stages.run("dataset", build_dataset, info, dates, n_jobs)
    rq.tools.save_data_issues_and_task_runs(output_dir, MODEL_NAME, data_issues, task_runs)
    stages.run("validation", rq.feature.validate_and_save_features, output_dir, MODEL_NAME, full, qev_full, plan)
    n_compared, without, worst, agreement, expected = worst_agreement(model_dir)
    print(f"two calculators: {n_compared} features compared, worst {worst}: max_rel_diff "
          f"{agreement['max_rel_diff']:.3g}, corr {agreement['corr']:.12f}; without counterpart: {', '.join(without)}")
    print("differing by design: "
          + ", ".join(f"{k} (max_abs_diff {v['max_abs_diff']:.3g})" for k, v in expected.items()))

    # the first out-of-sample date: about the last quarter of the run is held out
    split_date = dates[max(1, len(dates) * 3 // 4)]
    evaluations = stages.run("training", rq.model.run_model, output_dir, MODEL_NAME, True, full,
                             model_params(split_date))
    stages.run("report", rq.model.summarize_and_save_results, output_dir, MODEL_NAME, evaluations)

    basic = evaluations["basic"]
    horizon = basic["ret_cols"][-1].split("-")[1]
    archive_dir = os.path.join(output_dir, ARCHIVE_NAME)
    info_obj = stages.run("archive", rq.model.load_and_save_model_info, model_dir, horizon,
                          basic["num_iterations"][0], basic["signal_idxs"][-1], archive_dir)
    print_summary(full, stages, task_runs, evaluations, model_dir, archive_dir, info.get("plant"))
    return {"full": full, "qev_full": qev_full, "task_runs": task_runs, "data_issues": data_issues,
            "evaluations": evaluations, "model_dir": model_dir, "archive_dir": archive_dir, "info": info_obj,
            "stages": stages.seconds, "plant": info.get("plant")}


def integer(text):
    """A flag's text read as a whole number."""
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a whole number, got {text!r}") from None


def whole_number(smallest, why, largest=None, why_largest=None):
    """An argparse type: a whole number from `smallest` (to `largest`), each bound with the
    reason for it."""
    def read(text):
        value = integer(text)
        if value < smallest:
            raise argparse.ArgumentTypeError(f"must be at least {smallest}, got {value}: {why}")
        if largest is not None and value > largest:
            raise argparse.ArgumentTypeError(f"must be at most {largest}, got {value}: {why_largest}")
        return value
    return read


def worker_count(text):
    """An argparse type: a worker count as the library's n_jobs takes it, a whole number within
    int64 other than 0; a negative one counts back from the cores as joblib does (-1 for every
    core, -2 for all but one)."""
    value = integer(text)
    if value == 0:
        raise argparse.ArgumentTypeError("must not be 0: it counts worker processes (-1 for every core); leave it "
                                         "out for one per core")
    if not -INT64_BOUND <= value < INT64_BOUND:
        raise argparse.ArgumentTypeError(f"must lie within int64, got {value}: the library reads n_jobs as one")
    return value


def out_folder(text):
    """An argparse type: a folder, or a path where one can be made and written into."""
    out_folders.named_folder(text)
    existing = os.path.abspath(text)
    while not os.path.lexists(existing):
        existing = os.path.dirname(existing)
    if not os.path.isdir(existing):
        raise argparse.ArgumentTypeError(f"{existing!r} is no folder, so the results folder cannot be made there")
    if not os.access(existing, os.W_OK | os.X_OK):
        raise argparse.ArgumentTypeError(f"{existing!r} cannot be written into")
    return text


def make_parser():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=out_folder, default=DEFAULT_OUT,
                        help="folder for the market data and results (default: build/demo, whose 'market' "
                             "and 'output' folders are replaced); under another folder they are replaced when an "
                             f"earlier run made them (they hold its {MARKER} file), and the demo stops, changing "
                             "nothing, when anything else has those names")
    parser.add_argument(
        "--symbols", default=20,
        type=whole_number(MIN_SYMBOLS, f"{DELISTED_SYMBOLS} of the generated symbols are delisted, and the "
                                       "predictions are neutralized across at least 2 symbols",
                          MAX_SYMBOLS, "the generator has no more symbol names"),
        help=f"generated symbols, {MIN_SYMBOLS} to {MAX_SYMBOLS} (default: 20)")
    parser.add_argument(
        "--days", default=8,
        type=whole_number(MIN_DAYS, f"each run date reads {LOOK_BACK_DAYS} day before and {LOOK_AHEAD_DAYS} "
                                    f"after it, and the split needs a run date in sample and one out of sample"),
        help=f"generated days, from {MIN_DAYS} (default: 8)")
    parser.add_argument("--jobs", default=None, type=worker_count,
                        help="worker processes, as n_jobs counts them: a whole number other than 0, a negative "
                             "one counting back from the cores (-1 every core, -2 all but one; default: the cores)")
    return parser


def main(argv=None):
    parser = make_parser()
    args = parser.parse_args(argv)
    try:
        prepare_folders(args.out)
    except (FolderRefused, OSError) as refused:
        parser.exit(1, f"{parser.prog}: {refused}\n")
    return run(args.out, args.symbols, args.days, args.jobs)


if __name__ == "__main__":
    main()
