"""Day files that are cut, oddly written, oversized or wrong: each gives the values pandas'
reader gives, a recorded data issue, or a clear Python error; never a crash or a hang."""
import contextlib
import io
import os
import re
import signal
import socket

import numpy as np
import pandas as pd
import pytest
import zstandard

import ravelquist._ext as rq
from oracles.day_file import dropped_rows

data = rq.data
DAY = "20240103"
MIDNIGHT = 1704240000 * 10**9
T0, T1, T2 = (MIDNIGHT + k * 10**10 for k in (1, 2, 3))
COL = "Binance_LinearSwap_AAAUSDT.mclose_10s"
GRID = pd.Index(MIDNIGHT + 10**10 * np.arange(1, 8641), name="ts")


def path(root, source, symbol="AAAUSDT", day=DAY, market="LinearSwap"):
    return f"{root}/{source}/binance/{market.lower()}_vorn/10s/{day}/Binance_{market}_{symbol}_{day}.csv.zst"


def write(file, content):
    os.makedirs(os.path.dirname(file), exist_ok=True)
    with open(file, "wb") as f:
        f.write(content)


def zst(text):
    return zstandard.ZstdCompressor().compress(text if isinstance(text, bytes) else text.encode())


def read(root, sources=("main",), combined=False, symbol="AAAUSDT", days=(DAY,)):
    raw, issues = data.read_raw_features(str(root), list(sources), combined, "Binance", "LinearSwap", symbol,
                                         list(days), {})
    return pd.concat(raw.values(), axis=1), issues


def pandas_on_grid(text):
    """The day as pandas reads the same bytes, on the day's grid."""
    day = pd.read_csv(io.BytesIO(text)).set_index("ts").astype("float64")
    day = day[~day.index.duplicated()]
    return day.reindex(GRID)


GOOD = f"ts,{COL}\n{T0},1.5\n{T1},2.5\n{T2},3.5\n".encode()


# ---- cut and oversized files ------------------------------------------------------

def in_file(source="main", day=DAY):
    """What a record of a day file that does not decode or parse adds: the file, below data_dir,
    and its day."""
    return f", in the day file '{path('', source, day=day)[1:]}' of the day {day}"


def stream_compressed(text):
    """Frames without a recorded size, as streaming writers (pandas' to_csv) make them."""
    buf = io.BytesIO()
    with zstandard.ZstdCompressor().stream_writer(buf, closefd=False) as w:
        w.write(text)
    return buf.getvalue()


@pytest.mark.parametrize("compress", [zst, stream_compressed])
@pytest.mark.parametrize("keep", [0.5, 0.9, 1 - 1e-9])
def test_cut_file_is_recorded_and_backup_used(tmp_path, compress, keep):
    text = GOOD + b"".join(f"{MIDNIGHT + k * 10**10},{k}.25\n".encode() for k in range(4, 3000))
    whole = compress(text)
    write(path(tmp_path, "main"), whole[:int(len(whole) * keep)])
    write(path(tmp_path, "backup"), whole)
    got, issues = read(tmp_path, ("main", "backup"), combined=True)
    [[key, message]] = issues["AAAUSDT"]
    assert key == (0, 2, int(DAY)) and message.startswith("ZstdError: ")
    pd.testing.assert_frame_equal(got, pandas_on_grid(text), check_names=False)
    _, issues = read(tmp_path, ("main", "backup"))
    assert issues["AAAUSDT"][0][1].startswith("AlternativeDataWarning: Sources ['main']")


def test_several_frames_are_read_through(tmp_path):
    write(path(tmp_path, "main"), zst(GOOD[:40]) + stream_compressed(GOOD[40:]))
    got, issues = read(tmp_path)
    assert issues == {}
    pd.testing.assert_frame_equal(got, pandas_on_grid(GOOD), check_names=False)


def with_checksum_flipped(text):
    frame = zstandard.ZstdCompressor(write_checksum=True).compress(text)
    return frame[:-1] + bytes([frame[-1] ^ 1])


SKIPPABLE = (0x184D2A50).to_bytes(4, "little") + (3).to_bytes(4, "little") + b"abc"


