"""Feeds, symbol universe and symbol mapping of the data namespace."""
import json

import pytest

import ravelquist._ext as rq

data = rq.data

LS = {"exchange": "Binance", "market": "LinearSwap", "is_trade": True}
SPOT = {"exchange": "Binance", "market": "Spot", "is_trade": False}


@pytest.mark.parametrize("feeds, expected", [
    ([LS, SPOT], ("Binance", "LinearSwap")),
    ([SPOT, dict(LS, is_trade=1)], ("Binance", "LinearSwap")),
    ([dict(SPOT, is_trade=""), dict(LS, exchange="Okex")], ("Okex", "LinearSwap")),
])
def test_trade_feed(feeds, expected):
    assert tuple(data.get_trade_exchange_market(feeds)) == expected


@pytest.mark.parametrize("feeds", [[LS, dict(SPOT, is_trade=True)], [SPOT, dict(LS, is_trade=0)], []])
def test_not_one_trade_feed(feeds):
    with pytest.raises(ValueError, match="^only support one trade feed$"):
        data.get_trade_exchange_market(feeds)


def write_meta(root, day, records, market="LinearSwap", exchange="Binance"):
    path = root / "meta_info" / day
    path.mkdir(parents=True, exist_ok=True)
    (path / f"{exchange}_{day}.json").write_text(json.dumps({"symbols_info": {market: records}}))


TURNOVERS = [{"symbol": "ABCUSDT", "turnover": 5}, {"symbol": "DEFUSDT", "turnover": 9},
             {"symbol": "GHIUSDT", "turnover": 7}, {"symbol": "JKLUSDT", "turnover": None}]


@pytest.mark.parametrize("count, expected", [
    (2, ["DEFUSDT", "GHIUSDT"]),
    (3, ["DEFUSDT", "GHIUSDT", "ABCUSDT"]),
    (10, ["DEFUSDT", "GHIUSDT", "ABCUSDT", "JKLUSDT"]),
    (0, []),
])
def test_top_turnover(tmp_path, count, expected):
    write_meta(tmp_path, "20240104", TURNOVERS)
    symbols, issues = data.get_dynamic_symbols({"rule": "top_turnover", "count": count}, str(tmp_path), "20240105",
                                               "Binance", "LinearSwap")
    assert symbols == expected and issues == {}


def test_meta_info_of_previous_calendar_day(tmp_path):
    write_meta(tmp_path, "20240229", TURNOVERS)
    meta, issues = data.read_meta_info(str(tmp_path), "20240301", "Binance", "LinearSwap")
    assert issues == {}
    assert list(meta.index) == ["ABCUSDT", "DEFUSDT", "GHIUSDT", "JKLUSDT"]
    assert meta.loc["DEFUSDT", "turnover"] == 9


@pytest.mark.parametrize("setup", ["missing", "empty_records", "bad_json", "no_market"])
def test_unreadable_meta_info_is_recorded(tmp_path, setup):
    if setup == "empty_records":
        write_meta(tmp_path, "20240104", [])
    elif setup == "no_market":
        write_meta(tmp_path, "20240104", TURNOVERS, market="Spot")
    elif setup == "bad_json":
        write_meta(tmp_path, "20240104", TURNOVERS)
        (tmp_path / "meta_info/20240104/Binance_20240104.json").write_text("{oops")
    # a rule other than top_turnover does not matter when nothing could be read
    for rule in ("top_turnover", "other"):
        symbols, issues = data.get_dynamic_symbols({"rule": rule, "count": 2}, str(tmp_path), "20240105", "Binance",
                                                   "LinearSwap")
        assert symbols == []
        assert list(issues) == ["dynamic_symbols"]
        [[key, message]] = issues["dynamic_symbols"]
        assert key == (0, 0, 0)
        kind, _, text = message.partition(": ")
        assert kind.isidentifier() and text


def test_missing_meta_message(tmp_path):
    meta, issues = data.read_meta_info(str(tmp_path), "20240105", "Binance", "LinearSwap")
    assert meta is None
    path = f"{tmp_path}/meta_info/20240104/Binance_20240104.json"
    assert issues == {"dynamic_symbols": [[(0, 0, 0), f"FileNotFoundError: [Errno 2] No such file or directory: '{path}'"]]}


@pytest.mark.parametrize("rule", [None, "", 0, False])
def test_rule_off_reads_nothing(tmp_path, rule):
    assert data.get_dynamic_symbols({"rule": rule, "count": 3}, str(tmp_path), "bad date", "Binance",
                                    "LinearSwap") == ([], {})


