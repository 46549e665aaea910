"""The daily pipeline reads, derives and keeps only the tables its steps read, where every step
is the library's own, and of the tables only the feature step reads, the rows up to the run day's
end: the tables it keeps, the features, the expression plan and the records are those of the
whole map, bit for bit; a step a driver replaced gets the whole map, and so does a caller of
read_data_to_features_map."""
import copy
import shutil

import numpy as np
import pandas as pd
import pytest
import zstandard

import ravelquist._ext as rq

from support.pipeline_params import run_params
from support.plans import OWN, REF, every_family

SPOT_FEED = {"exchange": "Binance", "market": "Spot", "is_trade": False}


@pytest.fixture(scope="module")
def market(generated_market):
    """Three symbols (one delisted on each feed) over three days, a trade day file missing."""
    return generated_market(symbols=3, days=3, seed=31, delisted=True, missing_day=True)


def day_params(info, **feature):
    """The data and feature settings of the middle date, both feeds read."""
    data, features, _, _ = run_params(info)
    date = info["dates"][1]
    data = dict(data, date=date, feeds=data["feeds"] + [SPOT_FEED])
    return data, dict(features, date=date, **feature)


def assert_same_table(got, want, name):
    assert list(got.columns) == list(want.columns) and got.columns.name == want.columns.name, name
    assert got.index.equals(want.index) and got.index.name == want.index.name, name
    assert list(got.dtypes) == list(want.dtypes), name
    assert np.ascontiguousarray(got.to_numpy()).tobytes() == np.ascontiguousarray(want.to_numpy()).tobytes(), name


# The series the label step reads, handed on by the feature step whole.
LABEL_SERIES = ["price", "move", "funding_rate", "funding_time"]


def assert_kept_as_read(part, whole, date):
    """Each kept table is the whole map's, or its rows up to the date's end (the next midnight),
    which is all the feature step reads of it; the label step's series are whole."""
    day_end = (pd.Timestamp(date) + pd.Timedelta(days=1)).value
    assert all(len(part[name]) == len(whole[name]) for name in LABEL_SERIES)
    cut = [name for name in part if len(part[name]) < len(whole[name])]
    for name in part:
        assert_same_table(part[name], whole[name].loc[:day_end] if name in cut else whole[name], name)
    return cut


def assert_same_map(got, want):
    assert list(got) == list(want)
    for name in want:
        assert_same_table(got[name], want[name], name)


# A merge step of 1 reads the reader's running copies ("c" series) themselves; longer ones are
# merged from the 10-second tables; the expression engine's simulator reads every raw series.
PLANS = {
    "every family": dict(features=every_family(), is_validating=False),
    "every family, validated by the engine": dict(features=every_family(), is_validating=True),
    "running copies at merge step 1": dict(features={"volume": [[1, 60, OWN, REF]], "bbo_idq": [[1, 60, OWN]]},
                                           is_validating=False),
    "the calendar alone": dict(features={"time": [[]]}, is_validating=False),
    "no family": dict(features={}, is_validating=False),
    "a selector keeping a few": dict(features=every_family(), is_validating=False,
                                     selector={"method": "keep", "patterns": ["volume", "rsi"]}),
}


@pytest.mark.parametrize("plan", list(PLANS))
def test_the_pipelines_reader_keeps_what_its_steps_read_and_they_compute_the_same(market, restore_constants,
                                                                                  qev_engine, plan):
    restore_constants.DATES = market["dates"][1:2]
    data, feature = day_params(market, **PLANS[plan])
    part, part_issues, left_out = rq._read_features_map_for_steps(data, feature)
    # the caller's own read, after the pipeline's: every key, the running copies among them
    whole, issues = rq.data.read_data_to_features_map(data)
    assert part_issues == issues
    assert any(".c" in key for key in whole) and left_out
    assert list(part) == [key for key in whole if key not in left_out]
    assert set(left_out) <= set(whole)
    assert assert_kept_as_read(part, whole, data["date"]) or plan == "no family"

    got = rq._add_features_without_keys(part, copy.deepcopy(issues), feature, left_out)
    want = rq.feature.add_features(whole, copy.deepcopy(issues), feature)
    assert_same_map(got[0], want[0])
    assert_same_map(got[1], want[1])
    assert (got[2] is None) == (want[2] is None)
    if want[2] is not None:
        assert got[2].to_dict() == want[2].to_dict()
    assert got[3] == want[3]
    if plan == "running copies at merge step 1":
        assert any(".c" in key for key in part)