@pytest.mark.parametrize("content, message", [
    (b"not zstd at all", "ZstdError: zstd decompressor error: Unknown frame descriptor"),
    (with_checksum_flipped(GOOD), "ZstdError: zstd decompressor error: Restored data doesn't match checksum"),
    (zst(GOOD) + b"not zstd", "ZstdError: zstd decompressor error: Unknown frame descriptor"),
    (zst(GOOD)[:6], "ZstdError: the day file is truncated: its last frame is incomplete"),
    (SKIPPABLE + zst(GOOD) + SKIPPABLE, None),
], ids=["no frame", "checksum", "frame then no frame", "cut header", "skippable frames"])
def test_what_the_decoder_refuses_is_recorded_in_its_words(tmp_path, content, message):
    write(path(tmp_path, "main"), content)
    got, issues = read(tmp_path)
    if message is None:
        assert issues == {}
        pd.testing.assert_frame_equal(got, pandas_on_grid(GOOD), check_names=False)
    else:
        assert issues == {"AAAUSDT": [[(0, 2, int(DAY)), message + in_file()]]}
        assert got.isna().all().all()


# Each day's record names its file and day, so that a bad look-back day is told from a bad run day;
# a record that names the file already keeps its words.
def test_each_days_record_names_its_file_and_day(tmp_path):
    before, after = "20240102", "20240104"
    write(path(tmp_path, "main", day=before), b"not zstd at all")
    write(path(tmp_path, "main"), zst(GOOD))
    write(path(tmp_path, "main", day=after), zst(b""))
    write(path(tmp_path, "backup", day=after), zst(b"\r\n \n"))
    got, issues = read(tmp_path, ("main", "backup"), combined=True, days=(before, DAY, after))
    missing = path(tmp_path, "backup", day=before)
    assert issues == {"AAAUSDT": [
        [(0, 2, int(before)), "ZstdError: zstd decompressor error: Unknown frame descriptor" + in_file(day=before)],
        [(0, 2, int(before)), f"FileNotFoundError: [Errno 2] No such file or directory: '{missing}'"],
        [(0, 2, int(DAY)), f"FileNotFoundError: [Errno 2] No such file or directory: '{path(tmp_path, 'backup')}'"],
        [(0, 2, int(after)), "EmptyDataError: No columns to parse from file" + in_file(day=after)],
        [(0, 2, int(after)), "EmptyDataError: No columns to parse from file" + in_file("backup", after)],
    ]}
    assert got[COL].notna().any()


def test_text_beyond_the_limit_is_recorded(tmp_path):
    c = zstandard.ZstdCompressor().compressobj()
    zeros = b"0" * (1 << 20)
    bomb = c.compress(f"ts,{COL}\n{T0},".encode()) + b"".join(c.compress(zeros) for _ in range(300)) + c.flush()
    assert len(bomb) < 1 << 20
    write(path(tmp_path, "main"), bomb)
    got, issues = read(tmp_path)
    [[_, message]] = issues["AAAUSDT"]
    assert message.startswith("ValueError: the day file decompresses to more than")
    assert got.isna().all().all()


@pytest.mark.parametrize("text, kind", [
    (",".join(["ts"] + [f"c{i}" for i in range(600)]) + "\n1,2\n", "ParserError"),  # too wide
    ("ts," + ",".join(["a"] * 40000), "ParserError"),  # many repeated names
    ("\r".join(["ts,a"] + ["1,2" * 1] + [",".join(["5"] * 600_000)]), "ParserError"),  # a huge line
    ("ts,a\n" + "1," + "9" * (1 << 21) + "\n", "ParserError"),  # a huge field
    ('ts,a\n1,"never closed\n', "ParserError"),
])
def test_files_beyond_the_limits_are_recorded(tmp_path, text, kind):
    write(path(tmp_path, "main"), zst(text))
    got, issues = read(tmp_path)
    [[_, message]] = issues["AAAUSDT"]
    assert message.split(": ")[0] == kind
    assert got.isna().all().all()


def quadratic_dedup(names):
    """Repeated names as the reader has always named them: the first free ".k"."""
    seen, out = set(), []
    for n in names:
        if n in seen:
            k = 1
            while f"{n}.{k}" in seen:
                k += 1
            n = f"{n}.{k}"
        seen.add(n)
        out.append(n)
    return out


