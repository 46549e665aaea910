"""Mutated day files read back by the data reader and by pandas.

A generated day file is cut, mutated and compressed again. Where pandas still reads the
decompressed bytes into numbers, the reader must give exactly those values on the day's
grid, and record the rows it cannot place (no whole-number timestamp, outside the day,
off the grid, a repeated timestamp after its first row) and the prices that are no finite
number above 0; where pandas refuses the file, the reader must record a data issue or raise
a clear exception.
"""
import io
import math
import os
import random
import sys

import numpy as np
import pandas as pd
import zstandard

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SYMBOL, DAY = "AAAUSDT", "20240103"
PRICE_COLUMN = "mclose_10s"  # the price source column the reader identifies a feed by
KEPT_ROWS = 30           # most cases cut the day to at most this many rows
FEATURES_MAP_EVERY = 4   # every so many cases also read the whole run date
CLEAR_ERRORS = (ValueError, TypeError, KeyError)

# Cell texts that readers tend to get wrong.
ODD_CELLS = ["", "abc", "nan", "NaN", "NA", "inf", "-inf", "Infinity", "1e999", "-1e999", "1e-400", "+", "-", ".",
             "1.2.3", "--1", "0x10", "1_000", " 1 ", "\t2\t", "1e", "1e+", "9223372036854775807",
             "9223372036854775808", "-9223372036854775809", "1" * 400, "0." + "0" * 400 + "1", '"1,5"', '"2"',
             '"unterminated', 'a"b', "\x00", "1\x00", "\u00a0" + "1", "\uff11"]


def setup(work):
    """Generates one small folder and keeps its day file's text to mutate."""
    sys.path.insert(0, os.path.join(ROOT, "tools"))
    import make_market_data

    import ravelquist._ext as rq

    interval = int(rq.tools.Constants.DUMP_TIME_INTERVAL)
    info = make_market_data.make_market_data(os.path.join(work, "md"), symbols=2, days=1, seed=5, feeds=["LinearSwap"])
    path = make_market_data.day_path(info["data_dir"], "main", "Binance", "LinearSwap", interval, SYMBOL, DAY)
    with open(path, "rb") as f:
        text = zstandard.ZstdDecompressor().decompress(f.read())
    grid, _ = make_market_data.grid([DAY], interval)
    return {"rq": rq, "data_dir": info["data_dir"], "path": path, "text": text, "grid": grid,
            "symbols": info["trade_symbols"]}


# ---- mutations: each takes (rng, text) and gives new bytes -----------------------------------

def lines(text):
    return text.split(b"\n")


def truncate(rng, text):
    return text[:rng.randrange(len(text) + 1)]


def flip_bytes(rng, text):
    b = bytearray(text)
    for _ in range(rng.randint(1, 8)):
        if b:
            b[rng.randrange(len(b))] ^= 1 << rng.randrange(8)
    return bytes(b)


def line_endings(rng, text):
    ending = rng.choice([b"\r\n", b"\r", b"\n\n", b"\r\r\n", b"\n\r"])
    if rng.random() < 0.5:
        return text.replace(b"\n", ending)
    parts = lines(text)
    i = rng.randrange(len(parts))
    return b"\n".join(parts[:i]) + ending + b"\n".join(parts[i:])


def header(rng, text):
    first, _, rest = text.partition(b"\n")
    names = first.split(b",")
    i = rng.randrange(len(names))
    choice = rng.randrange(5)
    if choice == 0:
        names[i] = rng.choice([b"ts", b"", names[-1], b"x" * 100000, b"\xff\xfe", b'"ts"', b"ts ", b" ts"])
    elif choice == 1:
        del names[i]
    elif choice == 2:
        names.insert(i, rng.choice([b"extra", b"ts", names[0]]))
    elif choice == 3:
        j = rng.randrange(len(names))
        names[i], names[j] = names[j], names[i]
    else:
        return rest  # no header line
    return b",".join(names) + b"\n" + rest


