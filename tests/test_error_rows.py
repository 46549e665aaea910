"""Every message row of docs/errors.md is what the library gives: each quote of a row's first
column is matched whole, each `<...>` standing for what it names and `...` for any text, against
the text a small trigger makes the library raise, warn, record or print. A quote with no trigger
fails."""
import contextlib
import errno
import fcntl
import io
import json
import math
import os
import pathlib
import re
import shlex
import shutil
import signal
import threading
import struct
import subprocess
import sys
import tempfile
import types
import warnings
import zlib

import lightgbm as lgb
import numpy as np
import pandas as pd
import pytest
import zstandard

import ravelquist._ext as rq
from oracles.labels import DATE, config, random_map
from support import long_table as synth
from support import meta_files
from support.pipeline_params import run_params
from support.archive_child import child_command, child_env, in_child, move_shim, outcome, with_shim  # noqa: F401
from support.demo_child import demo_said_without_overrides
from support.demo_exchange import exchanged_while_emptied
from support.results_folder import make_results
from support.staging_entries import kept_folder, team_folder
from support.users import AS_ORDINARY_USER, COLLEAGUE, THIRD_USER, give

ERRORS = pathlib.Path(__file__).resolve().parents[1] / "docs" / "errors.md"
NAN = float("nan")


def rows():
    """(line, quotes) of each row of a table whose first column is the message or the record."""
    out, in_table = [], False
    for number, line in enumerate(ERRORS.read_text().splitlines(), 1):
        if line.startswith("| Message |") or line.startswith("| Record |"):
            in_table = True
        elif not line.startswith("|"):
            in_table = False
        elif in_table and not line.startswith("|---"):
            first = re.split(r"(?<!\\)\|", line)[1]
            out.append((number, re.findall(r"`([^`]+)`", first)))
    return out


# What each placeholder of a quote stands for. A path is a run of path parts (the tests' folders
# hold no blanks and no quotes); a user is a name in quotes or "uid <n>".
ABSOLUTE = r"(?:/[\w.@+-]+)+/?"
PATH = r"/?[\w.@+-]+(?:/[\w.@+-]+)*/?"
NUMBER = r"-?(?:\d+(?:\.\d*)?(?:e[+-]?\d+)?|inf|nan)"
NAME = r"[A-Za-z_]\w*"
PLACEHOLDERS = {
    **dict.fromkeys(["folder", "target", "model_dir", "link", "first link", "file", "out"], ABSOLUTE),
    **dict.fromkeys(["path", "source"], PATH),  # a path, absolute or below a folder named before it; a source's name
    **dict.fromkeys(["name", "part", "random"], r"[\w.@+-]+"),  # one part of a path
    **dict.fromkeys(["n", "m", "pid", "uid", "ts", "ns"], r"-?\d+"),
    "rows": r"(?:1 row|(?:0|[2-9]|[1-9]\d+) rows)",
    **dict.fromkeys(["date", "day"], r"\d{8}"),
    **dict.fromkeys(["setting", "key", "argument", "dictionary", "type", "a", "b", "series", "metric"], NAME),
    **dict.fromkeys(["exchange", "market"], r"[A-Z][A-Za-z]*"),
    "value": NUMBER,
    "repr": r"(?:'[^']*'|[\w.+-]+)",
    "user": r"(?:'[^'\s]+'|uid \d+)",
    "symbol": r"[\w.-]+",
    "label": r"ret-\d+(?:\.\d+)?",
    "horizon": r"\d+(?:\.\d+)?",
    "column": r"[^'\n]+",  # a column's name, in quotes
    "kind": r"a (?:sticky )?folder that (?:only )?[^,]+? may write",
    "where": r"(?:leads into|leads to|its way passes) '" + ABSOLUTE + "'",
    "act": r"(?:write|read|search)",
    "text": r"[A-Z][\w /-]*",  # the system's text of an error number
    "reason": r"[^()]+",
    "link text": r"[^'\n]+",  # the text a link holds
    # what a name must name; what stands at a staging folder's name, just made
    "what": r"(?:a folder|a file or folder|taken by another entry|no folder|a folder that is not empty"
            r"|a folder of (?:'[^'\s]+'|uid \d+)'s)",
    # an archive's staging folder, or a folder copy's (a hidden name beside the target's own)
    "staging name": r"\.(?:archive-staging-\d+|[\w.@+-]+\.[A-Za-z0-9]{12})\.partial",
    "set": r"(?:train|test)",
    "mode": r"[0-7]{4}",  # a folder's mode bits, as ls -l's octal
    # a new hidden name beside an entry, as the tools name one, below the folders named before it
    "hidden": r"(?:[\w.@+-]+/)*\.[\w.@+-]+\.[A-Za-z0-9]{12}\.partial",
}
# Words of the library's own messages that look like placeholders.
LITERAL = ("is named ret-<horizon> (", "are named ret_decay-<horizon>,<multiplier>", "<built-in function len>")


def pattern(quote):
    """The quote as a regular expression: each `<...>` stands for what it names (PLACEHOLDERS),
    `...` for any text."""
    quote = quote.replace("\\|", "|")
    for k, words in enumerate(LITERAL):
        quote = quote.replace(words, f"\0{k}\0")
    out = []
    for part in re.split(r"(<[^<>]+>|\.\.\.|\0\d+\0)", quote):
        if part.startswith("<"):
            assert part[1:-1] in PLACEHOLDERS, f"a placeholder that stands for nothing known: {part}"
            out.append(PLACEHOLDERS[part[1:-1]])
        elif part.startswith("\0"):
            out.append(re.escape(LITERAL[int(part[1:-1])]))
        else:
            out.append(".*?" if part == "..." else re.escape(part))
    return "".join(out)


def whole(quote):
    """The quote as the whole message: from its start, the error's type aside, to its end; a
    quote that leaves out its start or end says so with `...`."""
    return r"(?:\w+: )?" + pattern(quote)


