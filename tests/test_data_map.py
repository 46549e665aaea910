"""Features map assembly over a generated folder, and the long table."""
import json
import os

import numpy as np
import pandas as pd
import pytest
import zstandard

import ravelquist._ext as rq
from support.pipeline_params import run_params

data = rq.data
LS = {"exchange": "Binance", "market": "LinearSwap", "is_trade": True}
SPOT = {"exchange": "Binance", "market": "Spot", "is_trade": False}


@pytest.fixture(scope="module")
def folder(tmp_path_factory, market_data):
    return market_data.make_market_data(str(tmp_path_factory.mktemp("md")), symbols=5, days=4, seed=11,
                                        delisted=True, short_day=True, start_date="20240103")


def params(info, **over):
    p = dict(data_dir=info["data_dir"], look_back_days=2, look_ahead_days=1, static_symbols=info["trade_symbols"],
             dynamic_symbols={"rule": None, "count": 0}, symbol_mode="any", feeds=[LS, SPOT], sources=["main"],
             is_sources_combined=False, mapping="spot", date="20240105")
    p.update(over)
    return p


def per_symbol(info, market, symbol, is_trade, multiplier, dates):
    raw, _ = data.read_raw_features(info["data_dir"], ["main"], False, "Binance", market, symbol, dates, {})
    return data.process_raw_features(raw, is_trade, multiplier)


def test_map_matches_per_symbol_derivation(folder):
    fm, issues = data.read_data_to_features_map(params(folder))
    dates = ["20240103", "20240104", "20240105", "20240106"]
    trade = [s for s in folder["trade_symbols"] if s != folder["delisted_trade"]]
    ref = [s for s in trade if s != folder["delisted_ref"]]
    keys = list(fm)
    assert len(keys) == 150
    ls_keys = list(per_symbol(folder, "LinearSwap", trade[0], True, 1, dates))
    spot_keys = list(per_symbol(folder, "Spot", "XYZUSDT", False, 1000, dates))
    assert keys == ls_keys + spot_keys
    for key in keys:
        table = fm[key]
        assert table.index.name == "ts" and table.columns.name == "symbol"
        assert table.shape[0] == 4 * 8640 and (table.dtypes == np.float64).all()
        assert list(table.columns) == (trade if key in ls_keys else ref)
    for symbol in trade:
        derived = per_symbol(folder, "LinearSwap", symbol, True, 1, dates)
        for key in ("price", "move", "funding_time", "Binance_LinearSwap.bid_q_10s", "Binance_LinearSwap.price"):
            np.testing.assert_array_equal(fm[key][symbol].to_numpy(), derived[key].to_numpy())
        assert fm[key].index.equals(derived[key].index)
    for symbol in ref:
        ref_symbol, multiplier = folder["names_map"][symbol], (1000 if symbol == "1000XYZUSDT" else 1)
        derived = per_symbol(folder, "Spot", ref_symbol, False, multiplier, dates)
        for key in ("Binance_Spot.price", "Binance_Spot.ask_l5_q_10s"):
            np.testing.assert_array_equal(fm[key][symbol].to_numpy(), derived[key].to_numpy())
    delisted = [[(0, 1, 0), "SymbolDelistedWarning: Trade symbol is delisted"]] * 2
    assert issues[folder["delisted_trade"]] == delisted
    assert issues[folder["delisted_ref"]] == [[(0, 1, 0), "SymbolDelistedWarning: Ref symbol is delisted"]] * 2


def test_short_day_keeps_time_order(folder):
    short = next(c for c in folder["cases"] if c["kind"] == "short_day")
    fm, _ = data.read_data_to_features_map(params(folder, date="20240104", look_back_days=1, look_ahead_days=0))
    price = fm["Binance_LinearSwap.mclose_10s"]
    assert price.index.is_monotonic_increasing and len(price) == 2 * 8640
    assert price[short["symbol"]].iloc[short["detail"]:8640].isna().all()
    assert price.drop(columns=short["symbol"]).notna().all().all()


