"""Raw day files: reading, sources, grid placement and the empty day."""
import os

import numpy as np
import pandas as pd
import pytest
import zstandard

import ravelquist._ext as rq
from oracles.day_file import dropped_rows

data = rq.data
DAY_NS = 86400 * 10**9
MIDNIGHT_0103 = 1704240000 * 10**9


@pytest.fixture(scope="module")
def folder(tmp_path_factory, market_data):
    root = str(tmp_path_factory.mktemp("md"))
    return market_data.make_market_data(root, symbols=4, days=2, seed=3, second_source=True, missing_day=True,
                                        nan_runs=True, short_day=True)


def case(info, kind):
    return next(c for c in info["cases"] if c["kind"] == kind)


def path(info, source, symbol, day, market="LinearSwap"):
    return (f"{info['data_dir']}/{source}/binance/{market.lower()}_vorn/10s/{day}/"
            f"Binance_{market}_{symbol}_{day}.csv.zst")


def pandas_day(file):
    return pd.read_csv(file).set_index("ts").astype("float64")


def read(info, symbol, dates, sources=("main",), combined=False, market="LinearSwap", issues=None):
    issues = {} if issues is None else issues
    raw, out = data.read_raw_features(info["data_dir"], list(sources), combined, "Binance", market, symbol, dates,
                                      issues)
    assert out is issues
    return raw, issues


def as_frame(raw):
    return pd.concat(raw.values(), axis=1)


def grid(day_index, n=8640):
    return MIDNIGHT_0103 + day_index * DAY_NS + 10**10 * np.arange(1, n + 1)


def write_csv_zst(df, file):
    os.makedirs(os.path.dirname(file), exist_ok=True)
    with open(file, "wb") as f:
        f.write(zstandard.ZstdCompressor().compress(df.to_csv(index=False).encode()))


@pytest.mark.parametrize("market, symbol", [("LinearSwap", "1000XYZUSDT"), ("Spot", "XYZUSDT")])
def test_values_match_pandas_reader(folder, market, symbol):
    dates = folder["dates"]
    raw, issues = read(folder, symbol, dates, market=market)
    assert issues == {}
    got = as_frame(raw)
    expected = pd.concat([pandas_day(path(folder, "main", symbol, d, market)) for d in dates])
    assert got.index.name == "ts" and got.index.dtype == np.int64
    assert len(raw) == len(rq.tools.Constants.get_raw_features(market))
    assert all(s.dtype == np.float64 and s.name == k for k, s in raw.items())
    pd.testing.assert_frame_equal(got, expected, check_exact=True)


def test_alternative_source(folder):
    missing = case(folder, "missing_day")
    day = missing["date"]
    raw, issues = read(folder, missing["symbol"], [day], sources=("main", "backup"))
    assert issues == {missing["symbol"]: [[(0, 2, int(day)), "AlternativeDataWarning: Sources ['main'] are not "
                                           f"available for (Binance, LinearSwap, {day}), using backup instead"]]}
    pd.testing.assert_frame_equal(as_frame(raw), pandas_day(path(folder, "backup", missing["symbol"], day)))


def test_no_source_gives_empty_day_and_one_entry_per_source(folder):
    day = folder["dates"][0]
    raw, issues = read(folder, "AAAUSDT", [day], sources=("nowhere", "elsewhere"))
    entries = issues["AAAUSDT"]
    assert [e[0] for e in entries] == [(0, 2, int(day))] * 2
    assert entries[0][1].startswith("FileNotFoundError: ") and "nowhere" in entries[0][1]
    assert "elsewhere" in entries[1][1]
    frame = as_frame(raw)
    np.testing.assert_array_equal(frame.index, grid(0))
    assert frame.isna().all().all() and len(frame.columns) == 37


def test_no_sources_at_all(folder):
    raw, issues = read(folder, "AAAUSDT", folder["dates"], sources=())
    assert issues == {} and as_frame(raw).shape == (2 * 8640, 37)


def test_combined_sources_fill_absent_cells(folder):
    nan_run = case(folder, "nan_run")
    symbol, day = nan_run["symbol"], nan_run["date"]
    lo, hi = nan_run["detail"]
    raw, issues = read(folder, symbol, [day], sources=("main", "backup"), combined=True)
    assert issues == {}
    got = as_frame(raw)
    main, backup = pandas_day(path(folder, "main", symbol, day)), pandas_day(path(folder, "backup", symbol, day))
    expected = main.fillna(backup)
    pd.testing.assert_frame_equal(got, expected)
    bid_q = f"Binance_LinearSwap_{symbol}.bid_q_10s"
    assert got[bid_q].iloc[lo] == backup[bid_q].iloc[lo]  # filled from backup
    assert got[bid_q].iloc[0] == main[bid_q].iloc[0] != backup[bid_q].iloc[0]  # present value kept