def said(call, ctx):
    """What the user reads of the call: the error's type and text, else the last warning's, else
    the text the call returns (a record, a printed line)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            out = call(ctx)
        except Exception as e:  # the trigger's purpose
            return f"{type(e).__name__}: {e}"
    if isinstance(out, str):
        return out
    if caught:
        return f"{caught[-1].category.__name__}: {caught[-1].message}"
    pytest.fail("the trigger raised, warned and returned nothing")


# ---- the training run --------------------------------------------------------------------------

def table(n_ts=200, symbols=("AAA", "BBB"), horizons=(60,), **kw):
    return synth.make_long_table(n_ts=n_ts, symbols=symbols, n_features=2, horizons=horizons, **kw)


DELETE = object()  # a key left out of its dictionary


def train(spoil=None, loss=None, df=None, output_dir="unused", dumping=False, **over):
    """A tiny training run: `spoil` changes its table, `over` its settings (a dictionary's keys
    by "dictionary.key")."""
    def call(ctx):
        params = synth.model_params(loss, num_iterations=[0])
        for key, value in over.items():
            holder, _, name = key.rpartition(".")
            target = params[holder] if holder else params
            if value is DELETE:
                del target[name]
            else:
                target[name] = value
        data = table() if df is None else df()
        if spoil:
            data = spoil(data)
        out = ctx.tmp_path if output_dir is None else output_dir
        return rq.model.run_model(str(out), "m", dumping, data, params)
    return call


def scaled(column, factor):
    def spoil(df):
        df[column] *= factor
        return df
    return spoil


def in_sample_nan(df):
    df.loc[df.index.get_level_values("ts") <= pd.Timestamp(synth.SPLIT_DATE).value, ["f|x0", "f|x1"]] = NAN
    return df


def varying_on(rows):
    """Features of one number but on the first `rows` rows (all in sample)."""
    def spoil(df):
        df[["f|x0", "f|x1"]] = 1.0
        df.iloc[:rows, [df.columns.get_loc("f|x0"), df.columns.get_loc("f|x1")]] = 2.0
        return df
    return spoil


def constant_label(df):
    df.loc[df.index.get_level_values("symbol") == "BBB", "ret-300"] = 1.0
    return df


def renamed(old, new):
    return lambda df: df.rename(columns={old: new})


def with_symbols(*names):
    def spoil(df):
        codes = {old: new for old, new in zip(("AAA", "BBB"), names)}
        symbols = [codes.get(s, s) for s in df.index.levels[1]]
        return df.set_axis(df.index.set_levels(symbols, level="symbol", verify_integrity=False))
    return spoil


def unsorted(df):
    return df.iloc[[2, 1, 0] + list(range(3, len(df)))]


def dates_missed(ctx):
    rq.tools.set_constants({"DATES": ["20240102", "20240103"]})
    return train()(ctx)


def cut_json_file(ctx):
    path = ctx.tmp_path / "bins.json"
    path.write_text('[{"feature": 0, "bin_upper_bound": [0.1')
    return train(**{"training_sub_params.forcedbins_filename": str(path)})(ctx)


def mixed_text(df):
    df["note"] = ["a", 1.0] * (len(df) // 2)
    return df


def dumping_run(make_dump):
    def call(ctx):
        if make_dump:
            (ctx.tmp_path / "m" / "dump").mkdir(parents=True)
        return train(mixed_text if make_dump else None, output_dir=None, dumping=True)(ctx)
    return call


def booster(ctx):
    X = pd.DataFrame({"f|x0": np.arange(40.0), "f|x1": np.ones(40)})
    return lgb.train({"objective": "regression", "verbose": -1, "num_leaves": 2, "min_data_in_leaf": 5},
                     lgb.Dataset(X, np.arange(40.0)), 1)


def rows_of(*symbols):
    index = pd.MultiIndex.from_product([[1, 2], list(symbols)], names=["ts", "symbol"])
    return pd.DataFrame({"f|x0": 1.0, "f|x1": 2.0}, index=index)


def predicted(symbols, init_score, method):
    def call(ctx):
        return rq.model.calculate_predictions(booster(ctx), init_score, rows_of(*symbols), 0,
                                              lambda raw: np.asarray(raw), method)
    return call


def scaled_rows(stats_symbols, shared):
    def call(ctx):
        _, scale = rq.scaler.setup_scaler(synth.scaler_params(shared=shared))
        X = rows_of("AAA", "NEWUSDT")
        limits = {"lower": {s: {"f|x0": 0.0, "f|x1": 0.0} for s in stats_symbols},
                  "upper": {s: {"f|x0": 1.0, "f|x1": 1.0} for s in stats_symbols}}
        return scale(limits, X, X.iloc[:0])
    return call


def leaf_spoiled(ctx):
    """A run whose booster holds a leaf value that is not finite (tree sizes kept true, as
    LightGBM's loader needs them)."""
    original = rq.model.prepare_data_and_models

    def spoiled(booster):
        text = booster.model_to_string()
        starts = [m.start() for m in re.finditer(r"^Tree=", text, re.M)] + [text.index("end of trees")]
        blocks = [text[a:b] for a, b in zip(starts, starts[1:])]
        blocks[1] = re.sub(r"^leaf_value=\S+", "leaf_value=inf", blocks[1], count=1, flags=re.M)
        head = re.sub(r"^tree_sizes=.*$", "tree_sizes=" + " ".join(str(len(b)) for b in blocks), text[:starts[0]],
                      count=1, flags=re.M)
        return lgb.Booster(model_str=head + "".join(blocks) + text[starts[-1]:])

    def prepare(*args):
        out = list(original(*args))
        out[2] = spoiled(out[2])
        return tuple(out)
    ctx.monkeypatch.setattr(rq.model, "prepare_data_and_models", prepare)
    return train()(ctx)


def loss_of(loss, **settings):
    def call(ctx):
        params = synth.model_params(loss)
        params["loss_sub_params"].update(settings)
        return rq.loss.setup_loss(params["training_sub_params"], params["loss_sub_params"])
    return call


def init_score_of(loss):
    """The initial score a loss of its own fits, of two rows."""
    return lambda ctx: loss.calculate_init_score(np.array([1.0, 2.0]), np.array(["AAA", "AAA"]), np.ones(2))


def prepared_alone(**training):
    """prepare_data_and_models called on its own, as the training run calls it, with LightGBM's
    parameters changed by `training`."""
    def call(ctx):
        df = table()
        params = synth.model_params(None)
        stats_X, scaled_X = rq.scaler.setup_scaler(params["X_scaler_sub_params"])
        stats_y, scaled_y = rq.scaler.setup_scaler(params["y_scaler_sub_params"])
        training_params, _, init_score, feval, *_ = rq.loss.setup_loss(
            dict(params["training_sub_params"], **training), params["loss_sub_params"])
        last, first = rq.model.resolve_sample_ts(synth.SPLIT_DATE)
        return rq.model.prepare_data_and_models(
            df, ["f|x0", "f|x1"], "ret-60", [], last, first, 2, 0, training_params, stats_X, scaled_X, stats_y,
            scaled_y, init_score, rq.weight.setup_weight(params["weight_sub_params"]), feval)
    return call


def constant_features(df):
    df[["f|x0", "f|x1"]] = 1.0
    return df


TRAINING = {
    "full_features_df has no feature column, so a booster has nothing to learn from: a feature column is one "
    "whose name holds '\\|' ...": train(lambda df: df.drop(columns=["f|x0", "f|x1"])),
    "full_features_df has no feature column that holds a number in the in-sample rows of <label>: ...":
        train(in_sample_nan),
    "full_features_df's feature column '<column>' is named with text that is not UTF-8, ...: rename the column":
        train(renamed("f|x0", "f|x\udcff")),
    "KeyError: \"<dictionary> has no key '<key>'\"": train(**{"X_scaler_sub_params.vlimits": DELETE}),
    "KeyError: \"X_scaler_sub_params has no key 'vlimits'\"": train(**{"X_scaler_sub_params.vlimits": DELETE}),
    "full_features_df is empty: it has no rows to train on": train(lambda df: df.iloc[:0]),
    "full_features_df must be a pandas DataFrame indexed by (ts, symbol), not NoneType": train(df=lambda: None),
    "model_params_dict must be a mapping of the training run's settings, not NoneType None":
        lambda ctx: rq.model.run_model("unused", "m", False, table(), None),
    "full_features_df has no label column, so there is nothing to train: a label column is named ret-<horizon> "
    "(ret-60), and none of its <n> columns is": train(lambda df: df.drop(columns=["ret-60"])),
    "no in-sample row carries ret-60: nothing to train on (sample_split_date 20240103 is read as "
    "1970-01-01 00:00:00.020240103)": train(sample_split_date=20240103),
    "no out-of-sample row carries ret-<horizon>: the split date leaves no rows to validate on ...":
        train(sample_split_date="20240110"),
    "sample_split_date must be a date, got None": train(sample_split_date=None),
    "ret-60: neutralization_method 'mean' cannot neutralize the in-sample predictions, whose rows hold 1 symbol: "
    "only support multiple symbols": train(df=lambda: table(symbols=("AAA",))),
    "ret-300: symbol '<symbol>': normal_nll initial score: ... zero weighted variance, so the log spread is -inf":
        train(constant_label, df=lambda: table(horizons=(300,)), loss="normal_nll"),
    "ret-300: sign-balanced weights are undefined: ...":
        train(lambda df: df.rename(columns={"ret-60": "ret-300"}).assign(**{"ret-300": lambda d: d["ret-300"].abs()}),
              **{"weight_sub_params.is_sign_balanced": True}),
    "ret-60: max/min weights would be negative: ...": train(**{"weight_sub_params.max_min_ratio": 2,
                                                       "weight_sub_params.vlimits": (3, 1)}),
    "ret-60: sample weights average zero and cannot be normalized (max/min limits equal for every row?)":
        train(**{"weight_sub_params.max_min_ratio": 2, "weight_sub_params.vlimits": (1, 1)}),
    "decay column 'ret_decay-300' names no multiplier: decay columns are named ret_decay-<horizon>,<multiplier>":
        train(df=lambda: table(horizons=(300,)), spoil=renamed("ret_decay-300,0.5", "ret_decay-300")),
    "could not convert string to float: '1e'":
        train(df=lambda: table(horizons=(300,)), spoil=renamed("ret_decay-300,0.5", "ret_decay-300,1e-05")),
    "<setting> must be an integer, got <repr>": train(num_boost_round=2.5),
    "num_boost_round must be an integer, got 2.5": train(num_boost_round=2.5),
    "each count of num_iterations must be an integer, got 1.5": train(num_iterations=[1.5]),
    "num_boost_round must be from 1 to 2147483647, got <value>": train(num_boost_round=0),
    "num_iterations in model_params_dict must be an ordered collection of iteration counts: a list, tuple, "
    "one-dimensional array, pandas Index or Series, range, or dict keys or values, not NoneType None":
        train(num_iterations=None),
    "TypeError: signal_idxs in model_params_dict must be an ordered collection of signal indexes: ..., not <type> ...":
        train(signal_idxs={1}, loss="normal_nll"),
    "signal_idxs in model_params_dict must be an ordered collection of signal indexes: a list, tuple, one-dimensional "
    "array, pandas Index or Series, range, or dict keys or values, not set {1}":
        train(signal_idxs={1}, loss="normal_nll"),
    "stats_percentiles in model_params_dict must be an ordered collection of percentiles (fractions in [0, 1], 0.25 "
    "for the 25th), but holds int 25": train(stats_percentiles=[25, 50, 75]),
    "neutralization_method 'avg' in model_params_dict: only support mean, median, mean_std and median_std":
        train(neutralization_method="avg"),
    "signal_idxs holds 1.5, but a signal index must be an integer (int, numpy integer or whole float, not bool)":
        train(signal_idxs=[1.5], loss="normal_nll"),
    "signal_idxs holds 2, but the loss's signal indexes run from 0 to 1": train(signal_idxs=[2], loss="normal_nll"),
    "dof in loss_sub_params is '5': a finite number above 0": train(loss="t_nll", **{"loss_sub_params.dof": "5"}),
    "fee in loss_sub_params is -0.1: a finite number of at least 0": train(loss="pnl", **{"loss_sub_params.fee": -0.1}),
    "sensitivity in loss_sub_params is '2': a finite number above 0":
        train(loss="soft_pnl", **{"loss_sub_params.sensitivity": "2"}),
    "inner_scale in X_scaler_sub_params is 'x': a finite number other than 0":
        train(**{"X_scaler_sub_params.name": "tanh", "X_scaler_sub_params.inner_scale": "x"}),
    "vlimits in y_scaler_sub_params is (-1, nan): a pair of limits (real numbers other than NaN), the lower first":
        train(**{"y_scaler_sub_params.vlimits": (-1, NAN)}),
    "recency_limit in weight_sub_params is '2': a finite number above 0":
        train(**{"weight_sub_params.recency_method": "linear", "weight_sub_params.recency_limit": "2"}),
    "max_min_ratio in weight_sub_params is nan: a real number other than NaN":
        train(**{"weight_sub_params.max_min_ratio": NAN}),
    "qlimits in weight_sub_params is (0.1, 99): a pair of quantile levels (fractions in [0, 1], 0.99 for the 99th "
    "percentile)": train(**{"weight_sub_params.max_min_ratio": 2, "weight_sub_params.qlimits": (0.1, 99)}),
    "dof must be a real number, not str": loss_of("t_nll", dof="5"),
    "fee must be a real number, not str": loss_of("soft_pnl", fee="5"),
    "sensitivity must be a real number, not str": loss_of("soft_pnl", sensitivity="5"),
    "alpha in training_sub_params must be a real number, not str": train(**{"training_sub_params.alpha": "x"},
                                                                         loss="normal_nll"),
    "fair_c in training_sub_params must be a finite number above 0, got 0":
        train(**{"training_sub_params.fair_c": 0}, loss="normal_nll"),
    "... comes after ts ...; sort it with sort_index()": train(unsorted),
    "full_features_df must be indexed by (ts, symbol), ...; its levels are in the other order (symbol, ts)":
        train(lambda df: df.swaplevel()),
    "... its ts level holds datetime64 values (...): give them as int64 nanoseconds":
        train(lambda df: df.set_axis(df.index.set_levels(pd.to_datetime(df.index.levels[0]), level="ts"))),
    "full_features_df has labelled in-sample rows of <date>, a date DATES does not list (...): training weighs "
    "each such row by the weight of its date among DATES": dates_missed,
    "metric in training_sub_params is 'l3': LightGBM knows no metric of that name, and the evaluation needs the "
    "metric history: name a metric LightGBM knows": train(**{"training_sub_params.metric": "l3"}),
    "ret-60: LightGBM recorded no metric (metric 'l3'), ...": prepared_alone(metric="l3"),
    "metric in training_sub_params is 'l2,l3': LightGBM knows no metric 'l3', and would leave it out in silence: "
    "name only metrics LightGBM knows": train(**{"training_sub_params.metric": "l2,l3"}),
    "num_leaves in training_sub_params is 1: LightGBM takes an integer above 1 and at most 131072 (int or numpy "
    "integer, not float or bool)": train(**{"training_sub_params.num_leaves": 1}),
    "verbose in training_sub_params is 'x': LightGBM takes an integer (int or numpy integer, not float or bool)":
        train(**{"training_sub_params.verbose": "x"}),
    "learning_rate in training_sub_params is 'x': LightGBM takes a real number above 0":
        train(**{"training_sub_params.learning_rate": "x"}),
    "is_unbalance in training_sub_params is 'x': LightGBM takes a flag (True or False)":
        train(**{"training_sub_params.is_unbalance": "x"}),
    "label_gain in training_sub_params is 'x': LightGBM takes a list of real numbers":
        train(**{"training_sub_params.label_gain": "x"}),
    "num_leaves in training_sub_params is 4294967301: LightGBM takes an integer above 1 and at most 131072 (int or "
    "numpy integer, not float or bool)": train(**{"training_sub_params.num_leaves": 2**32 + 5}),
    "seed in training_sub_params is 1099511627776: LightGBM takes an integer at least -2147483648 and at most "
    "2147483647 (int or numpy integer, not float or bool)": train(**{"training_sub_params.seed": 2**40}),
    "learning_rate in training_sub_params is inf: LightGBM takes a finite real number above 0":
        train(**{"training_sub_params.learning_rate": math.inf}),
    "num_iterations in training_sub_params is 4294967299: LightGBM trains that many rounds in place of "
    "num_boost_round, an integer from 1 to 2147483647": train(**{"training_sub_params.num_iterations": 2**32 + 3}),
    "monotone_constraints in training_sub_params is [1]: LightGBM takes a list of one value per feature column, 2 "
    "here, each an integer from -128 to 127 (below 0 decreasing, 0 unconstrained, above 0 increasing)":
        train(**{"training_sub_params.monotone_constraints": [1]}),
    "categorical_feature in training_sub_params is [1000]: LightGBM takes feature columns by position, from 0 to 1 "
    "here": train(**{"training_sub_params.categorical_feature": [1000]}),
    "interaction_constraints in training_sub_params is 'x': LightGBM takes a list of lists of feature column "
    "positions, from 0 to 1 here": train(**{"training_sub_params.interaction_constraints": "x"}),
    "LightGBM refuses the feature columns of full_features_df: Do not support special JSON characters in feature "
    "name.": train(lambda df: df.rename(columns={"f|x1": 'f|x"1'})),
    "forcedsplits_filename in training_sub_params is '/no/such.json': LightGBM takes the name of a JSON file, and "
    "'/no/such.json' cannot be read (No such file or directory)":
        train(**{"training_sub_params.forcedsplits_filename": "/no/such.json"}),
    "forcedbins_filename in training_sub_params is ...: LightGBM takes the name of a JSON file, and '<path>' "
    "holds no JSON (...)": cut_json_file,
    "<setting> in training_sub_params is <repr>: LightGBM takes ...": train(**{"training_sub_params.num_leaves": "x"}),
    "boosting in training_sub_params is 'x': Unknown boosting type x": train(**{"training_sub_params.boosting": "x"}),
    "<setting> in training_sub_params is <repr>: ...": train(**{"training_sub_params.tree_learner": "x"}),
    "training_sub_params: Check failed: (config_->top_rate + config_->other_rate) <= (1.0f)":
        train(**{"training_sub_params.data_sample_strategy": "goss", "training_sub_params.top_rate": 0.6,
                 "training_sub_params.other_rate": 0.6}),
    "TypeError: metric in training_sub_params is <built-in function len>: LightGBM takes a parameter as text, a "
    "number, or a list, tuple, set or one-dimensional array of them, not builtin_function_or_method":
        train(**{"training_sub_params.metric": len}),
    "TypeError: metric in training_sub_params is Index(['l2'], dtype='object'): LightGBM takes a parameter as text, "
    "a number, or a list, tuple, set or one-dimensional array of them, not Index":
        train(**{"training_sub_params.metric": pd.Index(["l2"])}),
    "metric 'l2' in training_sub_params: normal_nll gives two outputs, which no metric of LightGBM measures, and "
    "records its own metrics, normal_nll and l2: leave metric out, or give one of None, none, null, na and custom":
        train(loss="normal_nll", **{"training_sub_params.metric": "l2"}),
    "metric 'l2' in training_sub_params: pnl records l2 itself, and LightGBM's 'l2' beside it would mix two "
    "histories under one name: leave it out": train(loss="pnl", **{"training_sub_params.metric": "l2"}),
    "metric 'multi_logloss' in training_sub_params: 'multi_logloss' measures the class scores of a model of several "
    "outputs, and this loss gives one: name a metric of one output, or leave metric out":
        train(**{"training_sub_params.metric": "multi_logloss"}),
    "full_features_df has no feature column that varies in the in-sample rows of <label>: ...":
        train(constant_features),
    "full_features_df has no feature column that varies in the in-sample rows of <label>: ... varies on too few of "
    "all <n> of them to leave <m> on each side of a split (min_data_in_leaf in training_sub_params), and LightGBM "
    "leaves such a column out (feature_pre_filter), so the booster has nothing to learn from":
        train(varying_on(1)),
    "... rows of <label> once scaled (X_scaler_sub_params): ...":
        train(varying_on(60), **{"X_scaler_sub_params.vlimits": (0.0, 1.0), "X_scaler_sub_params.qlimits": None}),
    "the table has more than one row of ts <ts> and symbol '<symbol>': each (ts, symbol) must have one row":
        train(lambda df: pd.concat([df.iloc[:1], df]), neutralization_method=None),
    "TypeError: symbol b'AAA' is bytes: a symbol must be text or an integer, ...": train(with_symbols(b"AAA")),
    "symbols 1 and '1' would share the folder '1' of the report: give them different names":
        train(with_symbols(1, "1")),
    "Cannot save file into a non-existent directory: ...": dumping_run(make_dump=False),
    "is_dumping: the dump cannot write column '<column>' of full_features_df: ...": dumping_run(make_dump=True),
    "metric 'None' leaves LightGBM no metric to record, ...": train(**{"training_sub_params.metric": "None"}),
    "boosting 'rf' is a random forest, which LightGBM trains without an initial score, ...: choose gbdt or dart":
        train(**{"training_sub_params.boosting": "rf"}),
    "reg_sqrt True squares the booster's raw output, ...: leave reg_sqrt out":
        train(**{"training_sub_params.reg_sqrt": True}),
    "only support normal_nll, t_nll, pnl, soft_pnl and normalized_pnl": loss_of("huber"),
    "only support clip and tanh": lambda ctx: rq.scaler.setup_scaler(synth.scaler_params(name="minmax")),
    "only support analytical and numerical": init_score_of(rq.loss.NormalDistributionNLLLoss("normal_nll", "exact",
                                                                                             True)),
    "only support regression, regression_l2, ..., mae and quantile": init_score_of(rq.loss.BuiltinLoss(
        {"objective": "x", "alpha": 0.9, "fair_c": 1.0}, True)),
    "name in X_scaler_sub_params is 'Clip': only support clip and tanh": train(**{"X_scaler_sub_params.name": "Clip"}),
    "name in loss_sub_params is 'nll': only support normal_nll, t_nll, pnl, soft_pnl and normalized_pnl":
        train(**{"loss_sub_params.name": "nll"}),
    "init_method in loss_sub_params is True: only support analytical and numerical":
        train(loss="normal_nll", **{"loss_sub_params.init_method": True}),
    "objective in training_sub_params is None: only support regression, regression_l2, ..., mae and quantile":
        train(**{"training_sub_params.objective": None}),
    "recency_method in weight_sub_params is 'lin': only support linear and exponential":
        train(**{"weight_sub_params.recency_method": "lin"}),
    "<setting> in <dictionary> is <repr>: only support ...": train(**{"weight_sub_params.recency_method": "lin"}),
    "objective in training_sub_params must be text, not NoneType None":
        train(loss="normal_nll", **{"training_sub_params.objective": None}),
    "model_evaluations must be a mapping of the training run's results, as run_model returns them, not NoneType None":
        lambda ctx: rq.model.summarize_and_save_results(str(ctx.tmp_path), "m", None),
    "KeyError: \"symbol 'NEWUSDT' has no initial score: the model never saw it in sample, ...\"":
        predicted(("AAA", "NEWUSDT"), {"AAA": [0.0]}, None),
    "KeyError: \"symbol 'NEWUSDT' has no scaler limits: the model never saw it in sample, ...\"":
        scaled_rows(["AAA"], shared=False),
    "KeyError: \"symbol '<symbol>' has no scaler limits: these were fitted with is_limits_shared and sit under "
    "'overall' alone; ...\"": scaled_rows(["overall"], shared=True),
    "ValueError: only support multiple symbols": predicted(("AAA",), {"overall": [0.0]}, "mean"),
    "ret-60: the trained booster has a leaf value that is not finite (tree <n>), so it predicts nothing usable":
        leaf_spoiled,
    "<label>: the initial score of <symbol> is <value>, so the booster predicts nothing usable":
        train(scaled("ret-60", 1e308)),
    "<label>: the <set> metric <metric> is <value> at iteration <n>, so the booster predicts nothing usable":
        train(scaled("ret-60", 1e200)),
    "ret-60: the train metric l2 is inf at iteration ..., so the booster predicts nothing usable":
        train(scaled("ret-60", 1e200)),
}


# ---- constants and the dataset run --------------------------------------------------------------

def constants(settings, then=None):
    def call(ctx):
        rq.tools.set_constants({"DATES": []})
        rq.tools.set_constants(settings)
        return then(ctx) if then else None
    return call


def dynamic_rule(ctx):
    """A run whose dynamic symbols follow a rule the library does not have, with the turnovers
    of the day before its date to pick from."""
    meta = ctx.tmp_path / "meta_info" / "20240102"
    meta.mkdir(parents=True)
    (meta / "Binance_20240102.json").write_text(json.dumps({"symbols_info": {"LinearSwap": [
        {"symbol": "AAAUSDT", "turnover": 5}]}}))
    return rq.data.get_dynamic_symbols({"rule": "volume", "count": 2}, str(ctx.tmp_path), "20240103", "Binance",
                                       "LinearSwap")


def never_called(*args):
    raise AssertionError("no task may run")


def library_run(*args):
    """The dataset run with the library's own task, in this process, whose start fails: what its
    steps would refuse is refused before any task."""
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(rq.parallel, "update_task_runs_before_running", never_called)
        return rq.parallel.prepare_full_features_df(None, rq.parallel.prepare_daily_full_features_df, *args)


def dataset(ctx):
    """A dataset run, refused before any task."""
    params = run_params({"data_dir": str(ctx.tmp_path), "trade_symbols": ["AAA"]})
    return rq.parallel.prepare_full_features_df(None, never_called, *params, 1)


def dataset_on(dates):
    def call(ctx):
        rq.tools.set_constants({"DATES": dates})
        return dataset(ctx)
    return call


KILLED_DATE = "20240103"


def killing_its_worker(date, data_params, feature_params, return_params, sampler_params, task_runs, lock, event):
    """A task whose worker is killed on the last date as the system kills one when memory runs
    short; the first date's ends well, so that one worker's end is named (both, were both killed)."""
    rq.parallel.update_task_runs_before_running(date, task_runs, lock)
    if date == KILLED_DATE:
        os.kill(os.getpid(), signal.SIGKILL)
    rq.parallel.update_task_runs_after_running(date, task_runs, 0.0, {}, lock, event)
    frame = pd.DataFrame({"pid": [os.getpid()]}, index=pd.Index([date], name="date"))
    return frame, frame, "plan", {}


class HoldsALock(Exception):
    """A task's error that no other process can take, as one carrying a connection."""

    def __init__(self, message):
        super().__init__(message)
        self.lock = threading.Lock()


def raising_what_cannot_cross(date, data_params, feature_params, return_params, sampler_params, task_runs, lock,
                              event):
    if date == KILLED_DATE:
        raise HoldsALock("the feed's connection dropped")
    return killing_its_worker(date, data_params, feature_params, return_params, sampler_params, task_runs, lock, event)


def error_held_in_worker(ctx):
    """A run on two workers, one of whose tasks raises an error that cannot be pickled."""
    rq.tools.set_constants({"DATES": ["20240102", KILLED_DATE]})
    return rq.parallel.prepare_full_features_df(None, raising_what_cannot_cross, {}, {}, {}, {}, 2)


def returning_what_cannot_cross(date, data_params, feature_params, return_params, sampler_params, task_runs, lock,
                                event):
    if date == KILLED_DATE:
        return {"connection": threading.Lock()}
    return killing_its_worker(date, data_params, feature_params, return_params, sampler_params, task_runs, lock, event)


def result_held_in_worker(ctx):
    """A run on two workers, one of whose tasks returns what cannot be pickled."""
    rq.tools.set_constants({"DATES": ["20240102", KILLED_DATE]})
    return rq.parallel.prepare_full_features_df(None, returning_what_cannot_cross, {}, {}, {}, {}, 2)


def worker_killed(ctx):
    """A run on two workers, one of whose tasks is killed so."""
    rq.tools.set_constants({"DATES": ["20240102", KILLED_DATE]})
    data = {"static_symbols": ["AAAUSDT", "BBBUSDT"], "dynamic_symbols": {"rule": None, "count": 0}}
    return rq.parallel.prepare_full_features_df(None, killing_its_worker, data, {}, {}, {}, 2)


def label_step(**over):
    return lambda ctx: rq.label.calculate_return(dict(random_map(3)), {}, config(**over))


def tanh_built(**over):
    """A TanhScaler built on its own, its settings changed by `over`."""
    settings = {"vlimits": None, "qlimits": [0.01, 0.99], "is_limits_shared": False, "inner_scale": 1.0,
                "outer_scale": 1.0, **over}
    return lambda ctx: rq.scaler.TanhScaler(**settings)


def sampled(**over):
    def call(ctx):
        samp = {"recency_method": None, "recency_limit": 1, "is_move_shared": True, "trigger_mode": "all",
                "min_time": 300, "min_move": 20, "date": DATE, **over}
        return rq.sampler.sample_data(dict(random_map(3)), samp)
    return call


def front_door(data=None, feature=None, label=None, sampler=None, constants=None, task=None, n_jobs=1):
    """A dataset run over a folder with a names map and no day file, refused before any task;
    `data`, `feature`, `label` and `sampler` change its dictionaries, `constants` the run's
    constants."""
    def call(ctx):
        overall = ctx.tmp_path / "meta_info" / "overall"
        overall.mkdir(parents=True)
        (overall / "Binance_overall.json").write_text(json.dumps({"spot_symbol_map": {"AAAUSDT": "AAAUSDT"}}))
        rq.tools.set_constants({"DATES": ["20240103"], **(constants or {})})
        params = run_params({"data_dir": str(ctx.tmp_path), "trade_symbols": ["AAAUSDT"]})
        for given, changes in zip(params, (data, feature, label, sampler)):
            given.update(changes or {})
        if task is None:
            return library_run(*params, n_jobs)
        return rq.parallel.prepare_full_features_df(None, task, *params, n_jobs)
    return call


def data_folder(name):
    """A dataset run whose data_dir is `name` below an empty folder ("a_file" is a file)."""
    def call(ctx):
        (ctx.tmp_path / "a_file").touch()
        rq.tools.set_constants({"DATES": ["20240103"]})
        params = run_params({"data_dir": str(ctx.tmp_path / name), "trade_symbols": ["AAAUSDT"]})
        return library_run(*params, 1)
    return call


def with_folders(*names, call):
    """`call` over a folder that holds the folders `names` beside its names map."""
    def run(ctx):
        for name in names:
            (ctx.tmp_path / name).mkdir()
        return call(ctx)
    return run


def without_feeds(ctx):
    """A dataset run whose data_params_dict lacks its feeds."""
    rq.tools.set_constants({"DATES": ["20240103"]})
    params = run_params({"data_dir": str(ctx.tmp_path), "trade_symbols": ["AAAUSDT"]})
    del params[0]["feeds"]
    return library_run(*params, 1)


def market_written(market):
    """A dataset run whose trade feed and plan write the market as `market`, over a day file of
    Binance_LinearSwap."""
    def call(ctx):
        day_file(ctx.tmp_path, "main", prices(1.0))
        feeds = [{"exchange": "Binance", "market": market, "is_trade": True}]
        return front_door(data={"feeds": feeds}, feature={"features": {"rsi": [[6, 14, "Binance_" + market]]}})(ctx)
    return call


def markets_beside(feeds, features=None):
    """A dataset run over day files of LinearSwap and Spot (their names only), with these feeds and
    a plan reading the trade feed, or `features`."""
    def call(ctx):
        for market in ("LinearSwap", "Spot"):
            day = ctx.tmp_path / "main" / "binance" / f"{market.lower()}_vorn" / "10s" / "20240103"
            day.mkdir(parents=True)
            (day / f"Binance_{market}_AAAUSDT_20240103.csv.zst").touch()
        trade = next(f for f in feeds if f["is_trade"])
        plan = features or {"rsi": [[6, 14, f"Binance_{trade['market']}"]]}
        return front_door(data={"feeds": feeds}, feature={"features": plan})(ctx)
    return call


def in_task(**changes):
    """The same run with the library's own task, in this process, which stops it as its steps
    read their settings."""
    return front_door(task=rq.parallel.prepare_daily_full_features_df, **changes)


EM = "Binance_LinearSwap"


def family(method, *args):
    return lambda ctx: getattr(rq.feature.PYFeatureCalculator(), method)({}, *args)


DATASET = {
    "DATES is empty, so the dataset run has no date to build: ...; Constants also holds 'DATE', an attribute no "
    "step reads": constants({"DATE": ["20240102"]}, then=dataset),
    "DATES must be a list of dates written as %Y%m%d, not str": dataset_on("20240102"),
    "DATES lists '<date>' more than once; each date is built once": dataset_on(["20240102", "20240102"]),
    "DATES holds '<date>', which is not a calendar date written as %Y%m%d within the years of nanosecond "
    "timestamps": dataset_on(["16000101"]),
    "DATES holds '<date>', whose look-back reaches <n> day before it (look_back_days in data_params_dict), out of "
    "the nanosecond timestamp range": dataset_on(["16770922"]),
    "DUMP_TIME_INTERVAL must be a whole number, got <value>": in_task(constants={"DUMP_TIME_INTERVAL": 10.5}),
    "DUMP_TIME_INTERVAL must be between 1 and 86400 seconds, got <value>": in_task(
        constants={"DUMP_TIME_INTERVAL": 0}),
    "ROLLING_WINDOW_NAN_LIMIT must be ...": front_door(constants={"ROLLING_WINDOW_NAN_LIMIT": 1.5}),
    "ROLLING_WINDOW_NAN_LIMIT must be a finite number of at least 0 and below 1, got 1.5":
        front_door(constants={"ROLLING_WINDOW_NAN_LIMIT": 1.5}),
    "ROLLING_WINDOW_NAN_LIMIT must be a real number, not str": front_door(constants={"ROLLING_WINDOW_NAN_LIMIT": "0.1"}),
    "date in data_params_dict is '2024-01-03', which is not a calendar date written as %Y%m%d within the years of "
    "nanosecond timestamps": lambda ctx: rq.data.read_data_to_features_map(
        dict(run_params({"data_dir": str(ctx.tmp_path), "trade_symbols": ["AAAUSDT"]})[0], date="2024-01-03")),
    "date in data_params_dict is '16770922', whose look-back reaches 1 day before it (look_back_days in "
    "data_params_dict), out of the nanosecond timestamp range": lambda ctx: rq.data.read_data_to_features_map(
        dict(run_params({"data_dir": str(ctx.tmp_path), "trade_symbols": ["AAAUSDT"]})[0], date="16770922")),
    "the rsi family's exchange_market is 'Binance_Future', which names no feed of the features map: only support "
    "Binance_LinearSwap": lambda ctx: rq.feature.add_features(
        {"price": pd.DataFrame({"AAAUSDT": [1.0]}, index=pd.Index([pd.Timestamp(DAY).value + 10**10], name="ts")),
         "Binance_LinearSwap.price": pd.DataFrame({"AAAUSDT": [1.0]})}, {},
        dict(run_params({"data_dir": "", "trade_symbols": []})[1], date=DAY,
             features={"rsi": [[6, 14, "Binance_Future"]]})),
    "the exchange of feeds[1] in data_params_dict is 'Binanse', of which no source holds a folder, and which may be a "
    "misspelling of 'binance': the sources hold the exchange folders 'binance' (write the exchange as its day files "
    "do)": markets_beside([{"exchange": "Binance", "market": "LinearSwap", "is_trade": True},
                           {"exchange": "Binanse", "market": "Spot", "is_trade": False}]),
    "the exchange of feeds[1] in data_params_dict is 'binance', which the exchange folder does not hold: the day "
    "files of '<path>' are of the exchange 'Binance' (write the exchange in its files' case)": markets_beside(
        [{"exchange": "Binance", "market": "LinearSwap", "is_trade": True},
         {"exchange": "binance", "market": "Spot", "is_trade": False}]),
    "duration_vlimits in return_params_dict: the lower limit 2 is above the upper limit 0.5":
        front_door(label={"duration_handling_method": "clip", "duration_vlimits": [2, 0.5]}),
    "duration_qlimits in return_params_dict: the lower level 0.9 is above the upper level 0.1":
        front_door(label={"duration_handling_method": "drop", "duration_qlimits": [0.9, 0.1]}),
    "'set' names a method of Constants, not a setting": constants({"set": 1}),
    "UserWarning: Constants now holds 'DUMP_TIME_INTERVALL', an attribute no step reads; 'DUMP_TIME_INTERVALL' "
    "may be a misspelling of 'DUMP_TIME_INTERVAL', which keeps its value": constants({"DUMP_TIME_INTERVALL": 10}),
    "Constants now holds '<a>' and '<b>', attributes no step reads": constants({"MY_A": 1, "MY_B": 2}),
    "TerminatedWorkerError: a worker process of the dataset run was killed (SIGKILL) while the run's workers computed "
    "...; the system kills a process so when memory runs short, though another process may have sent the signal. A "
    "worker holds one run date with the days around it, its features and labels: about 1 GiB at 20 symbols, about 1.25 GiB at 100 symbols with every family (Costs in "
    "docs/data-and-models.md); this run reads <n> symbols on <n> workers. Give the run fewer n_jobs, or fewer dates "
    "or symbols to one call.": worker_killed,
    "RuntimeError: the task of <date> raised ..., an error that cannot be handed back from its worker (TypeError: "
    "cannot pickle ...); ...": error_held_in_worker,
    "RuntimeError: the task of <date> returned <type>, which cannot be handed back from its worker (TypeError: "
    "cannot pickle ...)": result_held_in_worker,
    "KeyError: 'DATES holds no \"<date>\" in this process (<n> dates), so the sampler has no recency weight for it: "
    "a worker of a run holds the DATES its initializer sets, so the initializer given must set the DATES of the run, "
    "as functools.partial(rq.tools.set_constants, {\"DATES\": dates}) does'": constants(
        {}, then=sampled(recency_method="linear")),
    "n_jobs must be a whole number, got 1.5": front_door(n_jobs=1.5),
    "n_jobs must be a finite number other than 0, got 0": front_door(n_jobs=0),
    "only support one trade feed": lambda ctx: rq.data.get_trade_exchange_market([]),
    "only support any and all": lambda ctx: rq.data.get_trade_symbols(["AAAUSDT"], [], "some"),
    "only support top_turnover": dynamic_rule,
    "only support keep and drop": lambda ctx: rq.feature.FeatureCalculator.select_features(
        {}, {"method": "pick", "patterns": []}),
    "only support time, barrier, range and duration": label_step(return_type="path"),
    "only support forward, backward and nearest": label_step(direction="sideways"),
    "only support clip and drop": label_step(duration_handling_method="keep", duration_vlimits=[1, 2]),
    "only support hitting, first, last, dominant and endpoint": label_step(target_time_selection_method="middle"),
    "only support valid, invalid and both": label_step(target_time_selection_method="first",
                                                       candidate_compression_side="middle"),
    "features in feature_params_dict names the family 'rsii', which the library does not compute: only support "
    "basis, bbo_count, ...": front_door(feature={"features": {"rsii": [[6, 14, EM]]}}),
    "the rsi family's exchange_market is 'Binance_Future', which names no feed of feeds in data_params_dict: only "
    "support Binance_LinearSwap and Binance_Spot": front_door(
        data={"feeds": [{"exchange": "Binance", "market": "LinearSwap", "is_trade": True},
                        {"exchange": "Binance", "market": "Spot", "is_trade": False}]},
        feature={"features": {"rsi": [[6, 14, "Binance_Future"]]}}),
    "KeyError: \"mapping 'spt' names the map 'spt_symbol_map', which the names map '<path>' does not hold; it holds "
    "'spot_symbol_map' (mapping 'spot')\"": front_door(data={"mapping": "spt"}),
    "FileNotFoundError: data_dir in data_params_dict is '<path>', which does not exist: give the market-data folder, "
    "which holds the names map meta_info/overall/<exchange>_overall.json": data_folder("no_such_folder"),
    "NotADirectoryError: data_dir in data_params_dict is '<path>', which is no folder: give the market-data folder, "
    "which holds the names map meta_info/overall/<exchange>_overall.json": data_folder("a_file"),
    "FileNotFoundError: data_dir in data_params_dict is '<path>', which holds no names map: '<path>' does not exist":
        data_folder(""),
    "FileNotFoundError: the trade feed's exchange in feeds in data_params_dict is '<exchange>', which has no names "
    "map in data_dir '<path>': '<path>' does not exist; the folder holds the names maps of 'Binance'": front_door(
        data={"feeds": [{"exchange": "Binanse", "market": "LinearSwap", "is_trade": True}]}),
    "static_symbols in data_params_dict holds 'ZZZUSDT', which the names map does not list ('spot_symbol_map' of "
    "'<path>'): add it to the map, or leave it out of static_symbols":
        front_door(data={"static_symbols": ["AAAUSDT", "ZZZUSDT"]}),
    "static_symbols in data_params_dict is empty, and dynamic_symbols names no rule, so the run has no symbol to "
    "read: give static_symbols a symbol, or dynamic_symbols a rule": front_door(data={"static_symbols": []}),
    "symbol_mode 'all' in data_params_dict keeps the symbols that static_symbols and dynamic_symbols both give, and "
    "dynamic_symbols names no rule, so the run has no symbol to read: set symbol_mode to 'any', or give "
    "dynamic_symbols a rule": front_door(data={"symbol_mode": "all"}),
    "deduplication_method in return_params_dict is 'middle': only support first and last, or None to keep every "
    "target time": front_door(label={"deduplication_method": "middle"}),
    "duration_handling_method in return_params_dict is 'clamp': only support clip and drop, or None to leave the "
    "durations unlimited": front_door(label={"duration_handling_method": "clamp"}),
    "merge_step in return_params_dict is 0: a whole number of at least 1":
        front_door(label={"merge_step": 0, "return_type": "range"}),
    "only support linear and exponential": lambda ctx: rq.tools.calculate_date_weight("cubic", 2),
    "only support mean, median, mean_std and median_std": lambda ctx: rq.tools.calculate_cross_sectional_neutralization(
        pd.DataFrame({"A": [1.0], "B": [2.0]}), "mode", True),
    "<setting> in <dictionary> is <repr>: ...": front_door(sampler={"recency_limit": -1}),
    "recency_limit in sampler_params_dict is -1: a finite number above 0": front_door(sampler={"recency_limit": -1}),
    "half_life in return_params_dict is '600': a number above 0, or None": front_door(label={"half_life": "600"}),
    "min_move in sampler_params_dict is None: a real number": front_door(sampler={"min_move": None}),
    "look_ahead_days in data_params_dict is 1.5: a whole number of at least 0":
        front_door(data={"look_ahead_days": 1.5}),
    "<setting> must be a real number, not <type>": tanh_built(inner_scale="1"),
    "inner_scale must be a real number, not str": tanh_built(inner_scale="1"),
    "<setting> in <dictionary> must be an ordered collection of ..., not <type> <repr>":
        front_door(data={"sources": "main"}),
    "sources in data_params_dict must be an ordered collection of source folder names (texts): a list, tuple, "
    "one-dimensional array, pandas Index or Series, range, or dict keys or values, not str 'main'":
        front_door(data={"sources": "main"}),
    "..., but holds <type> <repr>": front_door(data={"static_symbols": ["AAAUSDT", 1]}),
    "static_symbols in data_params_dict must be an ordered collection of trade symbols (texts), but holds int 1":
        front_door(data={"static_symbols": ["AAAUSDT", 1]}),
    "<setting> in <dictionary> must be a mapping of ..., not <type> <repr>": front_door(feature={"features": None}),
    "features in feature_params_dict must be a mapping of family names to lists of parameter lists, not NoneType "
    "None": front_door(feature={"features": None}),
    "count in dynamic_symbols of data_params_dict is '2': a whole number of at least 0":
        front_door(data={"dynamic_symbols": {"rule": "top_turnover", "count": "2"}}),
    "count in dynamic_symbols of data_params_dict is -1: a whole number of at least 0":
        front_door(data={"dynamic_symbols": {"rule": "top_turnover", "count": -1}}),
    "<setting> in <dictionary> must be text, not <type> <repr>": front_door(data={"mapping": 3}),
    "mapping in data_params_dict must be text, not list ['spot']": front_door(data={"mapping": ["spot"]}),
    "... must be a pair of ... (a list, tuple, one-dimensional array, pandas Index or Series of two), not <type> "
    "<repr>":
        lambda ctx: rq.scaler.setup_scaler(synth.scaler_params() | {"vlimits": None, "qlimits": None}),
    "..., but holds <n>: ...": lambda ctx: rq.scaler.setup_scaler(synth.scaler_params() | {"vlimits": [1.0]}),
    "<setting> in <dictionary> is ...: a pair of ... (a list, tuple, one-dimensional array, pandas Index or Series of two)": label_step(horizon_limits=[0.5]),
    "horizon_limits in return_params_dict is [0.5]: a pair of multiples of the horizon (a list, tuple, "
    "one-dimensional array, pandas Index or Series of two)": label_step(horizon_limits=[0.5]),
    "qlimits in X_scaler_sub_params is None: a pair of quantile levels (a list, tuple, one-dimensional array, pandas Index or Series of two)":
        train(**{"X_scaler_sub_params.qlimits": None}),
    "vlimits must be a pair of limits (a list, tuple, one-dimensional array, pandas Index or Series of two), but "
    "holds 1: list [1.0]":
        lambda ctx: rq.scaler.setup_scaler(synth.scaler_params() | {"vlimits": [1.0]}),
    "qlimits must be a pair of quantile levels (a list, tuple, one-dimensional array, pandas Index or Series of "
    "two), not NoneType None":
        lambda ctx: rq.scaler.setup_scaler(synth.scaler_params() | {"vlimits": None, "qlimits": None}),
    "features['rsi'] in feature_params_dict must be an ordered collection of parameter lists, one per call, but holds "
    "int 6":
        front_door(feature={"features": {"rsi": [6, 14, EM]}}),
    "features['rsi'] in feature_params_dict must be an ordered collection of parameter lists, one per call: ..., not "
    "numpy.ndarray ...": front_door(feature={"features": {"rsi": np.array([[6, 14]])}}),
    "the rsi family takes 3 parameters (merge_step, signal_step, exchange_market), not 4: [6, 14, "
    "'Binance_LinearSwap', 1]": front_door(feature={"features": {"rsi": [[6, 14, EM, 1]]}}),
    "the ohlcv family takes 3 or 4 parameters (..., ref_exchange_market=''), not 2: ...":
        front_door(feature={"features": {"ohlcv": [[6, 600]]}}),
    "the time family takes no parameter, not 1: [6]": front_door(feature={"features": {"time": [[6]]}}),
    "decay_multipliers 0.5 of pred_horizons 30 (horizon 15) can only give an empty label: ...": label_step(pred_horizons=[60, 30],
                                                                          decay_multipliers=[0.5]),
    "min_time NaN can only give an empty table: no time reaches it, and trigger_mode 'all' needs both thresholds "
    "reached": sampled(min_time=NAN),
    "min_move NaN can only give an empty table: no move reaches it, and trigger_mode 'all' needs both thresholds "
    "reached": sampled(min_move=NAN),
    "min_time NaN and min_move inf can only give an empty table: ...": sampled(trigger_mode="any", min_time=NAN,
                                                                             min_move=math.inf),
    "TypeError: duration_handling_method 'clip' needs limits, but duration_vlimits is None and duration_qlimits "
    "is None: ...": label_step(duration_handling_method="clip"),
    "the rsi family's merge_step must be a finite number above 0, got 0":
        in_task(feature={"features": {"rsi": [[0, 14, EM]]}}),
    "the rsi family's signal_step must be a finite number above 0, got 0":
        front_door(feature={"features": {"rsi": [[6, 0, EM]]}}),
    "the rsi family's signal_step must be a real number, not str": family("add_rsi_features", 6, "14", EM),
    "the ob_volume family's levels must be book levels, integers from 1 (1 the best bid and offer), but hold '1'":
        front_door(feature={"features": {"ob_volume": [[6, 600, ["1", "5"], EM]]}}),
    "qlimits in X_scaler_sub_params is [1, 99]: a pair of quantile levels (fractions in [0, 1], 0.99 for the 99th "
    "percentile), the lower first": train(**{"X_scaler_sub_params.qlimits": [1, 99]}),
    "duration_qlimits in return_params_dict is [1, 99]: a pair of quantile levels (fractions in [0, 1], 0.99 for the "
    "99th percentile)": label_step(duration_handling_method="clip", duration_qlimits=[1, 99]),
    "qlimits: the upper level must be a fraction in [0, 1] (0.99 for the 99th percentile), got 99":
        lambda ctx: rq.scaler.setup_scaler(synth.scaler_params() | {"qlimits": [1, 99]}),
    "a level of the high_low_quantile family's quantiles must be a fraction in [0, 1] (0.99 for the 99th "
    "percentile), got 1.5": front_door(feature={"features": {"high_low_quantile": [[30, 1800, [1.5], EM]]}}),
    "only support merged interval length dividing 86400": in_task(feature={"features": {"rsi": [[7, 14, EM]]}}),
    "the kline_engulfing family's kline_step must be a whole number, got 5.5":
        family("add_kline_engulfing_features", 6, 5.5, 12, EM),
    "KeyError: '<exchange>_<market>.<series>'": family("add_ob_volume_features", 6, 600, [5], EM),
    "KeyError: 'Binance_LinearSwap.bid_l5_pq_60s'": family("add_ob_volume_features", 6, 600, [5], EM),
    "feeds in data_params_dict holds 2 trade feeds (is_trade true), Binance_LinearSwap and Binance_Spot: only "
    "support one trade feed": front_door(data={"feeds": [{"exchange": "Binance", "market": "LinearSwap",
                                                           "is_trade": True},
                                                          {"exchange": "Binance", "market": "Spot", "is_trade": True}]}),
    "feeds in data_params_dict holds no trade feed (no feed's is_trade is true): only support one trade feed":
        front_door(data={"feeds": [{"exchange": "Binance", "market": "LinearSwap", "is_trade": False}]}),
    "data_params_dict must be a mapping of the data input's settings, not NoneType None":
        lambda ctx: rq.data.read_data_to_features_map(None),
    "<dictionary> must be a mapping of ..., not <type> <repr>": lambda ctx: rq.sampler.sample_data({}, "x"),
    "the rsi family's merge_step must be a whole number, got 6.5":
        front_door(feature={"features": {"rsi": [[6.5, 14, EM]]}}),
    "merge_step in return_params_dict is 2.5: a whole number of at least 1":
        front_door(label={"return_type": "range", "merge_step": 2.5}),
    "n_multi in return_params_dict is -1: a whole number of at least 1 (the number of sub-horizons)":
        front_door(label={"n_multi": -1}),
    # no sub-horizon at all: refused before any task, not left to fail each date
    "n_multi in return_params_dict is 0: a whole number of at least 1 (the number of sub-horizons)":
        front_door(label={"n_multi": 0}),
    "the volume family's signal_time must be at least one merged interval (60 seconds: merge_step 6 x "
    "DUMP_TIME_INTERVAL 10), got 30": front_door(feature={"features": {"volume": [[6, 30, EM]]}}),
    "the ohlcv family's signal_time must set a look-back that int64 seconds can count (at most about 292 billion "
    "years), got 1e+20": front_door(feature={"features": {"ohlcv": [[6, 1e20, EM]]}}),
    "sources in data_params_dict is ['mian'], none of which names a folder in data_dir '<path>', where the day "
    "files are looked for: give source folders it holds ('main')":
        with_folders("main", call=front_door(data={"sources": ["mian"]})),
    "the market of feeds[0] in data_params_dict is 'Linearswap', which the market folder does not hold: the day "
    "files of '<path>' are of the market 'LinearSwap' (write the market in its files' case)": market_written("Linearswap"),
    "DUMP_TIME_INTERVAL must be an integer (an int or numpy integer) to read the day files, whose folders and columns "
    "carry its digits (10s/, open_10s), got 10.0": front_door(constants={"DUMP_TIME_INTERVAL": 10.0}),
    "is_inner_move in return_params_dict must be a flag (True or False), not numpy.ndarray array([1, 2])":
        front_door(label={"return_type": "range", "is_inner_move": np.array([1, 2])}),
    "<setting> in <dictionary> must be a flag (True or False), not <type> ...": front_door(label={"return_type": "range",
                                                                                   "is_inner_move": pd.Index([1])}),
    "the rsi family's signal_step must be a whole number, got True":
        front_door(feature={"features": {"rsi": [[6, True, EM]]}}),
    "KeyError: \"data_params_dict has no key 'feeds'\"": without_feeds,
    "the ob_volume family's levels must be book levels, integers from 1 (1 the best bid and offer), but hold "
    "array([1, 5])": front_door(feature={"features": {"ob_volume": [[6, 600, np.array([[1, 5]]), EM]]}}),
    "symbol_mode in data_params_dict is 'ANY': only support any and all": front_door(data={"symbol_mode": "ANY"}),
    "<setting> in <dictionary> is <repr>: only support ...": front_door(label={"direction": "fwd"}),
    "trigger_mode in sampler_params_dict is 'both': only support any and all":
        front_door(sampler={"trigger_mode": "both"}),
    "return_type in return_params_dict is 'Time': only support time, barrier, range and duration":
        front_door(label={"return_type": "Time"}),
    "rule in dynamic_symbols of data_params_dict is 'top': only support top_turnover":
        front_door(data={"dynamic_symbols": {"rule": "top", "count": 2}}),
    "method in selector of feature_params_dict is 'Keep': only support keep and drop":
        front_door(feature={"selector": {"method": "Keep", "patterns": []}}),
    "<setting> in <dictionary> must be a flag (True or False), not pd.NA": front_door(label={"is_discrete": pd.NA}),
    "<setting> in <dictionary> must be a value or falsy (None, False, 0 or empty), not pd.NA":
        front_door(label={"half_life": pd.NA}),
    "pred_horizons in return_params_dict must be a finite number above 0, got 0": front_door(label={"pred_horizons": [0]}),
    "multi_limits in return_params_dict is [1, None]: a pair of multiples of the horizon (finite numbers above 0)":
        front_door(label={"multi_limits": [1, None]}),
    "look_back_days in data_params_dict is True: a whole number of at least 0":
        front_door(data={"look_back_days": True}),
    "look_back_days in data_params_dict is array(True): a whole number of at least 0":
        front_door(data={"look_back_days": np.array(True)}),
    "n_multi in return_params_dict is True: a whole number of at least 1 (the number of sub-horizons)":
        front_door(label={"n_multi": True}),
    "n_jobs must be a whole number, got True": front_door(n_jobs=True),
    "the market of feeds[1] in data_params_dict is 'Spt', of which no source holds a day file under '<path>': the day "
    "files there are of the markets 'LinearSwap' and 'Spot' (write the market as they do)": markets_beside(
        [{"exchange": "Binance", "market": "LinearSwap", "is_trade": True},
         {"exchange": "Binance", "market": "Spt", "is_trade": False}]),
    "the trade feed of feeds in data_params_dict is Binance_Spot, whose market 'Spot' carries no funding_rate and "
    "funding_time_sec, which a trade feed carries (its labels read the funding): mark a feed of a market with funding "
    "as the trade feed": markets_beside([{"exchange": "Binance", "market": "Spot", "is_trade": True}]),
    "the funding_time family's exchange_market is 'Binance_Spot', a feed whose market 'Spot' carries no "
    "funding_time_sec, which the family reads: name a feed of a market that carries it": markets_beside(
        [{"exchange": "Binance", "market": "LinearSwap", "is_trade": True},
         {"exchange": "Binance", "market": "Spot", "is_trade": False}], {"funding_time": [["Binance_Spot"]]}),
    "date in data_params_dict must be text written as %Y%m%d, such as '20240103', not int 20240103":
        lambda ctx: rq.data.read_data_to_features_map(
            dict(run_params({"data_dir": str(ctx.tmp_path), "trade_symbols": ["AAAUSDT"]})[0], date=20240103)),
    # the look-back rule keeps the plain arithmetic, which the dataset run's own check precedes
    "ZeroDivisionError: ...": lambda ctx: rq.feature.LookBackCalculator(0).add_rsi_look_back({}, 0, 14, EM),
}


# ---- records in data_issues --------------------------------------------------------------------

DAY, MIDNIGHT, STEP = "20240103", 1704240000 * 10**9, 10**10
PRICE = "Binance_LinearSwap_AAAUSDT.mclose_10s"


def day_file(root, source, text):
    file = root / source / "binance" / "linearswap_vorn" / "10s" / DAY / f"Binance_LinearSwap_AAAUSDT_{DAY}.csv.zst"
    file.parent.mkdir(parents=True, exist_ok=True)
    if text is None:
        os.mkfifo(file)
    elif isinstance(text, bytes):  # the file's bytes as they are
        file.write_bytes(text)
    else:
        file.write_bytes(zstandard.ZstdCompressor().compress(text.encode()))


def recorded(files, sources=("main",), pick=-1):
    """The message of the day's record that a reading of the files leaves (the last, or `pick`)."""
    def call(ctx):
        for source, text in files.items():
            day_file(ctx.tmp_path, source, text)
        _, issues = rq.data.read_raw_features(str(ctx.tmp_path), list(sources), False, "Binance", "LinearSwap",
                                              "AAAUSDT", [DAY], {})
        return issues["AAAUSDT"][pick][1]
    return call


def prices(*values, ts=None):
    stamps = ts or [MIDNIGHT + STEP * (k + 1) for k in range(len(values))]
    return f"ts,{PRICE}\n" + "".join(f"{t},{v}\n" for t, v in zip(stamps, values))


def symbol_record(symbol, names):
    def call(ctx):
        issues = {}
        rq.data.get_symbol(symbol, True, names, issues)
        return issues[symbol][-1][1]
    return call


def label_record(ctx):
    _, issues = rq.label.calculate_return(dict(random_map(3, rows_after=1, gaps=False)), {},
                                          config(pred_horizons=[120]))
    return next(iter(issues.values()))[-1][1]


def empty_day(ctx):
    """A day of the generated market whose sampler keeps no row: its record says so."""
    info = ctx.request.getfixturevalue("generated_market")(symbols=4, days=4, start_date="20240101", seed=1,
                                                          plant="past")
    date = info["dates"][1]
    rq.tools.set_constants({"DATES": [date]})
    data, feature, ret, samp = run_params(info, min_time=10**9, min_move=10**9)
    feature.update(features={"time": [[]]}, is_validating=False)
    _, _, _, issues, _ = rq.parallel.prepare_full_features_df(None, rq.parallel.prepare_daily_full_features_df,
                                                              data, feature, ret, samp, 1)
    return issues[date]["all_symbols"][-1]


def market(ctx):
    """The generated market the records' triggers read or spoil (shared by the run)."""
    return ctx.request.getfixturevalue("generated_market")(symbols=4, days=4, start_date="20240101", seed=1,
                                                          plant="past")


def meta_record(spoil, key, static_symbols=("AAAUSDT", "AABUSDT")):
    """The first record under `key` of a date read from the generated market with its names map
    or turnovers spoiled (its top-turnover symbols, without static ones)."""
    def call(ctx):
        root = meta_files.spoiled_copy(market(ctx)["data_dir"], ctx.tmp_path / "market", spoil)
        _, issues = meta_files.read_date(root, list(static_symbols))
        return issues[key][0][1]
    return call


def emptied_day(spoil=None, **feature):
    """The empty-day record of a date of the generated market (its meta_info spoiled by `spoil`,
    its feature settings changed by `feature`)."""
    def call(ctx):
        info = market(ctx)
        if spoil:
            info = dict(info, data_dir=str(meta_files.spoiled_copy(info["data_dir"], ctx.tmp_path / "market", spoil)))
        ctx.monkeypatch.setattr(rq.tools.Constants, "DATES", info["dates"])
        data, features, ret, samp = (dict(p, date=meta_files.DATE) for p in run_params(info))
        data.update(static_symbols=[], dynamic_symbols={"rule": "top_turnover", "count": 4})
        features.update(features={"time": [[]]}, is_validating=False, **feature)
        _, _, _, issues, _ = rq.parallel.prepare_daily_full_features_df_impl(data, features, ret, samp)
        return issues["all_symbols"][-1][1]
    return call


RECORDS = {
    "SymbolDelistedWarning: Trade symbol is delisted": symbol_record("ABCUSDT", {"ABCUSDT": "NULL"}),
    "SymbolDelistedWarning: Ref symbol is delisted": symbol_record("ABCUSDT", {"ABCUSDT": ""}),
    "SymbolNameWarning: Trade symbol '<symbol>' holds '_', ...; it is not read":
        symbol_record("AB_USDT", {"AB_USDT": "AB_USDT"}),
    "AlternativeDataWarning: Sources ['main'] are not available for (<exchange>, <market>, <day>), using backup "
    "instead": recorded({"backup": prices(1.0)}, sources=("main", "backup"), pick=0),
    # one row, whose record reads "1 row"
    "DroppedRowsWarning: source '<source>': <rows> off the 10-second grid, the first at ts <ns>":
        recorded({"main": prices(1.0, 2.0, ts=[MIDNIGHT + STEP, MIDNIGHT + STEP + 5])}),
    "KeyError: 'ts', in the day file '<path>' of the day <day>": recorded({"main": f"time,{PRICE}\n1,2\n"}),
    "ZstdError: zstd decompressor error: ..., in the day file '<path>' of the day <day>": recorded({"main": b"not zstd"}),
    "EmptyDataError: No columns to parse from file, in the day file '<path>' of the day <day>": recorded({"main": ""}),
    "ValueError: the day file '<path>' is a FIFO, not a regular file": recorded({"main": None}),
    "ValueError: could not convert string to float: 'x', at line <n> of the day file '<path>', in column "
    "'<column>'": recorded({"main": prices(1.0, "x")}),
    "InvalidPriceWarning: <n> of the day's <m> prices (...) is no finite number above 0: ...":
        recorded({"main": prices(1.0, 0.0, 2.0)}),
    "DataInsufficientWarning: Target time exceeds current samples for (pred_horizon=...": label_record,
    "DataInsufficientWarning: The day's dataset is empty: <reason>": empty_day,
    "FileNotFoundError: [Errno 2] No such file or directory: '<path>': no symbol is read on this date":
        meta_record(meta_files.removed(meta_files.MAP), "all_symbols"),
    "JSONDecodeError: ... (the names map '<path>'): no symbol is read on this date":
        meta_record(meta_files.written(meta_files.MAP, "{oops"), "all_symbols"),
    "TypeError: '<name>' of the names map '<path>' is a list, not a map of trade symbols to their reference symbols: "
    "no symbol is read on this date":
        meta_record(meta_files.edit(meta_files.MAP, lambda held: held.__setitem__("spot_symbol_map", [])),
                    "all_symbols"),
    "TypeError: the names map's entry '<symbol>' is None (NoneType), not text: an entry is 'NULL' (delisted), '' "
    "(its reference symbol delisted) or the reference symbol ('<name>' of '<path>'): it is not read on this date":
        meta_record(meta_files.entry("AAAUSDT", None), "AAAUSDT"),
    "ValueError: the names map gives '<symbol>' the reference symbol '<symbol>', and '<symbol>' less it leaves "
    "<repr>, no whole number: ... ('<name>' of '<path>'): it is not read on this date":
        meta_record(meta_files.entry("AAAUSDT", "AABUSDT"), "AAAUSDT"),
    "KeyError: '<symbol>' is not in the names map ('<name>' of '<path>'): it is not read on this date":
        meta_record(meta_files.listed("ZZZUSDT", 1e15), "ZZZUSDT", static_symbols=()),
    "TypeError: the turnovers file '<path>' gives '<symbol>' the turnover '12' (str): a turnover is a number":
        meta_record(meta_files.turnover("AAAUSDT", "12"), "dynamic_symbols", static_symbols=()),
    "InvalidTurnoverWarning: the turnovers file '<path>' gives '<symbol>' the turnover NaN: it is ranked last":
        meta_record(meta_files.turnover("AAAUSDT", NAN), "dynamic_symbols", static_symbols=()),
    "DataInsufficientWarning: The day's dataset is empty: no symbol was read (see the date's data input records)":
        emptied_day(meta_files.removed(meta_files.TURNOVERS)),
    "DataInsufficientWarning: The day's dataset is empty: no feature column is left after the feature step (the "
    "plan computes none, or the selector kept none), and a row needs one":
        emptied_day(selector={"method": "keep", "patterns": ["no family's name"]}),
}


# ---- the report, the results folder, the archive and loading -------------------------------------

def model_dir(ctx, name="m1", **kw):
    return make_results(ctx.tmp_path / name, **kw)


def archive(target=None, prepare=None, **filters):
    """An archive of a small results folder into `target` (a path under the test's folder)."""
    def call(ctx):
        source = model_dir(ctx)
        out = ctx.tmp_path / (target or "copy")
        if prepare:
            prepare(ctx, source, out)
        return rq.model.load_and_save_model_info(str(source), output_dir=str(out), **filters)
    return call


def load(**filters):
    return lambda ctx: rq.model.load_and_save_model_info(str(model_dir(ctx)), **filters)


def report_without_meta(ctx):
    record = ctx.request.getfixturevalue("model_run")["model_evaluations"]
    return rq.model.summarize_and_save_results(str(ctx.tmp_path), "m", record)


def written_by_another(ctx):
    """A writer meets the lock another process holds on the folder (a job serialized on it)."""
    folder = model_dir(ctx)
    held = subprocess.Popen([sys.executable, "-c", HOLD, str(folder), "LOCK_EX", "60"], stdout=subprocess.PIPE,
                            text=True)
    try:
        assert held.stdout.readline() == "held\n"
        return rq.tools.save_data_issues_and_task_runs(str(ctx.tmp_path), "m1", {}, {"overall": {}})
    finally:
        held.kill()
        held.wait()


def waited_for(ctx):
    """A load that waits for a writer (a lock of this test's own) says so on stderr."""
    folder = model_dir(ctx)
    held = subprocess.Popen([sys.executable, "-c", HOLD, str(folder), "LOCK_EX", "2.5"], stdout=subprocess.PIPE,
                            text=True)
    try:
        assert held.stdout.readline() == "held\n"
        rq.model.ModelInfo(str(folder), None, None, None).load_all()  # once the child has let go
    finally:
        held.kill()
        held.wait()
    return ctx.capfd.readouterr().err.strip()


# Another process's lock of a folder, a writer's (LOCK_EX) or a reader's (LOCK_SH), held for the
# seconds given: a writer's a little longer than a wait takes to say what it waits for (two seconds).
HOLD = """
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
fcntl.flock(fd, getattr(fcntl, sys.argv[2]))
print("held", flush=True)
time.sleep(float(sys.argv[3]))
"""
# A holder's seconds where the test kills it when done: long past any writer a loaded machine slows.
HELD_UNTIL_KILLED = "600"


def written_while_read(ctx):
    """A load whose own loader writes the folder it reads."""
    folder = model_dir(ctx)

    class Writing(rq.model.ModelInfo):
        def load_log(self):
            rq.tools.save_data_issues_and_task_runs(str(ctx.tmp_path), "m1", {}, {"overall": {}})
    return Writing(str(folder), None, None, None).load_all()


def exchanged_at_each_look(ctx):
    """A save through a folder that a colleague exchanges with a link each time the walk opens it
    (a preloaded shim makes every opening of it meet a link, the entry a folder when looked at)."""
    shim = ctx.request.getfixturevalue("move_shim")
    (ctx.tmp_path / "spot").mkdir()
    done = in_child("save", None, ctx.tmp_path / "spot" / "out.json", env=with_shim(shim, LINK_AT_OPEN="spot"))
    assert done.error, done.stderr
    return f"{done.error['type']}: {done.error['text']}"


def replaced_while_moved(ctx):
    """An archive onto an earlier one, during which a colleague replaces folders of the target by
    new ones (a preloaded shim does it just before the first move into the target)."""
    shim = ctx.request.getfixturevalue("move_shim")
    source, target = model_dir(ctx), ctx.tmp_path / "arch"
    rq.model.load_and_save_model_info(str(source), output_dir=str(target))
    done = in_child("archive", source, target, env=with_shim(shim, REPLACE_AT_MOVE=1))
    assert done.error, done.stderr
    return f"{done.error['type']}: {done.error['text']}"


# One child (its import is the cost) meets in turn, its clock run fast by a preloaded shim so that
# a writer's minute passes in a moment: a reader's lock another process keeps, a reader that went on
# beside a lock that is no writer's (the byte it marks its presence with, held here), a reader
# waiting to come in (the byte it marks its intent with, held here), two folder
# copies whose moves into place fail (the first one's undo goes; the second's fails too), and an
# archive whose move fails and whose staging folder is exchanged with a link as it is removed, a
# copy whose moves meet an entry in their way each time it plans them, and a copy whose staging
# folder is exchanged, just made, with a folder of the target. The copies' target is named so that
# the shim, which fails the moves out of an archive's staging folder ('.archive-staging...'),
# takes the copy's staging folder ('.<name>.<random>.partial') for one.
SCENES = """
import contextlib, io, json, os, sys
import ravelquist._ext as rq

source, folders = sys.argv[1], json.loads(sys.argv[2])
# The shim counts the moves out of a staging folder across the child: the first copy's move 1
# fails and its undo (move 2) goes; the second's move 3 fails and its undo (move 4) too; the
# third's plans each fail at their first move (5, 6, 7); the archive's first move is number 8.
scenes = [("held", "archive", {}), ("beside", "archive", {}), ("intent", "archive", {}),
          ("copy cut short", "copy", {"FAIL_AT_MOVE": "1", "FAIL_ERRNO": "24"}),
          ("copy not undone", "copy", {"FAIL_AT_MOVE": "3,4", "FAIL_ERRNO": "24"}),
          ("copy in the way", "copy", {"FAIL_AT_MOVE": "5,6,7", "FAIL_ERRNO": "39"}),
          ("staging kept", "archive", {"FAIL_AT_MOVE": "8", "FAIL_ERRNO": "5",
                                       "SWAP_AT_REMOVAL": folders["private"]}),
          ("staging taken", "copy", {"EXCHANGE_STAGING": folders["exchanged in"], "EXCHANGE_AT": "made"})]
said = {}
for scene, how, env in scenes:
    os.environ.update(env)
    with contextlib.redirect_stderr(io.StringIO()) as err:
        try:
            if how == "copy":
                rq.tools.save_data(folders["copied"], "", "copy", folders[scene])
            else:
                rq.model.load_and_save_model_info(source, output_dir=folders[scene])
            error = None
        except Exception as e:
            error = f"{type(e).__name__}: {e}"
    for name in env:
        del os.environ[name]
    said[scene] = {"error": error, "stderr": err.getvalue()}
print(json.dumps(said))
"""
SCENE_TEXTS = {}  # the child's texts, once for every quote it checks


def scene_said(scene, part="error"):
    def call(ctx):
        if not SCENE_TEXTS:
            SCENE_TEXTS.update(run_scenes(ctx))
        said = SCENE_TEXTS[scene][part]
        if not said:
            pytest.fail(f"the child's scene {scene!r} said nothing on its {part}: {SCENE_TEXTS[scene]}")
        return said.strip()
    call.one_child = True  # its quotes are checked in one worker, which runs the child once
    return call


def run_scenes(ctx):
    shim = ctx.request.getfixturevalue("move_shim")
    source = model_dir(ctx)
    folders = {scene: str(model_dir(ctx, scene.replace(" ", "-"))) for scene in ("held", "beside", "intent")}
    copied = ctx.tmp_path / "copied"
    (copied / "d").mkdir(parents=True)
    for name in ("g.txt", "d/f.txt"):
        (copied / name).write_text("new")
    for scene in ("copy cut short", "copy not undone", "copy in the way"):
        folders[scene] = ctx.tmp_path / scene.replace(" ", "-") / "archive-staging-copy"
        if scene == "copy in the way":  # nothing of the target's is replaced, so no undo moves a file back
            folders[scene].mkdir(parents=True)
            (folders[scene] / "earlier.txt").write_text("earlier")
        else:
            shutil.copytree(copied, folders[scene])  # an earlier folder, which the undo puts back
        folders[scene] = str(folders[scene])
    taken = ctx.tmp_path / "staging-taken"
    taken.mkdir()
    folders.update(copied=str(copied), private=str(ctx.tmp_path / "private"),
                   **{"staging kept": str(ctx.tmp_path / "staging-kept"), "staging taken": str(taken),
                      "exchanged in": str(kept_folder(taken / "other", os.geteuid(), mode=0o755))})
    (ctx.tmp_path / "private").mkdir(mode=0o700)
    held = subprocess.Popen([sys.executable, "-c", HOLD, folders["held"], "LOCK_SH", HELD_UNTIL_KILLED],
                            stdout=subprocess.PIPE, text=True)
    marks = {scene: os.open(folders[scene], os.O_RDONLY | os.O_DIRECTORY) for scene in ("beside", "intent")}
    try:
        assert held.stdout.readline() == "held\n"
        # a reader's presence beside a lock that is no writer's, and a reader's intent to come in: a
        # read lock of the folder's second byte, and of its first
        for scene, byte in (("beside", 1), ("intent", 0)):
            fcntl.fcntl(marks[scene], fcntl.F_OFD_SETLK, struct.pack("hhqqi", fcntl.F_RDLCK, os.SEEK_SET, byte, 1, 0))
        done = subprocess.run([sys.executable, "-c", SCENES, str(source), json.dumps(folders)], capture_output=True,
                              text=True, timeout=120, env=child_env(with_shim(shim, FAST_CLOCK=200)))
    finally:
        for fd in marks.values():
            os.close(fd)
        held.kill()
        held.wait()
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def holder_unseen(ctx):
    """A writer that waits for a lock whose holder /proc does not show: one outside its process
    namespace (in a container, say)."""
    if subprocess.run(["unshare", "-p", "-f", "--mount-proc", "true"], capture_output=True).returncode != 0:
        pytest.skip("process namespaces refused here")
    shim = ctx.request.getfixturevalue("move_shim")
    source, target = model_dir(ctx), model_dir(ctx, "m2")
    held = subprocess.Popen([sys.executable, "-c", HOLD, str(target), "LOCK_SH", HELD_UNTIL_KILLED],
                            stdout=subprocess.PIPE, text=True)
    try:
        assert held.stdout.readline() == "held\n"
        done = subprocess.run(["unshare", "-p", "-f", "--mount-proc", *child_command("archive", source, target)],
                              capture_output=True, text=True, timeout=120,
                              env=child_env(with_shim(shim, FAST_CLOCK=200)))
    finally:
        held.kill()
        held.wait()
    error = outcome(done.returncode, done.stdout, done.stderr).error
    assert error, done.stderr
    return f"{error['type']}: {error['text']}"


def reachable(ctx, *folders):
    """A fresh folder every user may reach (the test's own is closed to others), holding root's
    folders `folders` (0700 each); removed after the test."""
    top = pathlib.Path(os.path.realpath(tempfile.mkdtemp(prefix="rows-", dir="/tmp")))
    ctx.request.addfinalizer(lambda: shutil.rmtree(top))
    top.chmod(0o755)
    for name in folders:
        (top / name).mkdir(mode=0o700)
    return top


def colleagues(path, leads_to=None, mode=0o755):
    """The colleague's link to `leads_to`, or their folder (`mode`) where none is given."""
    if leads_to is None:
        path.mkdir()
        path.chmod(mode)
    else:
        path.symlink_to(leads_to)
    give(path, COLLEAGUE)
    return path


def save_into(path):
    return rq.tools.save_data({"a": 1}, "", "json", str(path / "out.json"))


def colleagues_link_refused(ctx):
    top = reachable(ctx, "vault")
    return save_into(colleagues(top / "out", top / "vault"))


def colleagues_link_in_sticky(ctx):
    top = reachable(ctx, "vault", "shared")
    (top / "shared").chmod(0o1777)
    return save_into(colleagues(top / "shared" / "out", top / "vault"))


def colleagues_link_copied(ctx):
    """An ordinary user's (root without its rights) folder copy of a folder holding the colleague's
    link to a file outside it."""
    source = ctx.tmp_path / "src"
    source.mkdir()
    colleagues(source / "notes.txt", "/etc/hostname")
    done = in_child("copy", source, ctx.tmp_path / "copy", ordinary_user=True)
    assert done.error, done.stderr
    return f"{done.error['type']}: {done.error['text']}"


def own_link_after_colleagues(ctx):
    top = reachable(ctx, "vault")
    colleagues(top / "home")
    (top / "home" / "next").symlink_to(top / "vault")  # root's own link, in the colleague's folder
    return save_into(colleagues(top / "out", top / "home") / "next")


def staging_name_planted(ctx, team, below=False):
    """An archive into a target where the colleague's folder stands at its staging folder's name,
    holding root's folder with a file: in a folder others may write (`team`), or in root's."""
    top = reachable(ctx)
    target = top / "target"
    target.mkdir()
    target.chmod(0o777 if team else 0o755)
    staging = colleagues(target / f".archive-staging-{os.geteuid()}.partial")
    (staging / "roots").mkdir()
    (staging / "roots" / "a.txt").write_text("root's file")
    return rq.model.load_and_save_model_info(str(model_dir(ctx)), output_dir=str(target))


def demo_beside_colleagues_folder(ctx):
    demo = ctx.request.getfixturevalue("demo_module")
    out = ctx.tmp_path / "out"
    (out / "output").mkdir(parents=True)
    (out / "output" / demo.MARKER).write_text(demo.MARKER_TEXT)
    (colleagues(out / "output" / "theirs") / "roots").mkdir()
    return demo_said(ctx, "--out", str(out), "--symbols", "4", "--days", "4", "--jobs", "1")


def demo_beside_colleagues_file(ctx):
    demo = ctx.request.getfixturevalue("demo_module")
    out = ctx.tmp_path / "out"
    (out / "output").mkdir(parents=True)
    (out / "output" / demo.MARKER).write_text(demo.MARKER_TEXT)
    (out / "output" / "theirs.txt").write_text("the colleague's")
    give(out / "output" / "theirs.txt", COLLEAGUE)
    return demo_said(ctx, "--out", str(out), "--symbols", "4", "--days", "4", "--jobs", "1")


def results_mounted(ctx):
    """An archive into a target whose results folder is a mount point (a tmpfs, in a child of a
    mount namespace of its own)."""
    if subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True).returncode != 0:
        pytest.skip("mount namespaces refused here")
    source, target = model_dir(ctx), ctx.tmp_path / "arch"
    (target / "results").mkdir(parents=True)
    mounted = f"mount -t tmpfs none {shlex.quote(str(target / 'results'))} && exec \"$@\""
    done = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", mounted, "sh",
                           *child_command("archive", source, target)], capture_output=True, text=True, timeout=120,
                          env=child_env())
    error = outcome(done.returncode, done.stdout, done.stderr).error
    assert error, done.stderr
    return f"{error['type']}: {error['text']}"