def test_only_run_date_and_dynamic_symbols(folder):
    p = params(folder, look_back_days=0, look_ahead_days=0, static_symbols=[], feeds=[LS],
               dynamic_symbols={"rule": "top_turnover", "count": 2})
    fm, issues = data.read_data_to_features_map(p)
    assert len(fm) == 81 and len(fm["price"]) == 8640
    assert fm["price"].index[0] == 1704412810 * 10**9
    meta = json.load(open(f"{folder['data_dir']}/meta_info/20240104/Binance_20240104.json"))["symbols_info"]
    top = sorted(meta["LinearSwap"], key=lambda r: -r["turnover"])[:2]
    assert list(fm["price"].columns) == sorted(r["symbol"] for r in top if r["symbol"] != folder["delisted_trade"])


def test_no_trade_symbols(folder, restore_constants):
    p = params(folder, static_symbols=["AAAUSDT"], symbol_mode="all")
    fm, issues = data.read_data_to_features_map(p)
    # no feed reads a symbol, so none gives a table, and only the symbols' record comes back
    assert fm == {} and issues == {}
    # the daily pipeline gives the date its empty table and says why
    restore_constants.DATES = folder["dates"]
    _, feature, ret, samp = (dict(d, date=p["date"]) for d in run_params(folder))
    table, qev_table, _, day_issues, _ = rq.parallel.prepare_daily_full_features_df_impl(p, feature, ret, samp)
    assert len(table) == len(qev_table) == 0
    assert list(table.columns[:4]) == ["price", "move", "funding_rate", "funding_time"] and "ret-60" in table
    assert day_issues == {"all_symbols": [[(3, 0, 0), "DataInsufficientWarning: The day's dataset is empty: no symbol "
                                                      "was read (see the date's data input records)"]]}


def copy_as(info, symbol, new_symbol, day, root):
    """A LinearSwap day file of `symbol` written again under `new_symbol` below `root`."""
    src = f"{info['data_dir']}/main/binance/linearswap_vorn/10s/{day}/Binance_LinearSwap_{symbol}_{day}.csv.zst"
    df = pd.read_csv(src)
    df.columns = [c.replace(symbol, new_symbol) for c in df.columns]
    dst = f"{root}/main/binance/linearswap_vorn/10s/{day}/Binance_LinearSwap_{new_symbol}_{day}.csv.zst"
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    with open(dst, "wb") as f:
        f.write(zstandard.ZstdCompressor().compress(df.to_csv(index=False).encode()))


def test_two_trade_symbols_one_reference(folder, tmp_path):
    root = tmp_path / "md"
    day = "20240105"
    copy_as(folder, "1000XYZUSDT", "1000XYZUSDT", day, root)
    copy_as(folder, "1000XYZUSDT", "XYZUSDT", day, root)
    src = f"{folder['data_dir']}/main/binance/spot_vorn"
    os.makedirs(root / "main/binance", exist_ok=True)
    os.symlink(src, root / "main/binance/spot_vorn")
    os.makedirs(root / "meta_info/overall")
    (root / "meta_info/overall/Binance_overall.json").write_text(
        json.dumps({"spot_symbol_map": {"1000XYZUSDT": "XYZUSDT", "XYZUSDT": "XYZUSDT"}}))
    p = params(folder, data_dir=str(root), static_symbols=["XYZUSDT", "1000XYZUSDT"], look_back_days=0,
               look_ahead_days=0)
    fm, issues = data.read_data_to_features_map(p)
    spot = fm["Binance_Spot.mclose_10s"]
    assert list(spot.columns) == ["1000XYZUSDT", "XYZUSDT"] and issues == {}
    np.testing.assert_array_equal(spot["1000XYZUSDT"], spot["XYZUSDT"] * 1000)