@pytest.mark.parametrize("names", [["a", "a", "a.1", "a"], ["b.1", "b", "b", "b", "b.2.1", "b.2"],
                                   ["x"] * 200, [COL, COL]])
def test_repeated_names(tmp_path, names):
    write(path(tmp_path, "main"), zst("ts," + ",".join(names) + f"\n{T0}," + ",".join("1" * len(names)) + "\n"))
    got, issues = read(tmp_path)
    assert issues == {} and list(got.columns) == quadratic_dedup(names)


# ---- the same values as pandas' reader ----------------------------------------------

@pytest.mark.parametrize("text", [
    f"ts,{COL}\r{T0},1\r{T1},2\r{T2},3\r",  # CR only
    f"ts,{COL}\r\n{T0},1\r\n\r\n{T1},2.5\r\n",  # CRLF with a blank line
    f"ts,{COL}\n{T0},1\r{T1},2\n{T2},3\n",  # one lone CR inside
    f"ts,{COL}\n{T0},1\n\r\r{T1},2\r\r\n{T2},3",  # CR blank lines, no final newline
    f"\r\n \n\t\nts,{COL}\n{T0},1\n \t \n  {T1},2\n   ",  # blank lines of spaces and tabs
    f"ts,{COL}\n{T0},1\n\r,{T1}\n",  # a delimiter after a CR blank line is dropped
    f'ts,{COL}\n{T0},"2"5\n"{T1}","3"""\n',  # text after a closing quote
    f"ts,,{COL}\n{T0},7,1\n",  # an unnamed column
    f"ts,{COL}\n",  # header only
    f"ts,{COL}",
    f"ts,{COL}\n{T0},1\n9223372036854775807,2\n-9223372036854775808,3\n{T1},4\n",  # int64 limits
    f"ts,{COL}\n{T1},1\n{T1},2\n{T0},3\n",  # a repeat of a timestamp
    f"ts,{COL}\n{T0},1\n{T1}\n",  # a short row
    f"ts,{COL}\n{T0},9223372036854775808\n{T1},3\n",  # beyond int64: an unsigned column
    f"ts,{COL}\n{T0},18446744073709551615\n{T1},3\n",  # the uint64 limit
    f"ts,{COL}\n{T0},9223372036854775809\n{T1},1.5\n",  # beyond int64 among decimals
    f"ts,{COL}\n{T0},9223372036854775807\n{T1},\n",  # whole numbers with a missing cell: exact
    f"ts,{COL}\n{T0},1234567890123456789\n{T1},NA\n",
    f"\r,\r\nts,{COL}\n{T0},1\n",  # a dropped delimiter, then a blank line
    f"\r,\r,\r\n\r,ts,{COL}\n{T0},1\n\r,{T1},2\n\r, \t\r\n",
    f"{COL},ts\n1,{T0}\n+\n",  # a row that is only "+": a value that is no number
    f"{COL},ts\n1,{T0}\n-\n",
])
def test_values_match_pandas(tmp_path, text):
    content = text.encode()
    write(path(tmp_path, "main"), zst(content))
    got, issues = read(tmp_path)
    try:
        expected = pandas_on_grid(content)
    except ValueError as e:  # pandas keeps a cell as text that is no float
        # pandas' words, then where the cell is
        assert re.fullmatch(re.escape(f"ValueError: {e}") + r", at line \d+ of the day file '.+\.csv\.zst', in column "
                            + re.escape(f"'{COL}'"), issues["AAAUSDT"][0][1])
        return
    assert [m for _, m in issues.get("AAAUSDT", [])] == dropped_rows(content, GRID)
    pd.testing.assert_frame_equal(got, expected, check_names=False, check_exact=True)


@pytest.mark.parametrize("line", ["\f", "\v"])
def test_a_line_of_a_form_feed_or_vertical_tab_is_a_row_not_a_blank_line(tmp_path, line):
    # only spaces and tabs make a blank line: pandas reads this line as a row whose cell is no number
    content = f"{COL},ts\n1,{T0}\n{line}\n".encode()
    with pytest.raises(ValueError, match="could not convert string to float"):
        pandas_on_grid(content)
    write(path(tmp_path, "main"), zst(content))
    _, issues = read(tmp_path)
    assert issues["AAAUSDT"][0][1].startswith("ValueError: could not convert string to float: ")