def test_unknown_rule_with_readable_meta(tmp_path):
    write_meta(tmp_path, "20240104", TURNOVERS)
    with pytest.raises(ValueError, match="^only support top_turnover$"):
        data.get_dynamic_symbols({"rule": "volume", "count": 2}, str(tmp_path), "20240105", "Binance", "LinearSwap")


@pytest.mark.parametrize("mode, dynamic, expected", [
    ("any", ["ABCUSDT", "GHIUSDT"], ["ABCUSDT", "DEFUSDT", "GHIUSDT"]),
    ("all", ["ABCUSDT", "GHIUSDT"], ["ABCUSDT"]),
    ("all", [], []),
])
def test_trade_symbols(mode, dynamic, expected):
    assert data.get_trade_symbols(["DEFUSDT", "ABCUSDT", "DEFUSDT"], dynamic, mode) == expected


def test_trade_symbols_bad_mode():
    with pytest.raises(ValueError, match="^only support any and all$"):
        data.get_trade_symbols([], [], "some")


NAMES = {"ABCUSDT": "NULL", "DEFUSDT": "", "1000XYZUSDT": "XYZUSDT", "GHIUSDT": "GHIUSDT", "JKLUSDT": "MNOUSDT",
         "AB_USDT": "AB_USDT", "AB.USDT": "", "1000STUUSDT": "STU_USDT", "VWUSDT": "VW.USDT"}


def name_warning(which, symbol, separator):
    return (f"SymbolNameWarning: {which} symbol {symbol!r} holds '{separator}', which the day files' column names "
            "use between exchange, market and symbol; it is not read")



@pytest.mark.parametrize("trade_symbol, is_trade, expected, message", [
    ("ABCUSDT", True, (None, 1), "SymbolDelistedWarning: Trade symbol is delisted"),
    ("ABCUSDT", False, (None, 1), "SymbolDelistedWarning: Trade symbol is delisted"),
    ("DEFUSDT", True, ("DEFUSDT", 1), "SymbolDelistedWarning: Ref symbol is delisted"),
    ("DEFUSDT", False, (None, 1), "SymbolDelistedWarning: Ref symbol is delisted"),
    ("1000XYZUSDT", True, ("1000XYZUSDT", 1), None),
    ("1000XYZUSDT", False, ("XYZUSDT", 1000), None),
    ("GHIUSDT", False, ("GHIUSDT", 1), None),
    # a symbol the day files' column names cannot hold is not read on any feed
    ("AB_USDT", True, (None, 1), name_warning("Trade", "AB_USDT", "_")),
    ("AB_USDT", False, (None, 1), name_warning("Trade", "AB_USDT", "_")),
    ("AB.USDT", True, (None, 1), name_warning("Trade", "AB.USDT", ".")),
    ("1000STUUSDT", True, ("1000STUUSDT", 1), None),
    ("1000STUUSDT", False, (None, 1), name_warning("Ref", "STU_USDT", "_")),
    ("VWUSDT", False, (None, 1), name_warning("Ref", "VW.USDT", ".")),
])
def test_get_symbol(trade_symbol, is_trade, expected, message):
    issues = {"other": []}
    symbol, multiplier, same = data.get_symbol(trade_symbol, is_trade, NAMES, issues)
    assert (symbol, multiplier) == expected and same is issues
    expected_issues = {"other": []}
    if message:
        expected_issues[trade_symbol] = [[(0, 1, 0), message]]
    assert issues == expected_issues
    data.get_symbol(trade_symbol, is_trade, NAMES, issues)  # a second call appends an equal entry
    assert len(issues.get(trade_symbol, [])) == (2 if message else 0)


def test_get_symbol_failures():
    with pytest.raises(ValueError):
        data.get_symbol("JKLUSDT", False, NAMES, {})
    with pytest.raises(KeyError):
        data.get_symbol("PQRUSDT", True, NAMES, {})


def test_names_map_member(tmp_path):
    (tmp_path / "meta_info/overall").mkdir(parents=True)
    (tmp_path / "meta_info/overall/Bybit_overall.json").write_text(
        json.dumps({"spot_symbol_map": {"A": "B"}, "other_symbol_map": {}}))
    assert data.read_symbol_names_map(str(tmp_path), "Bybit", "spot") == {"A": "B"}
    with pytest.raises(KeyError):
        data.read_symbol_names_map(str(tmp_path), "Bybit", "linear")
    with pytest.raises(FileNotFoundError):
        data.read_symbol_names_map(str(tmp_path), "Okex", "spot")
