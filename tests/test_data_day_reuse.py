"""A day file that several dates read (their look-back and look-ahead days) gives each of them
the same values and records, and a file whose bytes changed between two reads is read anew."""
import os

import numpy as np
import pandas as pd
import pytest
import zstandard

import ravelquist._ext as rq

data = rq.data
DAYS = ["20240103", "20240104", "20240105"]
MIDNIGHT = 1704240000 * 10**9
DAY_NS = 86400 * 10**9
COL = "Binance_LinearSwap_AAAUSDT.mclose_10s"


def path(root, day):
    return f"{root}/main/binance/linearswap_vorn/10s/{day}/Binance_LinearSwap_AAAUSDT_{day}.csv.zst"


def write(root, day, rows, compress=True):
    file = path(root, day)
    os.makedirs(os.path.dirname(file), exist_ok=True)
    text = f"ts,{COL}\n" + "".join(f"{ts},{v}\n" for ts, v in rows)
    with open(file, "wb") as f:  # in place: the same file, perhaps within one tick of its clock
        f.write(zstandard.ZstdCompressor().compress(text.encode()) if compress else text.encode())


def rows(d, value):
    base = MIDNIGHT + d * DAY_NS
    return [(base + 10**10, value), (base + 2 * 10**10, value + 1)]


def read(root, days):
    raw, issues = data.read_raw_features(str(root), ["main"], False, "Binance", "LinearSwap", "AAAUSDT", list(days),
                                         {})
    return pd.concat(raw.values(), axis=1), issues


def test_a_day_read_by_several_dates_gives_each_the_same_values_and_records(tmp_path):
    write(tmp_path, DAYS[0], rows(0, 1.5))
    # a row outside the day: a record of the day's file, for every date that reads it
    write(tmp_path, DAYS[1], rows(1, 2.5) + [(MIDNIGHT, 9.0)])
    write(tmp_path, DAYS[2], rows(2, 3.5), compress=False)  # no Zstandard data: recorded, not kept
    windows = [DAYS[0:2], DAYS[1:3], DAYS[1:3], DAYS[0:2]]
    reads = [read(tmp_path, w) for w in windows]
    fresh = {}
    for window, (got, issues) in zip(windows, reads):
        for d in window:
            # a day's rows run from its midnight (excluded) to the next one (included)
            day = got[COL][(got.index - 1) // DAY_NS == MIDNIGHT // DAY_NS + DAYS.index(d)]
            fresh.setdefault(d, day)
            pd.testing.assert_series_equal(day, fresh[d])
        recorded = {key[2]: message for key, message in issues["AAAUSDT"]}
        assert sorted(recorded) == [int(d) for d in window if d != DAYS[0]]
        assert recorded[int(DAYS[1])] == "DroppedRowsWarning: source 'main': 1 row outside the day, the first at ts " + str(
            MIDNIGHT)
        if DAYS[2] in window:
            file = f"main/binance/linearswap_vorn/10s/{DAYS[2]}/Binance_LinearSwap_AAAUSDT_{DAYS[2]}.csv.zst"
            assert recorded[int(DAYS[2])] == ("ZstdError: zstd decompressor error: Unknown frame descriptor, in the day "
                                              f"file '{file}' of the day {DAYS[2]}")
    assert fresh[DAYS[1]].dropna().tolist() == [2.5, 3.5]


@pytest.mark.parametrize("first", [True, False], ids=["changed day read first", "changed day read last"])
def test_a_day_file_changed_between_two_reads_is_read_anew(tmp_path, first):
    for d in range(3):
        write(tmp_path, DAYS[d], rows(d, 1.5))
    read(tmp_path, DAYS[0:2])  # the second day kept for the dates after
    write(tmp_path, DAYS[1], rows(1, 7.5))  # the same size, in place
    got, issues = read(tmp_path, DAYS[1:3] if first else DAYS[0:2])
    assert issues == {}
    assert got[COL].dropna().tolist() == ([7.5, 8.5, 1.5, 2.5] if first else [1.5, 2.5, 7.5, 8.5])
    np.testing.assert_array_equal((got.index[got[COL].notna()] - 1) // DAY_NS - MIDNIGHT // DAY_NS,
                                  [0, 0, 1, 1] if not first else [1, 1, 2, 2])


@pytest.mark.parametrize("cells", [
    ["3.3563", "3.35651", "0", "-12.5", "2147.483647", "1704441600"],  # short decimals
    ["3.3563", "123456789012.5", "-2147483648", "2147483647.5"],  # beyond 32-bit units
    ["1.5", "-0.0", "-0"],
    ["0.1", "1e-12", "0.0000000001"],  # more decimals than kept
    ["0.30000000000000004", "0.3333333333333333", "2.718281828459045"],
    ["1.5", "", "2.25", "nan", "-inf", "inf"],
    ["1e308", "-1.7976931348623157e308", "5e-324", "2.2250738585072014e-308"],
], ids=["short decimals", "wide", "negative zero", "many decimals", "long", "absent and infinite", "extremes"])
def test_a_kept_day_gives_back_every_value_bit_for_bit(tmp_path, cells):
    write(tmp_path, DAYS[0], rows(0, 1.5))
    base = MIDNIGHT + DAY_NS
    file = path(tmp_path, DAYS[1])
    os.makedirs(os.path.dirname(file), exist_ok=True)
    text = f"ts,{COL}\n" + "".join(f"{base + (i + 1) * 10**10},{c}\n" for i, c in enumerate(cells))
    with open(file, "wb") as f:
        f.write(zstandard.ZstdCompressor().compress(text.encode()))
    parsed, _ = read(tmp_path, DAYS[0:2])  # the second day parsed, and kept for the next date
    kept, _ = read(tmp_path, DAYS[1:2])  # the same day given back from what was kept

    def day(table):
        return table[COL][(table.index - 1) // DAY_NS == MIDNIGHT // DAY_NS + 1].to_numpy()

    np.testing.assert_array_equal(day(parsed).view(np.int64), day(kept).view(np.int64))
    assert np.isnan(day(kept)).sum() == len(day(kept)) - len(cells) + cells.count("") + cells.count("nan")
