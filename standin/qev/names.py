"""Names of the input series and of the raw columns behind them."""
import re
from dataclasses import dataclass

TIME = "ts"

# Forward-filled series of a feed and the raw column each is made from.
FILLED_SOURCES = {"price": "mclose", "funding_rate": "funding_rate", "index_price": "index_price"}
# Hours until the next funding, from the raw next-funding time in epoch seconds.
FUNDING_TIME = "funding_time"
FUNDING_TIME_SOURCE = "funding_time_sec"
PLAIN_SERIES = tuple(FILLED_SOURCES) + (FUNDING_TIME,)

# How a raw column merges into longer intervals. The next-funding time is a raw column only:
# it has no interval series of its own.
_AGGREGATIONS = {
    "first": ("open", "mopen"),
    "max": ("high", "mhigh"),
    "min": ("low", "mlow"),
    "last": ("close", "mclose", "bid_p", "ask_p", "bid_q", "ask_q", "funding_rate", "index_price"),
    "sum": ("bc", "sc", "bq", "sq", "bpq", "spq", "bid_idq", "ask_idq", "mc", "bbo_mid_move"),
}
# Book columns of any depth: quantity or notional at a level, a last value. The level is
# any text ("5", "5.0"): whether the data holds such a column is the run's question.
_BOOK_COLUMN = re.compile(r"(bid|ask)_l[^_]+_p?q")
_INTERVAL_NAME = re.compile(r"(?P<raw>.+)_(?P<seconds>\d+(\.\d+)?)s")


def aggregation(raw):
    """The merge aggregation of a bare raw column name, or None for an unknown name."""
    for agg, columns in _AGGREGATIONS.items():
        if raw in columns:
            return agg
    return "last" if _BOOK_COLUMN.fullmatch(raw) else None


@dataclass(frozen=True)
class SeriesName:
    """A parsed input name. kind: "time", "plain" (EM + ".price" ...) or "interval"."""
    kind: str
    exchange_market: str = ""
    field: str = ""        # plain series name or bare raw column
    seconds: float = 0.0   # merged-interval length of an interval column
    current: bool = False  # running value of the interval in progress


def parse_series_name(name):
    if not isinstance(name, str):
        raise TypeError(f"a series name must be text, got {type(name).__name__}")
    if name == TIME:
        return SeriesName("time")
    em, dot, rest = name.partition(".")
    if not dot or not em or "_" not in em:
        raise ValueError(f"series name {name!r} is not 'ts' or an exchange market, '.' and a series")
    if rest in PLAIN_SERIES:
        return SeriesName("plain", em, rest)
    match = _INTERVAL_NAME.fullmatch(rest)
    if match:
        raw, seconds = match["raw"], float(match["seconds"])
        if aggregation(raw) is not None:
            return SeriesName("interval", em, raw, seconds, False)
        if raw.startswith("c") and aggregation(raw[1:]) is not None:
            return SeriesName("interval", em, raw[1:], seconds, True)
    raise ValueError(f"series name {name!r} names no known series")