def test_combined_with_first_source_missing(folder):
    missing = case(folder, "missing_day")
    raw, issues = read(folder, missing["symbol"], [missing["date"]], sources=("main", "backup"), combined=True)
    [[key, message]] = issues[missing["symbol"]]
    assert key == (0, 2, int(missing["date"])) and message.startswith("FileNotFoundError: ")
    pd.testing.assert_frame_equal(as_frame(raw), pandas_day(path(folder, "backup", missing["symbol"], missing["date"])))


def test_combined_fill_matches_timestamps_not_positions(folder, tmp_path):
    symbol, day = "1000XYZUSDT", folder["dates"][0]
    full = pd.read_csv(path(folder, "main", symbol, day))
    col = full.columns[14]  # mclose
    main = full.iloc[10:].copy()  # the first 10 steps are missing from main
    main.loc[main.index[5], col] = np.nan  # step 15
    backup = full.copy()
    backup[col] = backup[col] + 1.0
    info = dict(folder, data_dir=str(tmp_path))
    write_csv_zst(main, path(info, "a", symbol, day))
    write_csv_zst(backup, path(info, "b", symbol, day))
    got = as_frame(read(info, symbol, [day], sources=("a", "b"), combined=True)[0])
    assert got[col].iloc[15] == full[col].iloc[15] + 1.0  # backup's row of the same timestamp
    assert got.iloc[:10].isna().all().all()  # rows main lacks are not taken from backup
    pd.testing.assert_series_equal(got[col].iloc[16:], full[col].iloc[16:].set_axis(got.index[16:]),
                                   check_names=False)


def test_short_day_is_placed_on_the_grid(folder):
    short = case(folder, "short_day")
    raw, _ = read(folder, short["symbol"], folder["dates"])
    got = as_frame(raw)
    np.testing.assert_array_equal(got.index, np.concatenate([grid(0), grid(1)]))
    n = short["detail"]
    assert got.iloc[n:8640].isna().all().all()
    pd.testing.assert_frame_equal(got.iloc[:n], pandas_day(path(folder, "main", short["symbol"], short["date"])))


def test_unsorted_duplicate_and_off_grid_rows(folder, tmp_path):
    symbol, day = "1000XYZUSDT", folder["dates"][0]
    full = pd.read_csv(path(folder, "main", symbol, day))
    dup = full.iloc[[3]].copy()
    dup.iloc[0, 1:] = -1.0  # a later repeat of step 4 is dropped
    off = full.iloc[[0]].copy()
    off["ts"] += 5 * 10**9  # between two steps
    before = full.iloc[[0]].copy()
    before["ts"] -= 10**10  # midnight belongs to the day before
    shuffled = pd.concat([full.iloc[100:].iloc[::-1], full.iloc[:100], dup, off, before])
    info = dict(folder, data_dir=str(tmp_path))
    write_csv_zst(shuffled, path(info, "main", symbol, day))
    raw, issues = read(info, symbol, [day])
    pd.testing.assert_frame_equal(as_frame(raw), pandas_day(path(folder, "main", symbol, day)))
    # the swapped rows are placed; the repeat, the off-grid row and midnight are recorded
    assert issues == {symbol: [[(0, 2, int(day)), m] for m in dropped_rows(shuffled.to_csv(index=False).encode(),
                                                                           grid(0))]}
    assert len(issues[symbol]) == 3


@pytest.mark.parametrize("symbol", ["../escape/XYZUSDT", "a/b", "a\\b", "..", "/abs"])
def test_symbol_leaving_the_data_folder_is_not_read(tmp_path, symbol):
    # a file the path would reach if the symbol were used as it is
    outside = tmp_path / "outside"
    outside.mkdir()
    day = "20240103"
    raw, issues = data.read_raw_features(str(tmp_path / "root"), ["main"], False, "Binance", "LinearSwap", symbol,
                                         [day], {})
    [[key, message]] = issues[symbol]
    assert key == (0, 2, 20240103) and message.startswith("ValueError: ")
    assert as_frame(raw).isna().all().all()


@pytest.mark.parametrize("content, kind", [
    (b"not zstd at all", "ZstdError"),
    (zstandard.ZstdCompressor().compress(b"ts,a\n1,2,3\n"), "ParserError"),
    (zstandard.ZstdCompressor().compress(b""), "EmptyDataError"),
])
def test_unreadable_file_kinds_are_recorded(tmp_path, folder, content, kind):
    info = dict(folder, data_dir=str(tmp_path))
    file = path(info, "main", "AAAUSDT", "20240103")
    os.makedirs(os.path.dirname(file))
    with open(file, "wb") as f:
        f.write(content)
    raw, issues = read(info, "AAAUSDT", ["20240103"])
    [[key, message]] = issues["AAAUSDT"]
    assert message.split(": ")[0] == kind
    assert as_frame(raw).isna().all().all()