def undo_failed(ctx):
    """An archive onto an earlier one whose second move fails, and the undo of that move too."""
    shim = ctx.request.getfixturevalue("move_shim")
    target = ctx.tmp_path / "arch"
    rq.model.load_and_save_model_info(str(model_dir(ctx, "first", run="first ")), output_dir=str(target))
    done = in_child("archive", model_dir(ctx, "second", run="second "), target,
                    env=with_shim(shim, FAIL_AT_MOVE="2,3", FAIL_ERRNO=errno.EIO))
    assert done.error, done.stderr
    return f"{done.error['type']}: {done.error['text']}"


def own_folder_at_staging_name(ctx):
    """An archive into a team folder where a folder of this user's, not marked as the library's,
    stands at its staging folder's name (one a colleague renamed there, say)."""
    target = team_folder(ctx.tmp_path / "team")
    kept_folder(target / f".archive-staging-{os.geteuid()}.partial", os.geteuid())
    return rq.model.load_and_save_model_info(str(model_dir(ctx)), output_dir=str(target))


def third_users_folder_at_mark(ctx):
    """An archive into a team folder where a third user's folder, not empty, stands at the name of
    the archive's unfinished mark."""
    target = team_folder(ctx.tmp_path / "team")
    kept_folder(target / ".archive-unfinished", THIRD_USER)
    return rq.model.load_and_save_model_info(str(model_dir(ctx)), output_dir=str(target))