def test_symbol_leaving_data_dir_reads_nothing(folder, tmp_path, monkeypatch):
    root = tmp_path / "root"
    os.makedirs(root / "meta_info/overall")
    evil = "../../../../../../../outside/AAAUSDT"
    (root / "meta_info/overall/Binance_overall.json").write_text(json.dumps({"spot_symbol_map": {evil: evil}}))
    opened = []
    real_open = open
    # a file the library opened itself is handed over as a descriptor: its path is the one /proc shows
    named = lambda file: os.readlink(f"/proc/self/fd/{file}") if isinstance(file, int) else str(file)  # noqa: E731
    monkeypatch.setattr("builtins.open", lambda file, *a, **k: opened.append(named(file)) or real_open(file, *a, **k))
    p = params(folder, data_dir=str(root), static_symbols=[evil], feeds=[LS], look_back_days=0, look_ahead_days=0)
    fm, issues = data.read_data_to_features_map(p)  # a dotted symbol is not read at all
    assert not any(len(table.columns) for table in fm.values()) and [message for _, message in issues[evil]] == [
        f"SymbolNameWarning: Trade symbol {evil!r} holds '.', which the day files' column names use between "
        "exchange, market and symbol; it is not read"]
    assert opened and all(os.path.normpath(f).startswith(str(root)) for f in opened)


def copy_feed_days(info, market, symbol, new_symbol, day):
    """A day file of `symbol` on `market` written again, in the same folder, under `new_symbol`."""
    folder = f"{info['data_dir']}/main/binance/{market.lower()}_vorn/10s/{day}"
    text = zstandard.decompress(open(f"{folder}/Binance_{market}_{symbol}_{day}.csv.zst", "rb").read()).decode()
    with open(f"{folder}/Binance_{market}_{new_symbol}_{day}.csv.zst", "wb") as f:
        f.write(zstandard.compress(text.replace(f"_{symbol}.", f"_{new_symbol}.").encode()))


def test_symbols_the_column_names_cannot_hold_are_recorded_and_the_day_goes_on(tmp_path, market_data):
    day = "20240105"
    info = market_data.make_market_data(str(tmp_path), symbols=3, days=1, start_date=day)
    p = params(info, look_back_days=0, look_ahead_days=0)
    want, want_issues = data.read_data_to_features_map(p)
    # trade symbols with "_" and "." and a reference symbol with ".", each with its day files
    names_path = tmp_path / "meta_info/overall/Binance_overall.json"
    names = json.loads(names_path.read_text())
    names["spot_symbol_map"].update({"AA_USDT": "AA_USDT", "AA.USDT": "AA.USDT", "BADUSDT": "BAD.USDT"})
    names_path.write_text(json.dumps(names))
    for market, new in [("LinearSwap", "AA_USDT"), ("LinearSwap", "AA.USDT"), ("LinearSwap", "BADUSDT"),
                        ("Spot", "AA_USDT"), ("Spot", "AA.USDT"), ("Spot", "BAD.USDT")]:
        copy_feed_days(info, market, "AAAUSDT", new, day)
    p["static_symbols"] = info["trade_symbols"] + ["AA_USDT", "AA.USDT", "BADUSDT"]
    fm, issues = data.read_data_to_features_map(p)

    assert list(fm) == list(want)
    for key, table in fm.items():
        # BADUSDT is read on the trade feed only
        assert ("BADUSDT" in table.columns) == (not key.startswith("Binance_Spot"))
        pd.testing.assert_frame_equal(table.drop(columns="BADUSDT", errors="ignore"), want[key])
    np.testing.assert_array_equal(fm["price"]["BADUSDT"], fm["price"]["AAAUSDT"])
    trade = "SymbolNameWarning: Trade symbol {!r} holds '{}', which the day files' column names use between " \
            "exchange, market and symbol; it is not read"
    assert want_issues == {} and issues == {
        "AA_USDT": [[(0, 1, 0), trade.format("AA_USDT", "_")]] * 2,
        "AA.USDT": [[(0, 1, 0), trade.format("AA.USDT", ".")]] * 2,
        "BADUSDT": [[(0, 1, 0), trade.replace("Trade", "Ref").format("BAD.USDT", ".")]]}