def cells(rng, text):
    parts = lines(text)
    for _ in range(rng.randint(1, 5)):
        r = rng.randrange(1, len(parts)) if len(parts) > 1 else 0
        row = parts[r].split(b",")
        c = rng.randrange(len(row))
        row[c] = rng.choice(ODD_CELLS + ["1" * 100000, "9" * 3000]).encode("utf-8", "surrogatepass")
        parts[r] = b",".join(row)
    return b"\n".join(parts)


def rows(rng, text):
    """Rows with too many or too few cells, repeated, reordered or off the grid."""
    parts = lines(text)
    if len(parts) < 3:
        return text + b"\n1,2,3"
    r = rng.randrange(1, len(parts) - 1)
    row = parts[r]
    choice = rng.randrange(5)
    if choice == 0:
        parts.insert(r, row + b",1")
    elif choice == 1:
        parts[r] = row.rsplit(b",", rng.randint(1, 5))[0]
    elif choice == 2:
        parts.insert(rng.randrange(1, len(parts)), row)
    elif choice == 3:
        ts, _, rest = row.partition(b",")
        shift = rng.choice([1, -1, 5 * 10**9, -(10**10), 86400 * 10**9, 2**62])
        parts[r] = str(int(ts) + shift).encode() + b"," + rest if ts.isdigit() else row
    else:
        body = parts[1:]
        rng.shuffle(body)
        parts = parts[:1] + body
    return b"\n".join(parts)


def non_utf8(rng, text):
    i = rng.randrange(len(text) + 1)
    return text[:i] + rng.choice([b"\xff", b"\xc3", b"\xed\xa0\x80", b"\xef\xbb\xbf", b"\x80\x80"]) + text[i:]


MUTATIONS = [truncate, flip_bytes, line_endings, header, cells, rows, non_utf8]


def mutated_text(rng, text):
    if rng.random() < 0.7:  # most cases keep a few rows, so mutations are not drowned
        text = b"\n".join(lines(text)[:rng.randint(0, KEPT_ROWS)]) + rng.choice([b"", b"\n"])
    if rng.random() < 0.05:
        return rng.choice([b"", b"\n", b"\r\n", b"ts", b"ts\n", b"\xef\xbb\xbf"])
    for _ in range(rng.randint(1, 3)):
        text = rng.choice(MUTATIONS)(rng, text)
    return text


def compressed(rng, text):
    """The file's bytes: mostly one zstd frame, sometimes a damaged or odd container."""
    data = zstandard.ZstdCompressor().compress(text)
    choice = rng.randrange(10)
    if choice == 0:
        return data[:rng.randrange(len(data) + 1)]
    if choice == 1:
        return text  # not compressed at all
    if choice == 2:
        half = len(text) // 2
        return zstandard.ZstdCompressor().compress(text[:half]) + zstandard.ZstdCompressor().compress(text[half:])
    if choice == 3:
        return zstandard.ZstdCompressor(write_content_size=False).compress(text)
    return data


# ---- the oracle ---------------------------------------------------------------------------

def decompress(data):
    """The text of complete zstd frames; a cut or damaged container raises ZstdError (the
    stream reader would hand back the part before the cut, which the reader records)."""
    out, rest = [], data
    while rest:
        frame = zstandard.ZstdDecompressor().decompressobj()
        out.append(frame.decompress(rest))
        if not frame.eof:
            raise zstandard.ZstdError("incomplete frame")
        rest = frame.unused_data
    return b"".join(out)


def names_other_feed(df):
    """The reader judges a day by its first price column's feed, as the derivation names it."""
    price = [c for c in df.columns if str(c).rpartition(".")[2] == PRICE_COLUMN]
    return bool(price) and str(price[0]).partition(".")[0] != f"Binance_LinearSwap_{SYMBOL}"


def exact_timestamp(cell):
    """A timestamp cell as the reader takes it: a whole number within int64, written as an
    integer or as a float that is whole."""
    if not isinstance(cell, str):
        return None
    try:
        value = int(cell.strip().lstrip("+")) if cell.strip().lstrip("+-").isdigit() else float(cell)
    except ValueError:
        return None
    if isinstance(value, float) and not (math.isfinite(value) and value == math.floor(value)):
        return None
    value = int(value)
    return value if -(2**63) <= value < 2**63 else None


