"""The interval simulator: evaluates a plan over the raw rows of one trade symbol."""
import numpy as np
import pandas as pd

from qev import graph, names, rolling
from qev.intervals import NS_PER_SECOND, NS_PER_SECOND_INT, Grid, merged_and_current
from qev.plan import FeaturePlan

SECONDS_PER_HOUR = 3600

_ELEMENT = {
    "log": np.log, "exp": np.exp, "neg": np.negative, "abs": np.abs, "cos": np.cos, "sin": np.sin,
}
_ARITHMETIC = {
    "add": lambda a, b: a + b, "sub": lambda a, b: a - b,
    "mul": lambda a, b: a * b, "truediv": lambda a, b: a / b,
}
_BY_NUMBER = {"floordiv": lambda a, k: a // k, "mod": lambda a, k: a % k}
# A comparison holds as 1, fails (NaN on either side included) as 0.
_COMPARISON = {"gt": lambda a, b: (a > b).astype(float), "lt": lambda a, b: (a < b).astype(float)}
# Position of each result in (slope, intercept, r2).
_LR_RESULT = {"merge_lr_slope": 0, "merge_lr_intercept": 1, "merge_lr_r2": 2}


class SimResult:
    def __init__(self, table):
        self._table = table

    def to_df(self):
        """Column "ts" (row end times, int64 ns), then one float column per feature."""
        return self._table.copy()


class RawTables:
    """The raw columns of one run, by exchange market and bare raw name."""

    def __init__(self, plan, data):
        if isinstance(data, pd.DataFrame) or not isinstance(data, (list, tuple)):
            raise TypeError("data must be a list with one table per exchange market of the plan")
        if len(data) != len(plan.symbols):
            raise ValueError(f"data has {len(data)} tables for the plan's {len(plan.symbols)} exchange markets")
        if not data:
            raise ValueError("data has no tables, so no row times: the plan names no exchange market")
        self.base_interval_secs = plan.base_interval_secs
        suffix = f"_{plan.base_interval_secs}s"
        self.index = None
        self.columns = {}
        for em, table in zip(plan.symbols, data):
            if not isinstance(table, pd.DataFrame):
                raise TypeError(f"the table of {em} is not a DataFrame")
            if names.TIME not in table.columns:
                raise KeyError(f"the table of {em} has no {names.TIME!r} column")
            index = self._time_index(table[names.TIME], em)
            if self.index is None:
                self.index = index
            elif not index.equals(self.index):
                raise ValueError(f"the table of {em} has other row times than the first table")
            self.columns[em] = self._raw_columns(table, em, suffix)

    def _time_index(self, ts, em):
        if not pd.api.types.is_integer_dtype(ts):
            raise TypeError(f"the {names.TIME!r} column of {em} must hold int64 nanoseconds")
        if len(ts) == 0:
            raise ValueError(f"the table of {em} has no rows")
        times = ts.to_numpy(dtype=np.int64)
        step = self.base_interval_secs * NS_PER_SECOND_INT
        if (times % step != 0).any() or (np.diff(times) != step).any():
            raise ValueError(f"the rows of {em} are not consecutive {self.base_interval_secs}-second rows "
                             f"ending on multiples of {self.base_interval_secs} s")
        return pd.Index(times, name=names.TIME)

    def _raw_columns(self, table, em, suffix):
        """Bare raw name -> float series; columns are named EM + "_" + symbol + "." + raw + suffix."""
        columns, owners = {}, set()
        for label in table.columns:
            if label == names.TIME:
                continue
            owner, dot, raw = str(label).partition(".")
            if not dot or not owner.startswith(em + "_") or not raw.endswith(suffix):
                raise ValueError(f"column {label!r} of the table of {em} is not {em}_<symbol>.<raw>{suffix}")
            owners.add(owner)
            columns[raw[:-len(suffix)]] = pd.Series(table[label].to_numpy(dtype=float), index=self.index)
        if len(owners) > 1:
            raise ValueError(f"the table of {em} holds several symbols: {sorted(owners)}")
        return columns

    def raw(self, em, raw, series_name):
        try:
            return self.columns[em][raw]
        except KeyError:
            raise KeyError(f"series {series_name!r} needs the raw column {raw!r} of {em}, "
                           f"which the data does not hold") from None


class Evaluator:
    """Evaluates the nodes of one plan over one run's rows."""

    def __init__(self, plan, raw_tables):
        self.plan = plan
        self.raw_tables = raw_tables
        self.index = raw_tables.index
        self._grids = {}
        self._intervals = {}

    def grid(self, merge_step):
        if merge_step not in self._grids:
            self._grids[merge_step] = Grid(self.index, merge_step, self.plan.base_interval_secs)
        return self._grids[merge_step]

    def literal(self, name):
        series = names.parse_series_name(name)
        if series.kind == "time":
            return pd.Series(self.index.to_numpy(), index=self.index)
        em = series.exchange_market
        if series.kind == "plain" and series.field == names.FUNDING_TIME:
            next_funding = self.raw_tables.raw(em, names.FUNDING_TIME_SOURCE, name).ffill()
            hours = (next_funding - self.index.to_numpy() / NS_PER_SECOND) / SECONDS_PER_HOUR
            return hours.mask(hours < 0)
        if series.kind == "plain":
            return self.raw_tables.raw(em, names.FILLED_SOURCES[series.field], name).ffill()
        merge_step = int(series.seconds / self.plan.base_interval_secs)
        key = (em, series.field, merge_step)
        if key not in self._intervals:
            raw = self.raw_tables.raw(em, series.field, name)
            self._intervals[key] = merged_and_current(raw, names.aggregation(series.field), self.grid(merge_step))
        return self._intervals[key][series.current]

    def node(self, op, values, params):
        if op == "literal":
            return self.literal(params[0])
        if op == "const":
            return params[0]
        if op in _ELEMENT:
            with np.errstate(divide="ignore", invalid="ignore"):
                return _ELEMENT[op](values[0].astype(float))
        if op == "ffill":
            return values[0].ffill()
        if op == "first":
            return pd.Series(values[0].iloc[0], index=self.index)
        if op == "shift":
            return values[0].shift(params[0])
        if op in _ARITHMETIC:
            return self._arithmetic(_ARITHMETIC[op], *values)
        if op in _BY_NUMBER:
            with np.errstate(divide="ignore", invalid="ignore"):
                return _BY_NUMBER[op](values[0], params[0])
        if op in _COMPARISON:
            return _COMPARISON[op](*(self._as_series(v) for v in values))
        return self.window(op, values, params)

    def _as_series(self, value):
        return value if isinstance(value, pd.Series) else pd.Series(value, index=self.index)

    def _arithmetic(self, fn, a, b):
        with np.errstate(divide="ignore", invalid="ignore"):
            return fn(self._as_series(a), b)

    def window(self, op, values, params):
        merge_step, rolling_step, interpolate = params[:3]
        grid = self.grid(merge_step)
        series = [self._as_series(v).astype(float) for v in values]
        with np.errstate(divide="ignore", invalid="ignore"):
            if op in ("merge_mean", "merge_ewm", "merge_max", "merge_min"):
                x, cx = series
                return rolling.basic(x, cx, op[len("merge_"):], grid, rolling_step, interpolate)
            if op == "merge_quantile":
                x, cx = series
                return rolling.basic(x, cx, "quantile", grid, rolling_step, interpolate, params[3])
            if op == "merge_std":
                return rolling.std(*series, grid, rolling_step, interpolate)
            if op in ("merge_maxtime", "merge_mintime"):
                x, cx, ts = series
                kind = op[len("merge_"):]
                extreme_time = rolling.basic(x, cx, kind, grid, rolling_step, interpolate)
                return (ts - extreme_time) / NS_PER_SECOND
            if op == "merge_corr":
                return rolling.corr(*series, grid, rolling_step, interpolate)
            if op in _LR_RESULT:
                return rolling.linear_regression(*series, grid, rolling_step, interpolate)[_LR_RESULT[op]]
            if op in ("merge_loc_max", "merge_loc_min"):
                kind = op[len("merge_loc_"):]
                return rolling.located(*series, kind, grid, rolling_step, interpolate)
        raise ValueError(f"unknown operation {op!r}")

    def run(self):
        nodes, outputs = self.plan.nodes, self.plan.outputs
        last = graph.last_uses(nodes, outputs)
        values = {}
        for number, (op, inputs, params) in enumerate(nodes):
            values[number] = self.node(op, [values[i] for i in inputs], params)
            # Release what no later node reads.
            for i in set(inputs):
                if last[i] == number:
                    del values[i]
        table = {names.TIME: self.index.to_numpy(dtype=np.int64)}
        for name, number in outputs.items():
            table[name] = self._as_series(values[number]).to_numpy(dtype=float)
        return pd.DataFrame(table)


def run_interval_sim(feature_plan, data):
    """Evaluates every feature of `feature_plan` over the raw rows in `data` (one table per
    exchange market of the plan, in the plan's order: a "ts" column and the raw columns)."""
    if not isinstance(feature_plan, FeaturePlan):
        raise TypeError(f"feature_plan must come from make_feature_plan, got {type(feature_plan).__name__}")
    return SimResult(Evaluator(feature_plan, RawTables(feature_plan, data)).run())