@pytest.mark.parametrize("missing", ["feeds", "date", "mapping"])
def test_missing_configuration_key(folder, missing):
    p = params(folder)
    del p[missing]
    with pytest.raises(KeyError):
        data.read_data_to_features_map(p)


# ---- long table ---------------------------------------------------------------

TS = pd.Index(np.array([30, 10, 20], dtype=np.int64) * 10**10, name="ts")


def table(values, columns=("A", "B"), index=TS):
    return pd.DataFrame(np.asarray(values, float), index=index, columns=pd.Index(list(columns), name="symbol"))


def pandas_long_table(fm):
    required = rq.tools.Constants.get_basic_features() + rq.tools.get_required_cols(list(fm))
    ret = rq.tools.get_required_cols(list(fm), "label")
    long = pd.concat({n: fm[n].stack(future_stack=True) for n in required}, axis=1)
    long = long[long[ret].notna().any(axis=1)] if ret else long.iloc[:0]
    return long.sort_index()


def small_map():
    nan = np.nan
    fm = {n: table(np.arange(6).reshape(3, 2) + i) for i, n in enumerate(["price", "move", "funding_rate",
                                                                          "funding_time"])}
    fm["Binance_LinearSwap.open_10s"] = table(np.ones((3, 2)))
    fm["time|time_of_day1"] = table([[1, 2], [3, 4], [5, 6]])
    fm["time|day_of_week"] = table([[1, 2, 9], [3, 4, 9], [5, 6, 9]], columns=("A", "B", "C"))
    fm["ret-300"] = table([[nan, 1], [nan, nan], [2, nan]])
    fm["ret-60"] = table([[nan], [nan], [nan]], columns=("B",))
    fm["ret_decay-60,2"] = table([[7, 7], [7, 7], [7, 7]])
    # a table with a timestamp the others lack
    fm["ret-120"] = table([[nan, 5]], index=pd.Index([40 * 10**10], name="ts"))
    return fm


def test_long_table_columns_rows_and_values():
    fm = small_map()
    got = data.transform_features_map_to_full_features_df(fm)
    assert list(got.columns) == ["price", "move", "funding_rate", "funding_time", "time|day_of_week",
                                 "time|time_of_day1", "ret-60", "ret-120", "ret-300", "ret_decay-60,2"]
    assert got.index.names == ["ts", "symbol"]
    assert list(got.index) == [(20 * 10**10, "A"), (30 * 10**10, "B"), (40 * 10**10, "B")]
    pd.testing.assert_frame_equal(got, pandas_long_table(fm), check_names=False, check_index_type=False)
    assert fm["price"].index.equals(TS)  # the map is not changed


def test_long_table_of_sparse_labels_over_tables_in_any_column_order():
    # tables with their columns in another order, two tables sharing timestamps the others
    # lack, and labels at a few pairs only: each table's cells land in the kept pairs' rows
    nan = np.nan
    fm = small_map()
    fm["time|time_of_day1"] = table([[2, 1], [4, 3], [6, 5]], columns=("B", "A"))
    late = pd.Index([50 * 10**10, 10 * 10**10], name="ts")
    fm["ret-120"] = table([[nan, 5], [6, nan]], index=late, columns=("B", "A"))
    fm["ret-60"] = table([[8, nan], [nan, nan]], index=late)
    got = data.transform_features_map_to_full_features_df(fm)
    pd.testing.assert_frame_equal(got, pandas_long_table(fm), check_names=False, check_index_type=False)
    assert list(got.index) == [(10 * 10**10, "B"), (20 * 10**10, "A"), (30 * 10**10, "B"), (50 * 10**10, "A")]