@pytest.mark.parametrize("newline", ["\r", "\r\n"])
def test_generated_day_with_other_line_endings(two_days, tmp_path, newline):
    with open(path(two_days["data_dir"], "main", "AAAUSDT", DAY), "rb") as f:
        text = zstandard.ZstdDecompressor().decompress(f.read()).replace(b"\n", newline.encode())
    write(path(tmp_path, "main"), zst(text))
    got, issues = read(tmp_path)
    assert issues == {}
    pd.testing.assert_frame_equal(got, pandas_on_grid(text), check_names=False, check_exact=True)


@pytest.mark.parametrize("cell", ["1e4294967296", "1e2147483648", "-1e4294967296", "1e-4294967296",
                                  "1e-2147483649", "1e400", "-1e-400", "1e99999999999999999", "0e4294967296",
                                  "1e+0000000000000000000000001"])
def test_exponents_beyond_the_double_range(tmp_path, cell):
    # pandas' C parser reads a cell like these as text (or, where its exponent overflows,
    # as a wrong number), and the float conversion of that text gives float(cell); the cell is
    # not the price, whose zero or infinite values are recorded
    other = COL.replace("mclose", "mopen")
    write(path(tmp_path, "main"), zst(f"ts,{COL},{other}\n{T0},1.5,{cell}\n"))
    got, issues = read(tmp_path)
    assert issues == {}
    value = got[other].iloc[0]
    assert value == float(cell) and np.signbit(value) == np.signbit(float(cell))


# ---- recorded, and the next source tried ------------------------------------------

@pytest.mark.parametrize("content, kind", [
    (f"ts,{COL}\n{T0},1.5\n{T1},abc\n".encode(), "ValueError"),
    (f"ts,{COL}\n{T0},1.5\n{T1},\xff\n".encode("latin-1"), "UnicodeDecodeError"),
    (f"ts,{COL}\n{T0},\xe9\n".encode("latin-1"), "UnicodeDecodeError"),
    (f"ts,{COL}\n{T0},1\x002\n".encode(), "ParserError"),  # pandas would cut the cell at the NUL
    (f"ts,{COL}\n{T0},1.5,7\n".encode(), "ParserError"),
    (f"ts,{COL.replace('AAAUSDT', 'BBBUSDT')}\n{T0},1.5\n".encode(), "ValueError"),  # another symbol
    (f"ts,{COL.replace('LinearSwap', 'Spot')}\n{T0},1.5\n".encode(), "ValueError"),  # another market
    (f"ts,{COL.replace('AAAUSDT', 'A_B')}\n{T0},1.5\n".encode(), "ValueError"),
    (f"TS,{COL}\n{T0},1.5\n".encode(), "KeyError"),
    (b"", "EmptyDataError"),
    (b"\r\n \n", "EmptyDataError"),
])
def test_unreadable_file_is_recorded_and_backup_used(tmp_path, content, kind):
    write(path(tmp_path, "main"), zst(content))
    write(path(tmp_path, "backup"), zst(GOOD))
    got, issues = read(tmp_path, ("main", "backup"), combined=True)
    [[key, message]] = issues["AAAUSDT"]
    assert key == (0, 2, int(DAY)) and message.split(": ")[0] == kind
    pd.testing.assert_frame_equal(got, pandas_on_grid(GOOD), check_names=False)


# ---- special and huge files ---------------------------------------------------------

FILE_CAP = (256 << 20) + (2 << 20)  # the compressed-size cap: the text cap and zstd's worst-case margin


def sparse_beyond_the_cap(file):
    with open(file, "wb") as f:
        f.truncate(FILE_CAP + 1)


@contextlib.contextmanager
def hang_guard(seconds=30):
    """Turns a read that would block forever into a failure."""
    def stop(*_):
        raise TimeoutError("the read blocked")
    previous = signal.signal(signal.SIGALRM, stop)
    signal.alarm(seconds)
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)


