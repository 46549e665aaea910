"""A generated market day run through both calculators: the expression twins' tests compare
the built-in families with their expressions on it."""
import json

import numpy as np
import pandas as pd

import ravelquist._ext as rq

OWN, REF = "Binance_LinearSwap", "Binance_Spot"
RUN_DATE = "20240104"
NS = 10**9
DAY = pd.Timestamp(RUN_DATE).value
START, END = DAY + 10 * NS, DAY + 86400 * NS
SELECT_ALL = {"method": None, "patterns": []}


def graph_nodes(roots):
    """Every node the expressions `roots` reach, each once, depth first with the inputs taken
    in their order."""
    seen, out, stack = set(), [], list(roots)[::-1]
    while stack:
        node = stack.pop()
        if id(node) not in seen:
            seen.add(id(node))
            out.append(node)
            stack.extend(reversed(node.inputs))
    return out


def literal_names(e):
    """The input series an expression reads, in first-visit order."""
    return [node.params[0] for node in graph_nodes([e]) if node.op == "literal"]


def feature_tables(result):
    return {k: v for k, v in result.items() if "|" in k}


def run_both(calc, fmap, plan):
    built_in = rq.feature.PYFeatureCalculator().add_features({k: v.copy() for k, v in fmap.items()}, plan,
                                                              SELECT_ALL, START, END)
    expressions, _ = calc.add_features(fmap, plan, SELECT_ALL, True, 1, START, END)
    return feature_tables(built_in), feature_tables(expressions)


def twin_tables(calc, fmap, family, lists, names):
    """Runs {family: lists} through both calculators: both store `names`, in that order,
    each on the same rows and columns, with more than half of the built-in cells present (the
    comparison covers real values). Gives (name, built-in table, expression table) for each name."""
    built_in, expressions = run_both(calc, fmap, {family: lists})
    assert list(expressions) == names and list(built_in) == names
    tables = []
    for name in names:
        a, b = built_in[name], expressions[name]
        assert a.index.equals(b.index) and list(a.columns) == list(b.columns), name
        assert a.notna().to_numpy().mean() > 0.5, name
        tables.append((name, a, b))
    return tables


def pass_look_back(monkeypatch):
    """The look-back check hands every map back unchanged, whatever history the day loaded."""
    monkeypatch.setattr(rq.feature, "LookBackCalculator",
                        type("LookBack", (), {"__init__": lambda self, t: None,
                                              "check_look_back": lambda self, d, f, s, n: d}), raising=False)


def validation_run(tmp_path, fmap, issues, plan, label_rows_of):
    """The daily feature step in validating mode, then the comparison it saves: both maps get
    a 60-second return on the rows of the feature `label_rows_of` as their label, and the
    comparison is written below tmp_path/out/m1 and read back. Gives (features map, expression
    map, comparison)."""
    step = {"features": plan, "selector": SELECT_ALL, "is_validating": True, "date": RUN_DATE}
    fm, qm, qev_plan, _ = rq.feature.add_features(fmap, dict(issues), step)
    price = fm["price"].loc[fm[label_rows_of].index]
    fm["ret-60"] = qm["ret-60"] = np.log(price.shift(-6) / price) * 1e4
    meta = tmp_path / "out" / "m1" / "results" / "meta"
    meta.mkdir(parents=True)
    full, qev_full = (rq.data.transform_features_map_to_full_features_df(m) for m in (fm, qm))
    rq.feature.validate_and_save_features(tmp_path / "out", "m1", full, qev_full, qev_plan)
    return fm, qm, json.loads((meta / "feature_comparison.json").read_text())
