"""Rows a day file holds that the day's grid cannot: each is recorded in `data_issues` for
its source and day, with the count and the first such timestamp; the rows the grid holds
keep their values."""
import io
import os

import numpy as np
import pandas as pd
import pytest
import zstandard

import ravelquist._ext as rq
from oracles.day_file import dropped_rows

data = rq.data
DAY = "20240103"
MIDNIGHT = 1704240000 * 10**9
STEP = 10**10
GRID = MIDNIGHT + STEP * np.arange(1, 8641)
T = [int(t) for t in GRID[:6]]
COL = "Binance_LinearSwap_AAAUSDT.mclose_10s"
KEY = (0, 2, int(DAY))


def path(root, source, day=DAY, symbol="AAAUSDT"):
    return f"{root}/{source}/binance/linearswap_vorn/10s/{day}/Binance_LinearSwap_{symbol}_{day}.csv.zst"


def write(root, source, text, day=DAY):
    file = path(root, source, day)
    os.makedirs(os.path.dirname(file), exist_ok=True)
    with open(file, "wb") as f:
        f.write(zstandard.ZstdCompressor().compress(text.encode()))


def read(root, sources=("main",), combined=False, days=(DAY,)):
    raw, issues = data.read_raw_features(str(root), list(sources), combined, "Binance", "LinearSwap", "AAAUSDT",
                                         list(days), {})
    return pd.concat(raw.values(), axis=1), issues


def rows(*pairs):
    return f"ts,{COL}\n" + "".join(f"{ts},{v}\n" for ts, v in pairs)


def kept_on_grid(text):
    """pandas' reading of the file, first row of each grid timestamp, on the grid."""
    day = pd.read_csv(io.BytesIO(text.encode()), dtype={"ts": str}, keep_default_na=False)
    day = day[day["ts"].str.fullmatch(r"\s*\+?[0-9]+\s*")]
    day = day.assign(ts=day["ts"].astype("int64")).set_index("ts")[COL].astype("float64")
    day = day[day.index.isin(GRID) & ~day.index.duplicated()]
    return day.reindex(GRID)