def colleagues_mark(ctx):
    """An archive killed part-way into a sticky folder of a third user, its mark made a
    colleague's, then archived into again by an ordinary user."""
    shim = ctx.request.getfixturevalue("move_shim")
    top = reachable(ctx)
    target = top / "arch"
    rq.model.load_and_save_model_info(str(model_dir(ctx, "first", run="first ")), output_dir=str(target))
    second = model_dir(ctx, "second", run="second ")
    killed = in_child("archive", second, target, env=with_shim(shim, KILL_AT_MOVE=4))
    assert (target / ".archive-unfinished").exists(), killed
    return mark_made_a_colleagues("archive", second, target)


def mark_made_a_colleagues(how, source, target):
    """What an ordinary user's archive or copy (`how`) of `source` says in `target`, marked
    unfinished, once the mark is a colleague's and the target a sticky folder of a third user."""
    give(target / ".archive-unfinished", COLLEAGUE)
    give(target, THIRD_USER, os.getegid())
    target.chmod(0o1777)
    done = in_child(how, source, target, ordinary_user=True)
    assert done.error, done.stderr
    return f"{done.error['type']}: {done.error['text']}"


def killed_copy(ctx, top=None):
    """The target of a folder copy onto an earlier copy, killed just before its first move into
    place: marked unfinished, and the copy's source."""
    top = top or ctx.tmp_path
    source = top / "src"
    (source / "sub").mkdir(parents=True)
    (source / "sub" / "a.txt").write_text("new")
    target = top / "archive-staging-target"  # the shim counts moves out of '.archive-staging...' folders
    shutil.copytree(source, target)
    killed = in_child("copy", source, target, env=with_shim(ctx.request.getfixturevalue("move_shim"), KILL_AT_MOVE=1))
    assert killed.returncode == -9 and (target / ".archive-unfinished").exists(), killed
    return target, source