def bound_socket(file):
    """A Unix socket at `file`, bound from its folder: socket paths are short."""
    here = os.getcwd()
    os.chdir(os.path.dirname(file))
    try:
        with socket.socket(socket.AF_UNIX) as s:
            s.bind(os.path.basename(file))
    finally:
        os.chdir(here)


@pytest.mark.parametrize("make, what", [
    (os.mkfifo, "is a FIFO"),
    (lambda file: os.symlink("/dev/zero", file), "is a character device"),
    (lambda file: os.symlink("/dev/null", file), "is a character device"),
    (os.mkdir, "is a folder"),
    (bound_socket, "is a socket, not a regular file"),
    (sparse_beyond_the_cap, f"larger than {FILE_CAP} bytes"),
], ids=["fifo", "link to /dev/zero", "link to /dev/null", "folder", "socket", "sparse beyond the cap"])
@pytest.mark.parametrize("combined", [False, True])
def test_special_and_huge_files_are_recorded_and_backup_used(tmp_path, make, what, combined):
    file = path(tmp_path, "main")
    os.makedirs(os.path.dirname(file))
    make(file)
    write(path(tmp_path, "backup"), zst(GOOD))
    with hang_guard():
        got, issues = read(tmp_path, ("main", "backup"), combined=combined)
    pd.testing.assert_frame_equal(got, pandas_on_grid(GOOD), check_names=False)
    if combined:
        [[key, message]] = issues["AAAUSDT"]
        assert key == (0, 2, int(DAY)) and message.startswith("ValueError: ") and what in message
    else:
        assert issues["AAAUSDT"][0][1].startswith("AlternativeDataWarning: Sources ['main']")


def test_symlink_to_a_regular_file_is_read(tmp_path):
    target = tmp_path / "elsewhere.csv.zst"
    target.write_bytes(zst(GOOD))
    file = path(tmp_path, "main")
    os.makedirs(os.path.dirname(file))
    os.symlink(target, file)
    got, issues = read(tmp_path)
    assert issues == {}
    pd.testing.assert_frame_equal(got, pandas_on_grid(GOOD), check_names=False)


def test_zero_byte_file(tmp_path):
    write(path(tmp_path, "main"), b"")
    _, issues = read(tmp_path)
    assert issues["AAAUSDT"][0][1].startswith("EmptyDataError: ")


# ---- whole-map reads ----------------------------------------------------------------

@pytest.fixture(scope="module")
def two_days(tmp_path_factory, market_data):
    return market_data.make_market_data(str(tmp_path_factory.mktemp("md")), symbols=2, days=2, seed=4,
                                        start_date="20240103", feeds=["LinearSwap"])


def map_params(root, symbols):
    return dict(data_dir=str(root), look_back_days=1, look_ahead_days=0, static_symbols=symbols,
                dynamic_symbols={"rule": None, "count": 0}, symbol_mode="any",
                feeds=[{"exchange": "Binance", "market": "LinearSwap", "is_trade": True}], sources=["main"],
                is_sources_combined=False, mapping="spot", date="20240104")


def rewrite(info, root, symbol, day, edit):
    """The generated day file of `symbol`, changed by `edit`, written below `root`."""
    df = edit(pd.read_csv(path(info["data_dir"], "main", symbol, day)))
    write(path(root, "main", symbol, day), zst(df.to_csv(index=False)))


def copy_folder(info, root, symbol):
    import shutil
    shutil.copytree(f"{info['data_dir']}/meta_info", f"{root}/meta_info")
    for day in info["dates"]:
        rewrite(info, root, symbol, day, lambda df: df)


@pytest.mark.parametrize("day", ["20240103", "20240104"])
@pytest.mark.parametrize("label", [("AAAUSDT", "ZZZUSDT"), ("LinearSwap", "Spot")])
def test_mislabelled_day_keeps_the_good_day(two_days, tmp_path, day, label):
    symbol = "AAAUSDT"
    copy_folder(two_days, tmp_path, symbol)
    rewrite(two_days, tmp_path, symbol, day, lambda df: df.rename(columns=lambda c: c.replace(*label)))
    fm, issues = data.read_data_to_features_map(map_params(tmp_path, [symbol]))
    [[key, message]] = issues[symbol]
    assert key == (0, 2, int(day)) and message.startswith("ValueError: ")
    good = ["20240103", "20240104"].index(day) == 0
    price = fm["Binance_LinearSwap.mclose_10s"][symbol]
    bad_rows, good_rows = (price.iloc[:8640], price.iloc[8640:]) if good else (price.iloc[8640:], price.iloc[:8640])
    assert bad_rows.isna().all()
    other = [d for d in two_days["dates"] if d != day][0]
    expected = pd.read_csv(path(two_days["data_dir"], "main", symbol, other))[COL.replace("AAAUSDT", symbol)]
    np.testing.assert_array_equal(good_rows.to_numpy(), expected.to_numpy())