# Settings that change which raw series each derived one comes from: another price and move
# source, a raw name the files lack, and a raw name whose key is that of another one's running
# copy ("cmclose" beside "mclose"), which the running copy then overwrites.
CONSTANTS = {
    "another price and move source": {"PRICE_SOURCE": "close", "MOVE_SOURCE": "bc"},
    "a raw name the files lack": {"RAW_INDEX_FEATURES": ["index_price", "mark_price"]},
    "a raw key a running copy overwrites": {
        "RAW_BBO_FEATURES": ["mopen", "mhigh", "mlow", "mclose", "bid_p", "ask_p", "bid_q", "ask_q", "bid_idq",
                             "ask_idq", "mc", "bbo_mid_move", "cmclose"]},
}


@pytest.mark.parametrize("constants", list(CONSTANTS))
def test_settings_that_move_the_sources_keep_what_is_read(market, restore_constants, constants):
    for name, value in CONSTANTS[constants].items():
        setattr(restore_constants, name, value)
    restore_constants.DATES = market["dates"][1:2]
    plan = {"time": [[]], "volume": [[1, 60, OWN, REF], [6, 600, OWN, REF]], "rsi": [[6, 60, OWN]]}
    data, feature = day_params(market, features=plan, is_validating=False)
    part, part_issues, left_out = rq._read_features_map_for_steps(data, feature)
    whole, issues = rq.data.read_data_to_features_map(data)
    assert part_issues == issues and left_out
    assert_kept_as_read(part, whole, data["date"])
    got = rq._add_features_without_keys(part, copy.deepcopy(issues), feature, left_out)
    want = rq.feature.add_features(whole, copy.deepcopy(issues), feature)
    assert_same_map(got[0], want[0])
    assert got[3] == want[3]


def test_the_daily_pipeline_gives_the_tables_of_the_whole_map(market, restore_constants, qev_engine, monkeypatch):
    """The same date through the pipeline of the library's own steps, and with the label step
    replaced by a driver's (which reads the whole map), gives the same bytes."""
    restore_constants.DATES = market["dates"][1:2]
    data, feature, ret, sampler = (dict(p, date=market["dates"][1]) for p in run_params(market))
    data["feeds"] = data["feeds"] + [SPOT_FEED]
    feature = dict(feature, features=every_family(), is_validating=False)
    own = rq.parallel.prepare_daily_full_features_df_impl(data, feature, ret, sampler)
    label_step = rq.label.calculate_return
    monkeypatch.setattr(rq.label, "calculate_return", lambda *args: label_step(*args))
    replaced = rq.parallel.prepare_daily_full_features_df_impl(data, feature, ret, sampler)
    assert len(own[0]) > 0
    assert_same_table(own[0], replaced[0], "full")
    assert own[3] == replaced[3]


def keys_seen(seen):
    """A step's wrapper that keeps the keys of the map it is given."""

    def wrap(step):
        def wrapped(*args, **kwargs):
            map_ = next(a for a in args if isinstance(a, dict) and "price" in a)
            seen.append(set(map_))
            return step(*args, **kwargs)

        return wrapped

    return wrap


def replace_feature_step(monkeypatch, wrap):
    monkeypatch.setattr(rq.feature, "add_features", wrap(rq.feature.add_features))


