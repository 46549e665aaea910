"""The names map and the turnovers files are read as the day files are: a file that cannot be
read costs its date, an entry of the wrong kind costs its symbol on that date, each recorded
in the date's data_issues naming the file and the key, and the other dates and symbols go on;
a mapping the names map lacks is refused before any task, naming the maps it holds."""
import math

import pandas as pd
import pytest

import ravelquist._ext as rq
from support.meta_files import (MAP, TURNOVERS, edit, entry, listed, read_date, removed, spoiled_copy, turnover,
                                written)
from support.pipeline_params import run_params

SYMBOLS = ["1000XYZUSDT", "AAAUSDT", "AABUSDT", "AACUSDT"]
TOP_TURNOVER = {"rule": "top_turnover", "count": 4}


@pytest.fixture(scope="module")
def market(generated_market):
    return generated_market(symbols=4, days=4, start_date="20240101", seed=1, plant="past")


def entry_record(shown):
    return (f"TypeError: the names map's entry 'AAAUSDT' is {shown}, not text: an entry is 'NULL' (delisted), '' "
            "(its reference symbol delisted) or the reference symbol ('spot_symbol_map' of '{MAP}'): it is not read "
            "on this date")


OTHERS = ["1000XYZUSDT", "AABUSDT", "AACUSDT"]
NO_MAP = ": no symbol is read on this date"

# (spoil, static symbols, records {key: messages}, symbols read on the trade feed); {MAP} and
# {TURNOVERS} stand for the files' paths
CASES = {
    "null entry": (entry("AAAUSDT", None), SYMBOLS, {"AAAUSDT": [entry_record("None (NoneType)")] * 2}, OTHERS),
    "number entry": (entry("AAAUSDT", 5), SYMBOLS, {"AAAUSDT": [entry_record("5 (int)")] * 2}, OTHERS),
    "NaN entry": (entry("AAAUSDT", math.nan), SYMBOLS, {"AAAUSDT": [entry_record("nan (float)")] * 2}, OTHERS),
    # the trade feed reads AAAUSDT; the reference feed cannot tell which symbol to read for it
    "reference symbol no multiplier": (entry("AAAUSDT", "AABUSDT"), SYMBOLS, {"AAAUSDT": [
        "ValueError: the names map gives 'AAAUSDT' the reference symbol 'AABUSDT', and 'AAAUSDT' less it leaves "
        "'AAAUSDT', no whole number: a reference symbol other than the trade symbol is the trade symbol less a "
        "leading multiplier ('1000XYZUSDT': 'XYZUSDT') ('spot_symbol_map' of '{MAP}'): it is not read on this "
        "date"]}, SYMBOLS),
    "list for a map": (edit(MAP, lambda held: held.__setitem__("spot_symbol_map", SYMBOLS)), SYMBOLS, {"all_symbols": [
        "TypeError: 'spot_symbol_map' of the names map '{MAP}' is a list, not a map of trade symbols to their "
        "reference symbols" + NO_MAP]}, []),
    "names map missing": (removed(MAP), SYMBOLS, {"all_symbols": [
        "FileNotFoundError: [Errno 2] No such file or directory: '{MAP}'" + NO_MAP]}, []),
    "names map no JSON": (written(MAP, "{oops"), SYMBOLS, {"all_symbols": [
        "JSONDecodeError: Expecting property name enclosed in double quotes: line 1 column 2 (char 1) (the names map "
        "'{MAP}')" + NO_MAP]}, []),
    "turnovers missing": (removed(TURNOVERS), [], {"dynamic_symbols": [
        "FileNotFoundError: [Errno 2] No such file or directory: '{TURNOVERS}'"]}, []),
    "turnover as text": (turnover("AAAUSDT", "12"), [], {"dynamic_symbols": [
        "TypeError: the turnovers file '{TURNOVERS}' gives 'AAAUSDT' the turnover '12' (str): a turnover is a "
        "number"]}, []),
    # ranked last, so the top three are the others
    "turnover NaN": (turnover("AAAUSDT", math.nan), [], {"dynamic_symbols": [
        "InvalidTurnoverWarning: the turnovers file '{TURNOVERS}' gives 'AAAUSDT' the turnover NaN: it is ranked "
        "last"]}, OTHERS),
    "turnovers symbol the map lacks": (listed("ZZZUSDT", 1e15), [], {"ZZZUSDT": [
        "KeyError: 'ZZZUSDT' is not in the names map ('spot_symbol_map' of '{MAP}'): it is not read on this "
        "date"] * 2}, SYMBOLS),
}