def dropped_records(keys, usable, first, grid):
    """The records of rows the grid cannot hold, as (message, exact): the first untimed
    row's cell is compared by the message's start only."""
    step = int(grid[1] - grid[0])
    inside = usable & (keys > int(grid[0]) - step) & (keys <= int(grid[-1]))
    on_grid = usable & np.isin(keys, grid)
    groups = [("without a whole-number timestamp", ~usable), ("outside the day", usable & ~inside),
              (f"off the {step // 10**9}-second grid", inside & ~on_grid),
              ("repeating an earlier row's timestamp (the earlier row is kept)", on_grid & ~first)]
    records = []
    for reason, rows in groups:
        n = int(rows.sum())
        if n:
            untimed = reason.startswith("without")
            first_at = "" if untimed else str(keys[rows][0])
            records.append((f"DroppedRowsWarning: source 'main': {n} row{'s' if n > 1 else ''} {reason}, "
                            f"the first at ts {first_at}", not untimed))
    return records


def price_record(values):
    """The record of prices (on the grid) that are no finite number above 0, as (message, exact),
    or None."""
    column = f"Binance_LinearSwap_{SYMBOL}.{PRICE_COLUMN}"
    if column not in values.columns:
        return None
    price = values[column].dropna()
    groups = [("at 0", price == 0), ("below 0", (price < 0) & np.isfinite(price)), ("infinite", np.isinf(price))]
    bad = sum(int(rows.sum()) for _, rows in groups)
    if not bad:
        return None
    listed = "; ".join(f"{int(rows.sum())} row{'s' if rows.sum() > 1 else ''} {reason}, the first at ts "
                       f"{price.index[rows.to_numpy()][0]}" for reason, rows in groups if rows.any())
    return (f"InvalidPriceWarning: {bad} of the day's {len(price)} prices ({column}) {'is' if bad == 1 else 'are'} "
            f"no finite number above 0: {listed}", True)


def expected(data, grid):
    """('frame', values on the grid, records of dropped rows) where pandas reads numbers;
    ('refused', why, None) where it fails, holds a cell that is no number, names another
    feed or takes the first cells as its index; ('unclear', why, None) where the index
    column is not plain numbers."""
    try:
        text = decompress(data)
        df = pd.read_csv(io.BytesIO(text))
    except Exception as e:
        return "refused", f"{type(e).__name__}: {e}", None
    if b"\x00" in text:  # pandas cuts cells at a NUL byte; the reader records the file
        return "refused", "NUL byte", None
    if names_other_feed(df):  # the reader judges each day on its own header
        return "refused", "price column of another feed", None
    if not isinstance(df.index, pd.RangeIndex):
        return "refused", "rows longer than the header (pandas makes an index of them)", None
    if "ts" not in df.columns:
        return "refused", "no ts column", None
    values = df.drop(columns="ts")
    # A column pandas keeps as text is converted cell by cell, as float() does; the reader
    # may instead record such a file (float() takes "1_000" or full-width digits).
    kind = "frame" if all(t.kind in "iuf" for t in values.dtypes) else "frame or issue"
    # pandas turns a missing cell into "" in a column it keeps as text because a whole number
    # there lies beyond int64 (2**63 to 2**64 - 1); the reader reads that cell as missing
    values = values.apply(lambda col: col.replace("", np.nan) if col.dtype == object else col)
    try:
        values = values.astype("float64")
    except (TypeError, ValueError) as e:
        return "refused", f"text that is no number: {e}", None
    ts = df["ts"]
    if ts.dtype == np.int64:
        keys = ts.to_numpy()
        usable = np.ones(len(ts), bool)
    elif ts.dtype == np.float64 or len(ts) == 0:
        # pandas turns the whole index column to floats when one cell is no whole number;
        # the reader keeps each whole-number timestamp exact, so read their text again
        cells = pd.read_csv(io.BytesIO(text), dtype={"ts": str})["ts"]
        keys, usable = np.zeros(len(cells), np.int64), np.zeros(len(cells), bool)
        for i, cell in enumerate(cells):
            key = exact_timestamp(cell)
            if key is not None:
                keys[i], usable[i] = key, True
    else:
        return "unclear", f"index column of dtype {ts.dtype}", None
    on_grid = usable & np.isin(keys, grid)
    first = ~pd.Series(keys).where(on_grid).duplicated().to_numpy() & on_grid
    want = values[first].set_axis(keys[first]).reindex(grid)
    records = dropped_records(keys, usable, first, grid)
    return kind, want, records + [r for r in [price_record(want)] if r]