def copy_of_killed_copy(ctx):
    target, _ = killed_copy(ctx)
    return rq.tools.save_data(str(target), "", "copy", str(ctx.tmp_path / "elsewhere"))


def colleagues_copy_mark(ctx):
    """A folder copy killed part-way into a sticky folder of a third user, its mark made a
    colleague's, then copied into again by an ordinary user."""
    target, source = killed_copy(ctx, reachable(ctx))
    return mark_made_a_colleagues("copy", source, target)


def colleagues_pipe_at_mark(ctx):
    """A load of a results folder where a colleague's pipe stands at the name of its unfinished mark."""
    source = model_dir(ctx)
    os.mkfifo(source / ".archive-unfinished")
    give(source / ".archive-unfinished", COLLEAGUE)
    return rq.model.ModelInfo(str(source), None, None, None).load_all()


def copy_of_folder_with_no_mark(ctx):
    """A folder copy of a folder where a file that is no mark stands at the mark's name."""
    source = ctx.tmp_path / "src"
    source.mkdir()
    (source / ".archive-unfinished").write_text("a user's notes")
    return rq.tools.save_data(str(source), "", "copy", str(ctx.tmp_path / "elsewhere"))


def no_mark_at_marks_name(ctx, source, out):
    out.mkdir()
    (out / ".archive-unfinished").write_text("a user's notes, which a colleague renamed there")