CASES = {
    # the issue's file: a repeated row, an off-grid row and two swapped rows
    "repeat, off grid, swap": rows((T[0], 1), (T[2], 3), (T[1], 2), (T[1], 9), (T[3] + 5 * 10**9, 7), (T[4], 5)),
    "midnight and the next midnight": rows((MIDNIGHT, 1), (T[0], 2), (int(GRID[-1]), 3), (int(GRID[-1]) + STEP, 4)),
    "within the first interval": rows((MIDNIGHT + 1, 1), (T[0] - 1, 2), (T[0], 3)),
    "int64 limits": rows((2**63 - 1, 1), (-(2**63), 2), (T[0], 3)),
    "repeats of repeats": rows((T[1], 1), (T[1], 2), (T[0], 3), (T[1], 4), (T[0], 5)),
    "a non-numeric timestamp": rows((T[0], 1), ("abc", 2), (T[1], 3), ("", 4), ("1.5", 5)),
    # read exactly, not through a double (which would put it on the grid)
    "a row that is only '+'": f"ts,{COL}\n{T[0]},1\n+\n{T[1]},2\n",
    "signed timestamps with blanks": rows((f" +{T[0] + 1} ", 1), (f"+{T[1]}", 2), (f" {T[1] + 256}", 3)),
    "microseconds, the whole day": rows(*((int(t) // 1000, k) for k, t in enumerate(GRID))),
    "another day, the whole day": rows(*((int(t) + 86400 * 10**9, k) for k, t in enumerate(GRID))),
    "seconds": rows(*((int(t) // 10**9, k) for k, t in enumerate(GRID[:50]))),
}


@pytest.mark.parametrize("name", CASES)
def test_rows_off_the_grid_are_recorded(tmp_path, name):
    text = CASES[name]
    write(tmp_path, "main", text)
    got, issues = read(tmp_path)
    expected = dropped_rows(text.encode(), GRID)
    assert expected, "every case drops a row"
    assert issues == {"AAAUSDT": [[KEY, m] for m in expected]}
    np.testing.assert_array_equal(got[COL].to_numpy(), kept_on_grid(text).to_numpy())


def test_messages_name_count_reason_and_first_timestamp(tmp_path):
    # the first of each reason in file order, not the smallest
    write(tmp_path, "main", rows((T[3], 1), (T[3], 2), (T[2], 3), (T[2], 4), (T[3] + 1, 5), (T[1] + 1, 6),
                                (17, 7), (T[0], 8), ("x" * 100, 9)))
    got, issues = read(tmp_path)
    assert issues["AAAUSDT"] == [[KEY, m] for m in [
        "DroppedRowsWarning: source 'main': 1 row without a whole-number timestamp, the first at ts '"
        + "x" * 40 + "...'",
        "DroppedRowsWarning: source 'main': 1 row outside the day, the first at ts 17",
        f"DroppedRowsWarning: source 'main': 2 rows off the 10-second grid, the first at ts {T[3] + 1}",
        "DroppedRowsWarning: source 'main': 2 rows repeating an earlier row's timestamp (the earlier row is "
        f"kept), the first at ts {T[3]}",
    ]]
    assert got[COL].iloc[[0, 2, 3]].tolist() == [8, 3, 1]


@pytest.mark.parametrize("cell, shown", [
    ("abc", "'abc'"), ("x" * 40, "'" + "x" * 40 + "'"), ("x" * 41, "'" + "x" * 40 + "...'"),
    ("x" * 39 + "\u00e9" * 3, "'" + "x" * 39 + "...'"),  # never cut inside a character
    ("\u00e9" * 30, "'" + "\u00e9" * 20 + "...'"), ("\u20ac" * 20, "'" + "\u20ac" * 13 + "...'"),
])
def test_a_timestamp_cell_that_is_no_number_is_shown_cut(tmp_path, cell, shown):
    write(tmp_path, "main", rows((T[0], 1), (cell, 2)))
    _, issues = read(tmp_path)
    assert issues["AAAUSDT"] == [[KEY, "DroppedRowsWarning: source 'main': 1 row without a whole-number timestamp, "
                                       f"the first at ts {shown}"]]


def test_a_whole_day_in_microseconds_is_not_lost_silently(tmp_path):
    # the whole day lies outside its grid: every value absent, and one record says so
    write(tmp_path, "main", CASES["microseconds, the whole day"])
    got, issues = read(tmp_path)
    assert got.isna().all().all()
    assert issues == {"AAAUSDT": [[KEY, "DroppedRowsWarning: source 'main': 8640 rows outside the day, the first "
                                        f"at ts {T[0] // 1000}"]]}


def test_clean_day_records_nothing(tmp_path):
    # prices above 0: a zero price is recorded as well
    write(tmp_path, "main", rows(*((int(t), k + 1) for k, t in enumerate(GRID))))
    got, issues = read(tmp_path)
    assert issues == {} and got[COL].notna().all()


def test_each_source_records_its_own_rows(tmp_path):
    write(tmp_path, "main", rows((T[0], 1), (T[0], 2), (T[1], np.nan)))
    write(tmp_path, "backup", rows((T[1], 5), (T[1] + 1, 6)))
    got, issues = read(tmp_path, ("main", "backup"), combined=True)
    assert issues["AAAUSDT"] == [
        [KEY, "DroppedRowsWarning: source 'main': 1 row repeating an earlier row's timestamp (the earlier row is "
              f"kept), the first at ts {T[0]}"],
        [KEY, f"DroppedRowsWarning: source 'backup': 1 row off the 10-second grid, the first at ts {T[1] + 1}"],
    ]
    assert got[COL].iloc[:2].tolist() == [1, 5]


def test_alternative_source_warning_comes_first(tmp_path):
    write(tmp_path, "backup", rows((T[0], 1), (T[0] + 1, 2)))
    _, issues = read(tmp_path, ("main", "backup"))
    assert [m.split(":")[0] for _, m in issues["AAAUSDT"]] == ["AlternativeDataWarning", "DroppedRowsWarning"]


def test_rows_of_a_refused_file_are_not_recorded(tmp_path):
    # the file is recorded as unreadable; its rows count for nothing
    write(tmp_path, "main", rows((T[0], 1), (T[0], "abc")))
    _, issues = read(tmp_path)
    [[_, message]] = issues["AAAUSDT"]
    assert message.startswith("ValueError: ")


def test_records_reach_the_days_data_issues(tmp_path, market_data):
    info = market_data.make_market_data(str(tmp_path / "md"), symbols=1, days=1, seed=4, start_date=DAY,
                                        feeds=["LinearSwap"])
    symbol = info["trade_symbols"][0]
    file = path(info["data_dir"], "main", symbol=symbol)
    with open(file, "rb") as f:
        text = zstandard.ZstdDecompressor().decompress(f.read()).decode()
    header, first, *rest = text.splitlines(keepends=True)
    with open(file, "wb") as f:
        f.write(zstandard.ZstdCompressor().compress((header + first + first + "".join(rest)).encode()))
    params = dict(data_dir=info["data_dir"], look_back_days=0, look_ahead_days=0, static_symbols=[symbol],
                  dynamic_symbols={"rule": None, "count": 0}, symbol_mode="any",
                  feeds=[{"exchange": "Binance", "market": "LinearSwap", "is_trade": True}], sources=["main"],
                  is_sources_combined=False, mapping="spot", date=DAY)
    _, issues = data.read_data_to_features_map(params)
    assert issues[symbol] == [[KEY, "DroppedRowsWarning: source 'main': 1 row repeating an earlier row's "
                                    f"timestamp (the earlier row is kept), the first at ts {first.split(',')[0]}"]]


# ---- prices that are no finite number above 0 --------------------------------------------------

OPEN = "Binance_LinearSwap_AAAUSDT.mopen_10s"


def priced(values, other=None):
    """A day file of the price column (and the open column) on the first rows of the grid."""
    other = other or [1.0] * len(values)
    return f"ts,{COL},{OPEN}\n" + "".join(f"{t},{v},{o}\n" for t, v, o in zip(GRID, values, other))


def bad_price_record(bad, present, listed):
    verb = "is" if bad == 1 else "are"
    return [KEY, f"InvalidPriceWarning: {bad} of the day's {present} prices ({COL}) {verb} no finite number "
                 f"above 0: {listed}"]


@pytest.mark.parametrize("values, record", [
    ([1, 2, 0, 3], bad_price_record(1, 4, f"1 row at 0, the first at ts {T[2]}")),
    ([1, -2, 0, -0.0, "inf"], bad_price_record(4, 5, f"2 rows at 0, the first at ts {T[2]}; 1 row below 0, the "
                                                     f"first at ts {T[1]}; 1 row infinite, the first at ts {T[4]}")),
    (["-inf", "", 5], bad_price_record(1, 2, f"1 row infinite, the first at ts {T[0]}")),
    ([0] * 8640, bad_price_record(8640, 8640, f"8640 rows at 0, the first at ts {T[0]}")),
])
def test_prices_that_are_no_finite_number_above_0_are_recorded_and_kept(tmp_path, values, record):
    text = priced(values)
    write(tmp_path, "main", text)
    got, issues = read(tmp_path)
    assert issues == {"AAAUSDT": [record]}
    expected = pd.read_csv(io.StringIO(text), index_col="ts")[COL].astype("float64").reindex(GRID)
    np.testing.assert_array_equal(got[COL].to_numpy(), expected.to_numpy())


def test_the_price_is_the_price_source_column(tmp_path, restore_constants):
    write(tmp_path, "main", priced([1, 2, 3], other=[0, 2, 3]))
    assert read(tmp_path)[1] == {}
    restore_constants.PRICE_SOURCE = "mopen"
    [[key, message]] = read(tmp_path)[1]["AAAUSDT"]
    assert key == KEY and message.startswith(f"InvalidPriceWarning: 1 of the day's 3 prices ({OPEN}) is ")


@pytest.mark.parametrize("route", ["core", "namespace"])
def test_bad_prices_reach_the_days_data_issues_by_either_route(tmp_path, market_data, monkeypatch, route):
    info = market_data.make_market_data(str(tmp_path / "md"), symbols=1, days=1, seed=4, start_date=DAY,
                                        feeds=["LinearSwap"])
    symbol = info["trade_symbols"][0]
    file = path(info["data_dir"], "main", symbol=symbol)
    day = pd.read_csv(file)
    column = f"Binance_LinearSwap_{symbol}.mclose_10s"
    day.loc[3, column] = 0.0
    day.to_csv(file, index=False, compression="zstd")
    if route == "namespace":
        own = data.process_raw_features
        monkeypatch.setattr(data, "process_raw_features", lambda *args: own(*args))
    params = dict(data_dir=info["data_dir"], look_back_days=0, look_ahead_days=0, static_symbols=[symbol],
                  dynamic_symbols={"rule": None, "count": 0}, symbol_mode="any",
                  feeds=[{"exchange": "Binance", "market": "LinearSwap", "is_trade": True}], sources=["main"],
                  is_sources_combined=False, mapping="spot", date=DAY)
    features_map, issues = data.read_data_to_features_map(params)
    assert issues[symbol] == [[KEY, f"InvalidPriceWarning: 1 of the day's 8640 prices ({column}) is no finite "
                                    f"number above 0: 1 row at 0, the first at ts {day['ts'][3]}"]]
    assert features_map["price"][symbol].iloc[3] == 0.0


# ---- a cell that is no number ------------------------------------------------------------------

@pytest.mark.parametrize("spoiled", ["note", "mclose"])
def test_a_cell_that_is_no_number_costs_the_day_only_in_a_column_the_run_reads(tmp_path, market_data, spoiled):
    info = market_data.make_market_data(str(tmp_path / "md"), symbols=1, days=1, seed=4, start_date=DAY,
                                        feeds=["LinearSwap"])
    symbol = info["trade_symbols"][0]
    file = path(info["data_dir"], "main", symbol=symbol)
    day = pd.read_csv(file)
    column = "note" if spoiled == "note" else f"Binance_LinearSwap_{symbol}.mclose_10s"
    day[column] = day.get(column, 1.0)
    day[column] = day[column].astype(object)
    day.loc[3, column] = "x"  # line 5 of the file, below its header
    day.to_csv(file, index=False, compression="zstd")
    params = dict(data_dir=info["data_dir"], look_back_days=0, look_ahead_days=0, static_symbols=[symbol],
                  dynamic_symbols={"rule": None, "count": 0}, symbol_mode="any",
                  feeds=[{"exchange": "Binance", "market": "LinearSwap", "is_trade": True}], sources=["main"],
                  is_sources_combined=False, mapping="spot", date=DAY)
    features_map, issues = data.read_data_to_features_map(params)
    prices = features_map["price"][symbol]
    if spoiled == "note":  # a column the run does not read: the day is kept whole
        assert issues == {} and prices.notna().all()
    else:
        assert issues[symbol] == [[KEY, f"ValueError: could not convert string to float: 'x', at line 5 of the day "
                                        f"file '{file}', in column '{column}'"]]
        assert prices.isna().all()
