"""A generated market day run through both calculators: the expression twins' tests compare
the built-in families with their expressions on it."""
import pandas as pd

import ravelquist._ext as rq

OWN, REF = "Binance_LinearSwap", "Binance_Spot"
RUN_DATE = "20240104"
NS = 10**9
DAY = pd.Timestamp(RUN_DATE).value
START, END = DAY + 10 * NS, DAY + 86400 * NS
SELECT_ALL = {"method": None, "patterns": []}


def literal_names(e):
    """The input series an expression reads, in first-visit order."""
    seen, out, stack = set(), [], [e]
    while stack:
        node = stack.pop()
        if id(node) in seen:
            continue
        seen.add(id(node))
        if node.op == "literal":
            out.append(node.params[0])
        stack.extend(reversed(node.inputs))
    return out


def feature_tables(result):
    return {k: v for k, v in result.items() if "|" in k}


def run_both(calc, fmap, plan):
    built_in = rq.feature.PYFeatureCalculator().add_features({k: v.copy() for k, v in fmap.items()}, plan,
                                                              SELECT_ALL, START, END)
    expressions, _ = calc.add_features(fmap, plan, SELECT_ALL, True, 1, START, END)
    return feature_tables(built_in), feature_tables(expressions)