def closed_folder_load(ctx):
    """An ordinary user's load of a colleague's results folder private to its owner (2700)."""
    folder = model_dir(ctx)
    give(folder, COLLEAGUE)
    folder.chmod(0o2700)
    done = in_child("load", folder, ordinary_user=True)
    assert done.error, done.stderr
    return f"{done.error['type']}: {done.error['text']}"


def mark_write_failed(ctx):
    """A folder copy into a folder that exists, on a disk that fails as the copy renames its
    unfinished mark into place."""
    source = ctx.tmp_path / "src"
    source.mkdir()
    (source / "a.txt").write_text("new")
    target = ctx.tmp_path / "archive-staging-target"
    shutil.copytree(source, target)
    done = in_child("copy", source, target, env=with_shim(ctx.request.getfixturevalue("move_shim"), COUNT_WRITES=1,
                                                          FAIL_AT_MOVE=1, FAIL_ERRNO=errno.EIO))
    assert done.error, done.stderr
    return f"{done.error['type']}: {done.error['text']}"


# A child in a mount namespace of its own, a tmpfs over /proc (as in a chroot without it): a plan's
# save over an earlier file, then a save to a name in /proc.
WITHOUT_PROC = """
import json, subprocess, sys
subprocess.run(["mount", "-t", "tmpfs", "none", "/proc"], check=True)
import ravelquist._ext as rq

class Plan:
    def save_to_file(self, path):
        with open(path, "w") as f:
            f.write("the new plan")

said = {}
for case, call in (("plan", lambda: rq.tools.save_data(Plan(), "", "qev", sys.argv[1])),
                   ("name in proc", lambda: rq.tools.save_data({"a": 1}, "", "json", "/proc/self/fd/1/out.json"))):
    try:
        call()
        said[case] = None
    except OSError as e:
        said[case] = f"{type(e).__name__}: {e}"
print(json.dumps(said))
"""