def patch_built_in_method(monkeypatch, wrap):
    cls = rq.feature.PYFeatureCalculator
    monkeypatch.setattr(cls, "add_features", wrap(cls.add_features))


def patch_family_method(monkeypatch, wrap):
    cls = rq.feature.PYFeatureCalculator
    monkeypatch.setattr(cls, "add_volume_features", wrap(cls.add_volume_features))


def replace_expression_calculator(monkeypatch, wrap):
    class Recording(rq.feature.QEVFeatureCalculator):
        add_features = wrap(rq.feature.QEVFeatureCalculator.add_features)

    monkeypatch.setattr(rq.feature, "QEVFeatureCalculator", Recording)


@pytest.mark.parametrize("replace", [replace_feature_step, patch_built_in_method, patch_family_method,
                                     replace_expression_calculator])
def test_a_step_a_driver_replaced_gets_the_whole_map(market, restore_constants, qev_engine, monkeypatch, replace):
    restore_constants.DATES = market["dates"][1:2]
    data, feature, ret, sampler = (dict(p, date=market["dates"][1]) for p in run_params(market))
    data["feeds"] = data["feeds"] + [SPOT_FEED]
    feature = dict(feature, features={"volume": [[6, 600, OWN, REF]]}, is_validating=False)
    whole = set(rq.data.read_data_to_features_map(data)[0])
    seen = []
    replace(monkeypatch, keys_seen(seen))
    rq.parallel.prepare_daily_full_features_df_impl(data, feature, ret, sampler)
    assert seen and all(keys >= whole for keys in seen)


def rewrite_day_file(path, change):
    text = zstandard.ZstdDecompressor().decompressobj().decompress(path.read_bytes()).decode()
    path.write_bytes(zstandard.ZstdCompressor().compress(change(text.splitlines()).encode()))


def drop_column(name):
    def change(lines):
        at = lines[0].split(",").index(name)
        return "\n".join(",".join(c for i, c in enumerate(line.split(",")) if i != at) for line in lines) + "\n"

    return change


def spoil_cell(name):
    def change(lines):
        at = lines[0].split(",").index(name)
        row = lines[5].split(",")
        row[at] = "1.2.3"
        lines[5] = ",".join(row)
        return "\n".join(lines) + "\n"

    return change


def test_raw_columns_no_step_reads_are_still_checked_as_before(market, tmp_path, restore_constants):
    """A day file lacking a raw column the plan never reads has it recorded; one whose cell in
    such a column is no number is refused; the records are those of the whole read."""
    root = tmp_path / "md"
    shutil.copytree(market["data_dir"], root)
    symbol = market["names_map"][market["trade_symbols"][0]]
    folder = root / "main" / "binance" / "spot_vorn" / "10s"
    first, second = market["dates"][0], market["dates"][1]
    rewrite_day_file(folder / first / f"Binance_Spot_{symbol}_{first}.csv.zst",
                     drop_column(f"Binance_Spot_{symbol}.bid_l15_q_10s"))
    rewrite_day_file(folder / second / f"Binance_Spot_{symbol}_{second}.csv.zst",
                     spoil_cell(f"Binance_Spot_{symbol}.ask_l25_pq_10s"))
    restore_constants.DATES = market["dates"][1:2]
    data, feature = day_params(dict(market, data_dir=str(root)), features={"time": [[]]}, is_validating=False)
    part, part_issues, left_out = rq._read_features_map_for_steps(data, feature)
    whole, issues = rq.data.read_data_to_features_map(data)
    assert "Binance_Spot.bid_l15_q_10s" in left_out and "Binance_Spot.ask_l25_pq_10s" in left_out
    assert part_issues == issues
    texts = [entry[1] for entries in issues.values() for entry in entries]
    assert any(f"KeyError: 'Binance_Spot_{symbol}.bid_l15_q_10s'" in t for t in texts)
    assert any("1.2.3" in t for t in texts)
    assert_kept_as_read(part, whole, data["date"])