def run(ctx, seed, number):
    """One case; returns None when the outcome is allowed, else a description."""
    rng = random.Random(f"{seed}/day/{number}")
    data = compressed(rng, mutated_text(rng, ctx["text"]))
    with open(ctx["path"], "wb") as f:
        f.write(data)
    problem = check_raw(ctx, *expected(data, ctx["grid"]))
    if problem is None and number % FEATURES_MAP_EVERY == 1:
        problem = check_features_map(ctx)
    return problem


def records_differ(got, records):
    """A description of how the reader's messages differ from the expected records, or None."""
    if len(got) == len(records) and all(g == m or (not exact and g.startswith(m))
                                        for g, (m, exact) in zip(got, records)):
        return None
    return f"reader recorded {str(got)[:400]}, not the dropped rows {[m for m, _ in records]!s:.400}"


def check_raw(ctx, kind, want, records):
    rq = ctx["rq"]
    try:
        raw, issues = rq.data.read_raw_features(ctx["data_dir"], ["main"], False, "Binance", "LinearSwap", SYMBOL,
                                                [DAY], {})
    except CLEAR_ERRORS as e:
        if kind == "frame":
            return f"reader raised {type(e).__name__}: {e!s:.300} where pandas reads the file"
        return None
    messages = [m for _, m in issues.get(SYMBOL, [])]
    failed = any(not m.startswith(("DroppedRowsWarning: ", "InvalidPriceWarning: ")) for m in messages)
    if kind == "refused":
        return None if failed else f"reader read silently a file pandas refuses ({want[:300]})"
    if failed:
        return None if kind != "frame" else f"reader recorded {str(issues)[:300]} where pandas reads the file"
    if kind != "unclear":
        problem = records_differ(messages, records)
        if problem:
            return problem
    got = pd.concat(raw.values(), axis=1) if raw else pd.DataFrame(index=ctx["grid"])
    if kind == "unclear":
        return None if got.shape[0] == len(ctx["grid"]) else f"reader gave {got.shape[0]} rows, not one day"
    got.index = np.asarray(got.index)
    try:
        # Cells pandas keeps as text are converted with correct rounding, which the reader
        # only promises up to 15 significant digits: a last-bit difference is allowed there.
        exact = kind == "frame"
        pd.testing.assert_frame_equal(got, want, check_exact=exact, rtol=0 if exact else 1e-15, atol=0,
                                      check_names=False, check_index_type=False, check_column_type=False)
    except AssertionError as e:
        return f"values differ from pandas: {str(e)[:500]}"
    return None


def check_features_map(ctx):
    """The whole run-date assembly over the folder holding the mutated file."""
    params = {"data_dir": ctx["data_dir"], "look_back_days": 0, "look_ahead_days": 0, "static_symbols": ctx["symbols"],
              "dynamic_symbols": {"rule": None, "count": 0}, "symbol_mode": "any",
              "feeds": [{"exchange": "Binance", "market": "LinearSwap", "is_trade": True}], "sources": ["main"],
              "is_sources_combined": False, "mapping": "spot", "date": DAY}
    try:
        features_map, _ = ctx["rq"].data.read_data_to_features_map(params)
    except CLEAR_ERRORS:
        return None
    if any(len(table) != len(ctx["grid"]) for table in features_map.values()):
        return "features map tables are not one day long"
    return None