def without_proc(case):
    def call(ctx):
        if subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True).returncode != 0:
            pytest.skip("mount namespaces refused here")
        plan = ctx.tmp_path / "plan.bin"
        plan.write_text("the earlier plan")
        done = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, "-c", WITHOUT_PROC,
                               str(plan)], capture_output=True, text=True, timeout=120, env=child_env())
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout.splitlines()[-1])[case]
    return call


def loader_before_the_index(ctx):
    return rq.model.ModelInfo(str(model_dir(ctx)), None, None, None).load_data_issues()


def meta_outside(ctx):
    folder = ctx.tmp_path / "m1" / "results"
    folder.mkdir(parents=True)
    (ctx.tmp_path / "elsewhere").mkdir()
    (folder / "meta").symlink_to(ctx.tmp_path / "elsewhere")
    return rq.tools.save_data_issues_and_task_runs(str(ctx.tmp_path), "m1", {}, {"overall": {}})


def full_disk(ctx):
    class FullDisk:
        def save_to_file(self, path):
            raise OSError(errno.ENOSPC, "No space left on device")
    return rq.tools.save_data(FullDisk(), "", "qev", str(ctx.tmp_path / "plan.json"))


def stopped_move(ctx, source, out):
    (source / ".archive-unfinished").write_text("")


def written_again(ctx):
    source = model_dir(ctx)
    info = rq.model.ModelInfo(str(source), None, None, None)
    info.load_all()
    (source / "results" / "meta" / "init_score.json").write_text("{}")
    return info.save_all(str(ctx.tmp_path / "copy"))


def own_file(ctx):
    source = model_dir(ctx)
    target = ctx.tmp_path / "copy" / "results" / "meta"
    target.mkdir(parents=True)
    os.link(source / "results" / "meta" / "init_score.json", target / "init_score.json")
    return rq.model.load_and_save_model_info(str(source), output_dir=str(ctx.tmp_path / "copy"))


def mark_folder(ctx, source, out):
    (out / ".archive-unfinished").mkdir(parents=True)
    (out / ".archive-unfinished" / "notes.txt").write_text("a user's notes")


def demo_said(ctx, *argv):
    """What the demo's command line says on stderr before it stops."""
    demo = ctx.request.getfixturevalue("demo_module")
    ctx.monkeypatch.setattr(demo, "run", lambda *args: pytest.fail("the demo went on"))
    ctx.monkeypatch.setattr(sys, "argv", ["demo.py"])  # the name it is run by
    with contextlib.redirect_stderr(io.StringIO()) as err, contextlib.suppress(SystemExit):
        demo.main(list(argv))
    return err.getvalue().strip().splitlines()[-1]  # its message, after argparse's usage lines


def demo_folders(marker_owner):
    def call(ctx):
        demo = ctx.request.getfixturevalue("demo_module")
        out = ctx.tmp_path / "out"
        (out / "output").mkdir(parents=True)
        if marker_owner is not None:
            marker = out / "output" / demo.MARKER
            marker.write_text(demo.MARKER_TEXT)
            give(marker, marker_owner)
        return demo_said(ctx, "--out", str(out), "--symbols", "4", "--days", "4", "--jobs", "1")
    return call


def demo_folder_others_may_write(ctx):
    """The demo's `output` as an earlier build made it under umask 002, which a colleague may write."""
    demo = ctx.request.getfixturevalue("demo_module")
    out = ctx.tmp_path / "out"
    (out / "output").mkdir(parents=True)
    (out / "output").chmod(0o2775)
    (out / "output" / demo.MARKER).write_text(demo.MARKER_TEXT)
    return demo_said(ctx, "--out", str(out), "--symbols", "4", "--days", "4", "--jobs", "1")


def demo_folder_of_another_user(ctx):
    """Another user's folder at `output`, holding a marker of the demo's user (moved in)."""
    demo = ctx.request.getfixturevalue("demo_module")
    out = ctx.tmp_path / "out"
    (out / "output").mkdir(parents=True, mode=0o700)
    (out / "output" / demo.MARKER).write_text(demo.MARKER_TEXT)
    give(out / "output", COLLEAGUE)
    return demo_said(ctx, "--out", str(out), "--symbols", "4", "--days", "4", "--jobs", "1")


def demo_folder_closed(owner, mode):
    """The demo's `output` as a folder of `owner` (its own: None) that the demo, run without root's
    overrides, may not look into."""
    def call(ctx):
        out = ctx.tmp_path / "out"
        (out / "output").mkdir(parents=True)
        if owner is not None:
            give(out / "output", owner)
        (out / "output").chmod(mode)
        try:
            return demo_said_without_overrides(out)[1]
        finally:
            (out / "output").chmod(0o700)
    return call


def demo_folder_put_in_place(ctx):
    """Another folder put at `output` right after the demo made it there."""
    demo = ctx.request.getfixturevalue("demo_module")
    out = ctx.tmp_path / "out"
    (out / "other" / "notes").mkdir(parents=True, mode=0o700)
    mkdir = os.mkdir

    def put_in_place(path, *args, **kwargs):
        mkdir(path, *args, **kwargs)
        if path == "output":
            os.rename(out / "other", out / "output")

    with pytest.MonkeyPatch.context() as patched:
        patched.setattr(os, "mkdir", put_in_place)
        return demo_said(ctx, "--out", str(out), "--symbols", "4", "--days", "4", "--jobs", "1")


def demo_exchanged(when):
    """The demo's command line, where its earlier run's file in `output` is exchanged with another
    file as the demo empties the folder: right after it lists the file's folder, or as it removes
    the file."""
    def call(ctx):
        demo = ctx.request.getfixturevalue("demo_module")
        out = ctx.tmp_path / "out"
        (out / "output" / "earlier").mkdir(parents=True)
        (out / "output" / demo.MARKER).write_text(demo.MARKER_TEXT)
        (out / "output" / "earlier" / "run.txt").write_text("an earlier run's file")
        (out / "output").chmod(0o700)  # as the demo makes it
        (out / "other").write_text("another's file")
        with pytest.MonkeyPatch.context() as patched:
            swapped = exchanged_while_emptied(patched, out / "output", "earlier/run.txt", out / "other", when)
            said = demo_said(ctx, "--out", str(out), "--symbols", "4", "--days", "4", "--jobs", "1")
        assert swapped, said
        return said
    return call


# The tools' write step (the generator's and the demo's), run by an ordinary user (root without
# the rights that pass the sticky bit), onto a name where the colleague's file stands in a sticky
# folder of a third user's.
TOOLS_WRITE = """
import sys
sys.path.insert(0, {tools!r})
import out_folders
out_folders.write_file(sys.argv[1], b"written")
"""


def tools_write_beside_colleagues_file_in_sticky(ctx):
    sticky = ctx.tmp_path / "sticky"
    sticky.mkdir()
    give(sticky, THIRD_USER)
    sticky.chmod(0o1777)
    (sticky / "out.json").write_text("the colleague's file")
    give(sticky / "out.json", COLLEAGUE)
    script = TOOLS_WRITE.format(tools=str(ERRORS.parents[1] / "tools"))
    done = subprocess.run([*AS_ORDINARY_USER, sys.executable, "-c", script, str(sticky / "out.json")],
                          capture_output=True, text=True, timeout=60, env=child_env())
    assert done.returncode != 0, done.stderr
    return done.stderr.strip().splitlines()[-1]  # the traceback's last line, the error the tool stops with


FOLDERS = {
    "KeyError: \"model_evaluations has no key 'basic'\"":
        lambda ctx: rq.model.summarize_and_save_results(str(ctx.tmp_path), "m", {}),
    "FileNotFoundError: [Errno 2] No such file or directory: '.../results/meta/full_features_stats.json'":
        report_without_meta,
    "BlockingIOError: [Errno 11] a writer holds this folder's lock: process <pid> of user <user>; a lock taken on the "
    "folder by hand (with flock, say) counts as a writer too: write once it is let go, or serialize jobs of your own "
    "with a lock on another file: '<folder>'": written_by_another,
    "BlockingIOError: [Errno 11] this run is reading this folder and cannot write it meanwhile: '<folder>'":
        written_while_read,
    "BlockingIOError: [Errno 11] a process holds this folder's lock and did not let it go within 60 s: a holder the "
    "system does not show: '<folder>'": holder_unseen,
    "BlockingIOError: [Errno 11] a process holds a read lock on byte 1 of this folder, as a load reading beside a "
    "lock that is no writer's does, and did not let it go within 60 s: process <pid> of user <user>: '<folder>'":
        scene_said("beside"),
    "BlockingIOError: [Errno 11] a process holds a read lock on byte 0 of this folder, as a load waiting to come in "
    "does, and did not let it go within 60 s: process <pid> of user <user>: '<folder>'": scene_said("intent"),
    "BlockingIOError: [Errno 11] a process holds this folder's lock and did not let it go within 60 s: process <pid> "
    "of user <user>: '<folder>'": scene_said("held"),
    "ravelquist: waiting for '<folder>', which process <pid> of user <user> is writing (Ctrl-C stops the wait)":
        waited_for,
    "ravelquist: waiting for '<folder>', which process <pid> of user <user> holds its lock (Ctrl-C stops the wait)":
        scene_said("held", "stderr"),
    "ravelquist: waiting for '<folder>', which process <pid> of user <user> marks with a read lock on its byte 1, as "
    "a load reading beside a lock that is no writer's does (Ctrl-C stops the wait)": scene_said("beside", "stderr"),
    "ravelquist: waiting for '<folder>', which process <pid> of user <user> marks with a read lock on its byte 0, as "
    "a load waiting to come in does (Ctrl-C stops the wait)": scene_said("intent", "stderr"),
    "ValueError: '<path>' leads outside '<folder>' (through the link '<link>', owned by <user>)": meta_outside,
    "PermissionError: [Errno 13] '<link>' is a link owned by <user> that could lead outside the copied folder "
    "('<link text>' is absolute or has a '..' part), and this user may not give its copy that owner: a copy never makes "
    "another user's link its copier's own, so nothing was copied; remove it, or ask <user> to: '<link>'":
        colleagues_link_copied,
    "PermissionError: [Errno 13] '<link>' is a link owned by <user> in '<folder>', a sticky folder that others may "
    "write: no write follows another user's link there; remove it, or ask <user> to: '<path>'": colleagues_link_in_sticky,
    "PermissionError: [Errno 13] '<link>' is a link owned by <user> in '<folder>', <kind>, and <where>, which <user> "
    "may not <act>: a link lends its owner's rights only; remove it, or ask <user> to: '<path>'": colleagues_link_refused,
    "PermissionError: [Errno 13] '<link>' is a link owned by <user> in '<folder>', ..., and the walk came to it "
    "through '<first link>', a link owned by <user>, so it leads only where <user> could go: a link lends its "
    "owner's rights only; remove '<first link>', or ask <user> to: '<path>'": own_link_after_colleagues,
    "PermissionError: [Errno 1] '<folder>/<name>' belongs to <user>, in '<folder>', a folder that others may write: "
    "the library removes no other user's entry there, and leaves what lies below it as it is; ask <user> to remove "
    "it: '<path>'": lambda ctx: staging_name_planted(ctx, team=True),
    "PermissionError: [Errno 1] '<path>' lies below a folder of <user>'s, and <user> may not remove it: a removal "
    "takes from another user's folder only what its owner could; ask <user> to remove it: '<path>'":
        lambda ctx: staging_name_planted(ctx, team=False),
    "OSError: [Errno 116] '<path>' changed while being opened: '<folder>' was exchanged with another entry each time "
    "it was looked at; ...": exchanged_at_each_look,
    "OSError: [Errno 116] '<folder>' changed while it was in use: another entry was put in its place after it was "
    "checked, ...": replaced_while_moved,
    "ValueError: model name is empty and would name its parent folder":
        lambda ctx: rq.tools.save_data_issues_and_task_runs(str(ctx.tmp_path), "", {}, {}),
    "TypeError: model name must be text or a path, not NoneType":
        lambda ctx: rq.tools.save_data_issues_and_task_runs(str(ctx.tmp_path), None, {}, {}),
    "TypeError: <argument> must be text, bytes or a path, not <type>":
        lambda ctx: rq.tools.save_data_issues_and_task_runs(1, "m", {}, {}),
    "ValueError: <argument> must name <what> ('.' for the current folder), got ''":
        lambda ctx: rq.tools.save_data_issues_and_task_runs("", "m", {}, {}),
    "OSError: [Errno 28] No space left on device: '<path>'": full_disk,
    "FileNotFoundError: [Errno 2] no report in this folder: it has no 'results' folder: '<model_dir>/results'":
        lambda ctx: rq.model.load_and_save_model_info(str(ctx.tmp_path)),
    "FileNotFoundError: the report in '<model_dir>' is unfinished: missing '<path>'":
        archive(prepare=lambda ctx, source, out: (source / "results" / "ret-60" / "overall" / "boosters" /
                                                  "raw_model.txt").unlink()),
    "FileNotFoundError: the report in '<model_dir>' is unfinished: an archive into it was stopped while moving its "
    "files into place ...": archive(prepare=stopped_move),
    "FileNotFoundError: the report in '<model_dir>' is unfinished: a copy into it was stopped while moving its "
    "files into place ...": lambda ctx: rq.model.ModelInfo(str(killed_copy(ctx)[0]), None, None, None).load_all(),
    "FileNotFoundError: '<folder>' is unfinished: a copy into it was stopped while moving its files into place "
    "('.archive-unfinished'); copy into it again to write again what it lists: ...": copy_of_killed_copy,
    "FileNotFoundError: the report in '<model_dir>' may be unfinished: '<model_dir>/.archive-unfinished' is ... that "
    "belongs to <user>, at the name where an archive or copy keeps its unfinished mark, and no archive or copy made "
    "it, so whether one was stopped in it cannot be told; move it away (or ask <user> to), then archive or copy into "
    "it again": colleagues_pipe_at_mark,
    "FileNotFoundError: '<folder>' may be unfinished: '<folder>/.archive-unfinished' is a file that belongs to "
    "<user>, at the name where an archive or copy keeps its unfinished mark, and no archive or copy made it (...), so "
    "whether one was stopped in it cannot be told; move it away, then archive or copy into it again":
        copy_of_folder_with_no_mark,
    "PermissionError: [Errno 13] Permission denied: '<folder>'": closed_folder_load,
    "RuntimeError: the folder '<model_dir>' was written again since this ModelInfo loaded it, so a copy would mix "
    "two runs: load it again, then save it": written_again,
    "pred_horizon 300.0: the report holds no ret-300.0 (it holds ret-300, ret-60); the integer 300 names ret-300":
        load(pred_horizon=300.0),
    "num_iteration 7: the report of ret-300 holds no ni7 in feature_importance.json (it holds ni100, ni200)":
        load(pred_horizon=300, num_iteration=7),
    "signal_idx 5: ...": load(pred_horizon=300, num_iteration=100, signal_idx=5),
    "num_iteration must be an integer, got 1.5": load(pred_horizon=300, num_iteration=1.5),
    "signal_idx must be an integer, got 1.5": load(pred_horizon=300, num_iteration=100, signal_idx=1.5),
    "ValueError: the copy's folder '<target>' is the loaded folder '<source>' or lies inside it":
        archive(target="m1/inside"),
    "FileExistsError: [Errno 17] the target is the source's own file: '<source>' -> '<target>'": own_file,
    "OSError: [Errno <n>] <text>; its staging folder '<target>/.archive-staging-<uid>.partial' could not be removed "
    "either (<reason>): remove that folder, then try again: '<target>/<path>'": scene_said("staging kept"),
    "OSError: [Errno 24] Too many open files: '<source>/<path>' -> '<target>/<path>'": scene_said("copy cut short"),
    "FileExistsError: [Errno 17] '<folder>/<staging name>', where this copy stages its files, is <what>, put there "
    "while the staging folder was made: nothing was done through it; try again: '<folder>/<staging name>'":
        scene_said("staging taken"),
    "FileExistsError: [Errno 17] '<target>/.archive-staging-<uid>.partial' stands at the name of this user's staging "
    "folder, in a folder that others may write, and the library cannot tell that it made it (...): it was left as it "
    "is; move it away if it is yours: '<target>/.archive-staging-<uid>.partial'": own_folder_at_staging_name,
    "PermissionError: [Errno 1] '<folder>/<name>' belongs to <user>, and could not be removed from '<folder>' "
    "(<reason>); ask <user> to remove it: '<folder>/<name>'": third_users_folder_at_mark,
    "OSError: [Errno 39] Directory not empty; another process put an entry in the way of this copy while it moved "
    "its files into place, 3 times: the target is as it was; try again once no other process writes there: "
    "'<target>/<path>'": scene_said("copy in the way"),
    "OSError: ...; the copy could not be undone: the earlier files it replaced are kept in "
    "'<folder>/.<name>.<random>.partial/replaced': '<target>/<path>'": scene_said("copy not undone"),
    "OSError: [Errno 5] Input/output error; the archive could not be undone: '<target>' is left unfinished ...":
        undo_failed,
    "PermissionError: [Errno 1] the target '<target>' is unfinished: an archive was stopped in it, and its mark "
    "'.archive-unfinished' belongs to <user>, ...": colleagues_mark,
    "PermissionError: [Errno 1] the target '<target>' is unfinished: a copy was stopped in it, and its mark "
    "'.archive-unfinished' belongs to <user>, ...": colleagues_copy_mark,
    "FileNotFoundError: [Errno 2] /proc is missing (no process file system is mounted there): this writer takes "
    "only a path, ... the file is left as it was: '<path>'": without_proc("plan"),
    "FileNotFoundError: [Errno 2] /proc is missing here (or is not the kernel's): a name in it leads to no open "
    "file, ...: '<path>'": without_proc("name in proc"),
    "AttributeError: this ModelInfo has no index of its folder yet: call initialize_info_dict() first (load_all() "
    "calls it)": loader_before_the_index,
    "FileExistsError: [Errno 17] '<target>/.archive-unfinished' is a file that belongs to <user>, at the name where "
    "an archive or copy keeps its unfinished mark, and no archive or copy made it (...): it was left as it is, and "
    "nothing was archived; move it away, then archive into it again: '<target>/.archive-unfinished'":
        archive(prepare=no_mark_at_marks_name),
    "OSError: [Errno 5] Input/output error: '<target>/.archive-unfinished'": mark_write_failed,
    "OSError: [Errno 39] '<target>/.archive-unfinished' is a folder, at the name where an archive keeps its "
    "unfinished mark, ...": archive(prepare=mark_folder),
    "OSError: [Errno 18] '<folder>' is on another file system than the folder the new copy is staged in (a mount "
    "point), and the system moves a file only within one file system; nothing was moved: write into a folder that "
    "holds no mount point: '<folder>'": results_mounted,
    "OSError: [Errno 28] No space left on device: ...": full_disk,
    "demo.py: error: argument --days: must be at least 4, got 3: ...": lambda ctx: demo_said(ctx, "--days", "3"),
    "demo.py: error: argument --out: must name a folder ('.' for the current folder), got '': an empty path would "
    "put what is made in the current folder": lambda ctx: demo_said(ctx, "--out", ""),
    "demo.py: refusing to replace '<path>': it holds no .made-by-ravelquist-demo file, so the demo did not make it; move it "
    "away or choose another --out": demo_folders(None),
    "demo.py: refusing to replace '<out>/output': its .made-by-ravelquist-demo belongs to <user>, another user, so "
    "the demo did not make it; move it away or choose another --out": demo_folders(54321),
    "demo.py: refusing to replace '<out>/output': other users may write '<path>' (mode <mode>), so the demo cannot "
    "tell that it made what is in it; move it away or choose another --out": demo_folder_others_may_write,
    "demo.py: refusing to replace '<out>/output': it belongs to <user>, another user, so the demo did not make it; "
    "move it away or choose another --out": demo_folder_of_another_user,
    "demo.py: refusing to replace '<out>/output': it belongs to <user>, another user, and this user may not look into "
    "it, so the demo did not make it; move it away or choose another --out": demo_folder_closed(COLLEAGUE, 0o2700),
    "demo.py: refusing to replace '<out>/output': this user may not look into it (mode <mode>), so the demo cannot "
    "tell that it made it; move it away or choose another --out": demo_folder_closed(None, 0o000),
    "demo.py: refusing to replace '<out>/output': another folder was put there while the demo made it, so the demo "
    "did not make it; move it away or choose another --out": demo_folder_put_in_place,
    "demo.py: [Errno 13] '<out>/output/<name>' belongs to <user>, another user, so nothing in it is removed; ask "
    "<user> to move it away: '<path>'": demo_beside_colleagues_folder,
    "demo.py: [Errno 13] '<out>/output/<name>' belongs to <user>, another user, so it is not removed; ask <user> to "
    "move it away: '<path>'": demo_beside_colleagues_file,
    "demo.py: [Errno 116] '<out>/output/<path>' was changed, moved or exchanged while its folder was emptied, so "
    "nothing in it is removed; try again once it holds still: '<path>'": demo_exchanged("listed"),
    "demo.py: [Errno 116] '<out>/output/<path>' was exchanged for another entry as it was removed, so that entry is "
    "not removed: it is left as it is, renamed '<out>/output/<hidden>': '<path>'": demo_exchanged("removed"),
    "PermissionError: [Errno 1] '<path>' belongs to <user>, and in a sticky folder only its owner may replace it, so "
    "it is not written; ask <user> to move it away: '<path>'": tools_write_beside_colleagues_file_in_sticky,
}