def test_text_that_is_no_number_is_recorded(tmp_path, folder):
    info = dict(folder, data_dir=str(tmp_path))
    write_csv_zst(pd.DataFrame({"ts": grid(0, 2), "Binance_LinearSwap_AAAUSDT.mclose_10s": ["1.5", "abc"]}),
                  path(info, "main", "AAAUSDT", "20240103"))
    file = path(info, "main", "AAAUSDT", "20240103")
    raw, issues = read(info, "AAAUSDT", ["20240103"])
    assert issues == {"AAAUSDT": [[(0, 2, 20240103), "ValueError: could not convert string to float: 'abc', at line 3 "
                                   f"of the day file '{file}', in column 'Binance_LinearSwap_AAAUSDT.mclose_10s'"]]}
    assert as_frame(raw).isna().all().all()


def test_empty_day_frame():
    df = data.create_empty_dataframe("20240103", "Binance", "Spot", "ABCUSDT")
    names = rq.tools.Constants.get_raw_features("Spot")
    assert list(df.columns) == ["ts"] + [f"Binance_Spot_ABCUSDT.{n}" for n in names]
    assert df["ts"].dtype == np.int64 and (df.dtypes.iloc[1:] == np.float64).all()
    np.testing.assert_array_equal(df["ts"], grid(0))
    assert df.index.equals(pd.RangeIndex(8640)) and df.iloc[:, 1:].isna().all().all()


def test_index_name_as_set(tmp_path, folder, restore_constants):
    restore_constants.INDEX_NAME = "time"
    info = dict(folder, data_dir=str(tmp_path))
    write_csv_zst(pd.DataFrame({"time": grid(0, 2), "Binance_LinearSwap_AAAUSDT.mclose_10s": [1.5, 2.5]}),
                  path(info, "main", "AAAUSDT", "20240103"))
    raw, issues = read(info, "AAAUSDT", ["20240103"])
    price = raw["Binance_LinearSwap_AAAUSDT.mclose_10s"]
    assert issues == {} and price.index.name == "time" and list(price.iloc[:2]) == [1.5, 2.5]
    assert data.create_empty_dataframe("20240103", "Binance", "Spot", "ABCUSDT").columns[0] == "time"


def test_two_days_one_empty(folder):
    missing = case(folder, "missing_day")
    raw, issues = read(folder, missing["symbol"], folder["dates"])
    got = as_frame(raw)
    assert got.shape == (2 * 8640, 37)
    assert got.iloc[8640:].isna().all().all() and got.iloc[:8640].notna().any().all()
    assert issues[missing["symbol"]][0][1].startswith("FileNotFoundError: ")


T0, T1, T2 = (MIDNIGHT_0103 + k * 10**10 for k in (1, 2, 3))
# not the price column, whose zero, negative and infinite values are recorded
COL = "Binance_LinearSwap_AAAUSDT.mopen_10s"


@pytest.mark.parametrize("text", [
    f"ts,{COL}\n{T0},0.1\n{T1},1e-5\n{T2},-3.25\n",
    f"\ufeffts,{COL}\r\n{T0},1.7976931348623157e308\r\n\r\n{T1},0.30000000000000004\r\n",
    f'"ts","{COL}"\n{T0},"2.5"\n{T1},NA\n{T2},\n',
    f"ts,{COL},other\n{T0},inf,1\n{T1}, 7.125 ,NULL\n{T2},+4\n",
    f"ts,{COL}\n{T0},123456789012345678\n{T1},0.000000000000000000001\n{T2},-0\n",
    f"{COL},ts\n5e-324,{T1}\n1.5,{T0}\n",
    f"ts,{COL}\n{T0},0.1234567890123456789\n{T1},98765.432109876543\n{T2},1E5\n",
    f"ts,{COL}\n{T0},123456789012345678\n{T1},9007199254740993\n",  # whole numbers only: read as integers
    f"ts,{COL}\n{T0},123456789012345678\n{T1},\n{T2},9007199254740993\n",  # one missing: read as floats
    f"ts,{COL}\n{T0},1e-320\n{T1}, -2.5e-3 \n{T2},12345678901234567890123\n",
])
def test_cells_read_as_pandas_reads_them(tmp_path, folder, text):
    info = dict(folder, data_dir=str(tmp_path))
    file = path(info, "main", "AAAUSDT", "20240103")
    os.makedirs(os.path.dirname(file))
    with open(file, "wb") as f:
        f.write(zstandard.ZstdCompressor().compress(text.encode()))
    raw, issues = read(info, "AAAUSDT", ["20240103"])
    assert issues == {}
    expected = pandas_day(file).reindex(grid(0))
    got = as_frame(raw)
    pd.testing.assert_frame_equal(got, expected, check_exact=True, check_index_type=False)