def test_long_table_without_labels():
    fm = small_map()
    for k in [k for k in fm if k.startswith("ret-")]:
        del fm[k]
    got = data.transform_features_map_to_full_features_df(fm)
    assert got.shape == (0, 7)


def test_long_table_missing_basic_series():
    fm = small_map()
    del fm["move"]
    with pytest.raises(KeyError):
        data.transform_features_map_to_full_features_df(fm)


def test_long_table_of_generated_map(folder):
    fm, _ = data.read_data_to_features_map(params(folder, look_back_days=0, look_ahead_days=0))
    rng = np.random.default_rng(0)
    price = fm["price"]
    label = np.log(price.shift(-6) / price) * 1e4
    fm["ret-60"] = label.where(rng.random(price.shape) < 0.3)
    fm["ret_decay-60,2"] = label
    fm["time|x"] = price * 2
    got = data.transform_features_map_to_full_features_df(fm)
    expected = pandas_long_table(fm)
    assert not any("." in c for c in got.columns)
    pd.testing.assert_frame_equal(got, expected, check_names=False, check_exact=True)


@pytest.fixture(scope="module")
def two_sources(tmp_path_factory, market_data):
    return market_data.make_market_data(str(tmp_path_factory.mktemp("md2")), symbols=3, days=2, seed=2,
                                        second_source=True, missing_day=True, nan_runs=True)


@pytest.mark.parametrize("combined", [False, True])
def test_sources_in_the_map(two_sources, combined):
    missing = next(c for c in two_sources["cases"] if c["kind"] == "missing_day")
    nan_run = next(c for c in two_sources["cases"] if c["kind"] == "nan_run")
    p = params(two_sources, feeds=[LS], sources=["main", "backup"], is_sources_combined=combined,
               date="20240104", look_back_days=1, look_ahead_days=0)
    fm, issues = data.read_data_to_features_map(p)
    [[key, message]] = issues[missing["symbol"]]
    assert key == (0, 2, int(missing["date"]))
    assert message.startswith("FileNotFoundError: " if combined else "AlternativeDataWarning: ")
    lo, hi = nan_run["detail"]
    run = fm["Binance_LinearSwap.mclose_10s"][nan_run["symbol"]].iloc[lo:hi]
    assert run.notna().all() if combined else run.isna().all()
    assert fm["price"].notna().all().all() == combined


def test_failure_in_one_read_is_recorded(folder, tmp_path):
    # an unparsable value in a later symbol's file makes that day unreadable, whatever the reading order
    root = tmp_path / "md"
    day = "20240105"
    symbols = ["AAAUSDT", "AABUSDT"]
    for s in symbols:
        copy_as(folder, s, s, day, root)
    bad = f"{root}/main/binance/linearswap_vorn/10s/{day}/Binance_LinearSwap_AABUSDT_{day}.csv.zst"
    df = pd.read_csv(bad)
    df[df.columns[5]] = df[df.columns[5]].astype(object)
    df.iloc[3, 5] = "oops"
    with open(bad, "wb") as f:
        f.write(zstandard.ZstdCompressor().compress(df.to_csv(index=False).encode()))
    os.makedirs(root / "meta_info/overall")
    (root / "meta_info/overall/Binance_overall.json").write_text(json.dumps({"spot_symbol_map": {s: s for s in symbols}}))
    p = params(folder, data_dir=str(root), static_symbols=symbols, feeds=[LS], look_back_days=0, look_ahead_days=0)
    fm, issues = data.read_data_to_features_map(p)
    assert issues == {"AABUSDT": [[(0, 2, 20240105), "ValueError: could not convert string to float: 'oops', at line 5 "
                                   f"of the day file '{bad}', in column '{df.columns[5]}'"]]}
    assert fm["price"]["AABUSDT"].isna().all() and fm["price"]["AAAUSDT"].notna().all()