# Quotes in a row that name a part of its message, or where it comes from, not a message.
FRAGMENTS = {"'pyarrow'", "'ravelquist'", ".venv/bin/python", '"any"',
             "calculate_predictions", "--symbols", "--jobs", "--out", "ob_volume"}

# Messages of other programs (Python, joblib's loky, Dask) that the page explains and this module
# cannot make cheaply: a library that is installed, a wait of 30 s, a worker's memory leak.
FOREIGN = {
    "ModuleNotFoundError: No module named 'ravelquist'",
    "OSError: Timed out trying to connect to tcp://scheduler:8786 after 30 s",
    "UserWarning: A worker stopped while some jobs were given to the executor. This can be caused by a too short "
    "worker timeout or by a memory leak.",
}


def system_python_without_packages(ctx):
    """The README's command for the market-data generator, run on the system's Python."""
    tools = ERRORS.parents[1] / "tools"
    done = subprocess.run(["/usr/bin/python3", str(tools / "make_market_data.py"), "--out", str(ctx.tmp_path)],
                          capture_output=True, text=True, timeout=60)
    if done.returncode == 0 or "ModuleNotFoundError" not in done.stderr:
        pytest.skip("the system's Python has the generator's packages here")
    return done.stderr.strip().splitlines()[-1]


# A script that starts a process of the "spawn" kind outside `if __name__ == "__main__":`.
UNGUARDED = """
import multiprocessing
multiprocessing.get_context("spawn").Process(target=print).start()
"""


def unguarded_spawn(ctx):
    script = ctx.tmp_path / "unguarded.py"
    script.write_text(UNGUARDED)
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=60)
    said = done.stderr[done.stderr.index("RuntimeError:"):]
    return " ".join(said.split())  # Python indents its text over several lines


def large_image(ctx):
    """A PNG whose header gives 10,000 x 9,000 pixels, opened as a figure of the report is."""
    from PIL import Image
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", 10_000, 9_000, 8, 2, 0, 0, 0)
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", b"") + chunk(b"IEND", b"")
    (ctx.tmp_path / "sheet.png").write_bytes(png)
    return lambda: Image.open(ctx.tmp_path / "sheet.png")


OTHER_PROGRAMS = {
    "ModuleNotFoundError: No module named 'numpy'": system_python_without_packages,
    "RuntimeError: An attempt has been made to start a new process before the current process has finished its "
    "bootstrapping phase. ...": unguarded_spawn,
    "DecompressionBombWarning: Image size (<n> pixels) exceeds limit of 89478485 pixels, ...":
        lambda ctx: large_image(ctx)(),
}

TRIGGERS = {**DATASET, **RECORDS, **TRAINING, **FOLDERS, **OTHER_PROGRAMS}


def quotes():
    out = []
    for line, found in rows():
        for quote in found:
            if quote not in FRAGMENTS and quote not in FOREIGN:
                one_child = getattr(TRIGGERS.get(quote), "one_child", False)
                marks = [pytest.mark.xdist_group("one child")] if one_child else []
                out.append(pytest.param(quote, id=f"line{line}:{quote[:40]}", marks=marks))
    return out


@pytest.fixture
def ctx(tmp_path, long_table_dates, monkeypatch, request, capfd):
    # monkeypatch after the dates, so that it undoes its settings before they are restored
    return types.SimpleNamespace(tmp_path=tmp_path, monkeypatch=monkeypatch, request=request, capfd=capfd)


@pytest.fixture(scope="module")
def demo_module():
    import sys
    sys.path.insert(0, str(ERRORS.parents[1] / "examples"))
    import demo
    return demo


@pytest.mark.parametrize("quote", quotes())
def test_each_message_of_errors_md_is_the_librarys(quote, ctx):
    assert quote in TRIGGERS, f"errors.md quotes a message no trigger here makes: {quote!r}"
    text = said(TRIGGERS[quote], ctx)
    assert re.fullmatch(whole(quote), text, re.S), f"{quote!r}\nis not what the library says:\n{text!r}"


def test_every_row_quotes_a_message_it_is_checked_for():
    unchecked = [line for line, found in rows() if not set(found) - FRAGMENTS]
    assert not unchecked, f"rows of errors.md that quote no message: lines {unchecked}"


def test_every_trigger_has_its_row():
    quoted = {quote for _, found in rows() for quote in found}
    assert set(TRIGGERS) <= quoted, sorted(set(TRIGGERS) - quoted)


def integer_quotes(document):
    """The messages about integers a document quotes, in backticks or double quotes, each joined
    across the lines it is wrapped over."""
    text = re.sub(r"[ \t]*\n[ \t]*", " ", (ERRORS.parent / document).read_text())
    spans = re.findall(r"`([^`]+)`", text)
    double = re.findall(r'"([^"]+)"', re.sub(r"`[^`]+`", "", text))  # a quote mark in code quotes nothing
    return [q for q in spans + double if "integer" in q]


def elided(quote):
    """The quote as a regular expression in which only `...` stands for other text: a value it
    gives (1.0, or <setting>) must be the one a checked quote gives."""
    return "".join(".*?" if part == "..." else re.escape(part) for part in re.split(r"(\.\.\.)", quote))


def one_of(quote, checked):
    """Whether the quote is one of the checked quotes, either leaving out with `...` what the
    other gives."""
    return any(re.fullmatch(elided(c), quote, re.S) or re.fullmatch(elided(quote), c, re.S) for c in checked)


# What the guarantees and the differences say of whole numbers is checked where errors.md is: a
# message about an integer they quote is one whose row is matched against the library's text, so
# they never quote a refusal (of a whole float, say) that the library no longer gives.
@pytest.mark.parametrize("document", ["guarantees.md", "differences.md", "parameters.md"])
def test_the_documents_quote_the_integer_messages_the_library_gives(document):
    checked = [quote for _, found in rows() for quote in found if quote in TRIGGERS]
    quoted = integer_quotes(document)
    unchecked = [quote for quote in quoted if not one_of(quote, checked)]
    assert not unchecked, f"{document} quotes messages errors.md does not check: {unchecked}"


@pytest.mark.parametrize("quote, text, meant", [
    ("a <n> b ... c", "a 12 b 2 3 c", True),
    ("KeyError: \"<dictionary> has no key '<key>'\"", "KeyError: \"p has no key 'q'\"", True),
    ("not <type>", "not tuple", True),
    ("not <type>", "not (1, 2)", False),  # a value where the row says a type
    ("'<path>' lies below", "'/tmp/a b/c' lies below", False),
    ("'<folder>/<name>' belongs to <user>", "'/tmp/x/.s.partial' belongs to uid 1001", True),
    ("'<folder>/<name>' belongs to <user>", "'/tmp/x/.s.partial' belongs to someone", False),
    ("DATES lists '<date>' more", "DATES lists 'tomorrow' more", False),
    ("got <value>", "got 10.5", True),
    ("<rows> off", "1 row off", True),
    ("<rows> off", "12 rows off", True),
    ("<rows> off", "1 rows off", False),
    ("<rows> off", "2 row off", False),
    ("got <value>", "got ten", False),
    ("renamed '<out>/output/<hidden>'", "renamed '/tmp/o/output/a/.run.txt.Ab3dEf6hIj9k.partial'", True),
    ("renamed '<out>/output/<hidden>'", "renamed '/tmp/o/output/a/run.txt'", False),  # a name, not a hidden one
    ("a label column is named ret-<horizon> (ret-60)", "a label column is named ret-<horizon> (ret-60)", True),
    ("a label column is named ret-<horizon> (ret-60)", "a label column is named ret-60 (ret-60)", False),
    ("'<folder>/<staging name>'", "'/tmp/t/.t.0ZozGRgMN1gY.partial'", True),
    ("'<folder>/<staging name>'", "'/tmp/t/.archive-staging-0.partial'", True),
    ("'<folder>/<staging name>'", "'/tmp/t/.t.partial'", False),  # the user's own hidden name, not the library's
    ("is <what>, put there", "is a folder of uid 1002's, put there", True),
    ("is <what>, put there", "is a folder of someone's, put there", False),
])
def test_a_placeholder_stands_only_for_what_it_names(quote, text, meant):
    assert bool(re.fullmatch(whole(quote), text)) is meant