@pytest.mark.parametrize("case", list(CASES))
def test_a_names_map_or_turnovers_file_that_cannot_be_used_is_recorded_naming_the_file_and_key(market, tmp_path,
                                                                                               case):
    spoil, static_symbols, records, read = CASES[case]
    root = spoiled_copy(market["data_dir"], tmp_path / "market", spoil)
    count = {"turnover NaN": 3, "turnovers symbol the map lacks": 5}.get(case, 4)
    features_map, issues = read_date(root, static_symbols, count)
    paths = {"MAP": f"{root}/{MAP}", "TURNOVERS": f"{root}/{TURNOVERS}"}
    assert {key: [message for _, message in entries] for key, entries in issues.items()} == {
        key: [message.format(**paths) for message in messages] for key, messages in records.items()}
    # a date that reads no symbol has no table
    assert (list(features_map["price"].columns) if features_map else []) == read
    assert ("Binance_Spot.price" in features_map) == bool(read)


def test_a_date_whose_turnovers_are_missing_costs_that_date_only(market, tmp_path, restore_constants):
    root = spoiled_copy(market["data_dir"], tmp_path / "market", removed("meta_info/20240102/Binance_20240102.json"))
    restore_constants.DATES = ["20240102", "20240103"]
    data, feature, label, sampler = run_params(dict(market, data_dir=str(root), trade_symbols=[]))
    data["dynamic_symbols"] = TOP_TURNOVER
    feature.update(features={"rsi": [[6, 60, "Binance_LinearSwap"]]}, is_validating=False)
    full, _, _, issues, _ = rq.parallel.prepare_full_features_df(None, rq.parallel.prepare_daily_full_features_df,
                                                                 data, feature, label, sampler, 1)
    ts = full.index.get_level_values("ts")
    assert len(full) > 0 and ts.max() <= pd.Timestamp("20240103").value  # the rows of 20240102's day window
    assert issues["20240103"] == {
        "all_symbols": ["DataInsufficientWarning: The day's dataset is empty: no symbol was read (see the date's data "
                        "input records)"],
        "dynamic_symbols": [f"FileNotFoundError: [Errno 2] No such file or directory: "
                            f"'{root}/meta_info/20240102/Binance_20240102.json'"]}
    assert "20240102" not in issues or "dynamic_symbols" not in issues["20240102"]


def never_called(*args):
    raise AssertionError("no task may run")


def test_a_mapping_the_names_map_lacks_is_refused_before_any_task_naming_the_maps_it_holds(market,
                                                                                           restore_constants,
                                                                                           monkeypatch):
    restore_constants.DATES = ["20240102"]
    data, feature, label, sampler = run_params(market)
    data["mapping"] = "spt"
    # the library's own task, whose steps read the mapping: its start would be too late
    monkeypatch.setattr(rq.parallel, "update_task_runs_before_running", never_called)
    with pytest.raises(KeyError) as refused:
        rq.parallel.prepare_full_features_df(None, rq.parallel.prepare_daily_full_features_df, data, feature, label,
                                             sampler, 1)
    assert refused.value.args[0] == (
        f"mapping 'spt' names the map 'spt_symbol_map', which the names map '{market['data_dir']}/{MAP}' does not "
        "hold; it holds 'spot_symbol_map' (mapping 'spot'), 'other_symbol_map' (mapping 'other')")
