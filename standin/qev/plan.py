"""Feature sets and feature plans."""
import json
import numbers

from qev import graph, names
from qev.expr import Expr, whole_number


class FeatureSet:
    """The named expressions a plan computes, in order."""

    def __init__(self, features):
        self.features = dict(features)


class FeatureFactory:
    @staticmethod
    def exprs(exprs_map):
        """The feature set of a map from feature name to expression."""
        if not isinstance(exprs_map, dict):
            raise TypeError(f"exprs_map must be a dict, got {type(exprs_map).__name__}")
        for name, e in exprs_map.items():
            if not isinstance(name, str):
                raise TypeError(f"feature names must be text, got {name!r}")
            if not isinstance(e, Expr):
                raise TypeError(f"feature {name!r} is not an expression: {type(e).__name__}")
        return FeatureSet(exprs_map)


class FeaturePlan:
    """What one simulation computes: the features as a flat node table, the raw-row length in
    seconds, the exchange markets whose tables a run receives (in order), the merge steps of
    the interval columns and the whole days of history loaded before the day."""

    def __init__(self, nodes, outputs, base_interval_secs, symbols, merge_steps, lookback_days):
        self.nodes = nodes
        self.outputs = outputs
        self.base_interval_secs = base_interval_secs
        self.symbols = symbols
        self.merge_steps = merge_steps
        self.lookback_days = lookback_days

    def to_dict(self):
        return {
            "base_interval_secs": self.base_interval_secs,
            "symbols": list(self.symbols),
            "merge_steps": list(self.merge_steps),
            "lookback_days": self.lookback_days,
            "nodes": [{"op": op, "inputs": list(inputs), "params": list(params)}
                      for op, inputs, params in self.nodes],
            "features": dict(self.outputs),
        }

    def save_to_file(self, path):
        """Writes the plan as JSON to `path`."""
        with open(path, "w", encoding="utf-8") as f:
            json.dump(self.to_dict(), f, indent=1)


def _symbols(symbols):
    if isinstance(symbols, str) or not all(isinstance(s, str) for s in symbols):
        raise TypeError("symbols must be a list of exchange-market strings")
    symbols = list(symbols)
    if len(set(symbols)) != len(symbols):
        raise ValueError(f"symbols repeat an exchange market: {symbols}")
    return symbols


def _check_series(nodes, base_interval_secs, symbols, merge_steps):
    """Every input series must name a market of the plan and a merged interval it builds."""
    allowed = {1, *merge_steps}
    for op, _, params in nodes:
        if op != "literal":
            continue
        series = names.parse_series_name(params[0])
        if series.kind == "time":
            continue
        if series.exchange_market not in symbols:
            raise ValueError(f"series {params[0]!r} reads exchange market {series.exchange_market!r}, "
                             f"not among the plan's symbols {symbols}")
        if series.kind == "interval":
            steps = series.seconds / base_interval_secs
            if steps != int(steps) or int(steps) not in allowed:
                raise ValueError(f"series {params[0]!r} needs merged intervals of {series.seconds:g} s, "
                                 f"not a plan merge step {sorted(allowed)} of {base_interval_secs} s rows")


def make_feature_plan(*, features, base_interval_secs, symbols, merge_steps, lookback_days):
    if not isinstance(features, FeatureSet):
        raise TypeError(f"features must come from FeatureFactory.exprs, got {type(features).__name__}")
    base_interval_secs = whole_number(base_interval_secs, "base_interval_secs", 1)
    symbols = _symbols(symbols)
    merge_steps = sorted({whole_number(m, "merge step", 1) for m in merge_steps})
    if isinstance(lookback_days, bool) or not isinstance(lookback_days, numbers.Integral) or lookback_days < 0:
        raise ValueError(f"lookback_days must be a whole number of days, at least 0, got {lookback_days!r}")
    nodes, outputs = graph.flatten(features.features)
    _check_series(nodes, base_interval_secs, symbols, merge_steps)
    return FeaturePlan(nodes, outputs, base_interval_secs, symbols, merge_steps, int(lookback_days))