@pytest.mark.parametrize("days_lacking", [1, 2])
def test_missing_column_is_recorded_and_the_rest_kept(two_days, tmp_path, days_lacking):
    symbol = "AAAUSDT"
    copy_folder(two_days, tmp_path, symbol)
    name = f"Binance_LinearSwap_{symbol}.index_price_10s"
    lacking = two_days["dates"][:days_lacking]
    for day in lacking:
        rewrite(two_days, tmp_path, symbol, day, lambda df: df.drop(columns=name))
    fm, issues = data.read_data_to_features_map(map_params(tmp_path, [symbol]))
    assert issues[symbol] == [[(0, 2, int(d)), f"KeyError: '{name}'"] for d in lacking]
    assert len(fm) == 81
    for day_pos, day in enumerate(two_days["dates"]):
        rows = slice(8640 * day_pos, 8640 * (day_pos + 1))
        table = pd.read_csv(path(two_days["data_dir"], "main", symbol, day))
        close = fm["Binance_LinearSwap.close_10s"][symbol].iloc[rows].to_numpy()
        np.testing.assert_array_equal(close, table[COL.replace("mclose", "close")].to_numpy())
        index_price = fm["Binance_LinearSwap.index_price_10s"][symbol].iloc[rows]
        if day in lacking:
            assert index_price.isna().all()
        else:
            np.testing.assert_array_equal(index_price.to_numpy(), table[name].to_numpy())


# ---- shapes at the boundary -----------------------------------------------------------

INDEX = pd.Index(MIDNIGHT + 10**10 * np.arange(1, 4), name="ts")


@pytest.mark.parametrize("value", [pd.DataFrame(index=INDEX), pd.DataFrame(np.ones((3, 2)), index=INDEX)])
def test_funding_time_refuses_other_shapes(value):
    with pytest.raises(ValueError, match="one column of 3 values"):
        data.calculate_funding_time(value, True)


@pytest.mark.parametrize("value", [pd.DataFrame(index=INDEX), pd.DataFrame(np.ones((3, 2)), index=INDEX)])
@pytest.mark.parametrize("bad", ["mclose_10s", "open_10s"])
def test_raw_features_refuse_other_shapes(value, bad):
    raw = {f"Binance_LinearSwap_ABCUSDT.{r}": pd.Series(np.ones(3), index=INDEX)
           for r in rq.tools.Constants.get_raw_features("LinearSwap")}
    raw[f"Binance_LinearSwap_ABCUSDT.{bad}"] = value
    with pytest.raises(ValueError, match="one column of 3 values"):
        data.process_raw_features(raw, True, 1)


@pytest.mark.parametrize("date", ["22620412", "16770920"])
def test_dates_outside_the_timestamp_range(date):
    with pytest.raises(ValueError, match="out of the nanosecond timestamp range"):
        data.create_empty_dataframe(date, "Binance", "Spot", "ABCUSDT")


@pytest.mark.parametrize("interval, error", [(0, ValueError), (-10, ValueError), (86401, ValueError),
                                             (2**70, ValueError), (10.5, ValueError), ("10", TypeError),
                                             (True, TypeError)])
def test_interval_outside_a_day(interval, error):
    before = rq.tools.Constants.DUMP_TIME_INTERVAL
    rq.tools.set_constants({"DUMP_TIME_INTERVAL": interval})
    try:
        with pytest.raises(error, match="DUMP_TIME_INTERVAL"):
            data.create_empty_dataframe(DAY, "Binance", "Spot", "ABCUSDT")
    finally:
        rq.tools.set_constants({"DUMP_TIME_INTERVAL": before})
