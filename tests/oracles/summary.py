"""The descriptive summary of a series as the model record stores it, in pandas terms."""
import pandas as pd
import pytest


def described(series, percentiles):
    """describe() at `percentiles`, then skew and kurt; None where pandas gives no value."""
    out = series.describe(percentiles=percentiles).to_dict()
    out["skew"] = series.skew()
    out["kurt"] = series.kurt()
    return {k: (None if pd.isna(v) else float(v)) for k, v in out.items()}


def assert_described(got, expected, *, rel, abs_tol):
    """A summary against described(): the same keys in order, None where it has None, each
    other value within the tolerances."""
    assert list(got) == list(expected)
    for key, value in expected.items():
        if value is None:
            assert got[key] is None, key
        else:
            assert got[key] == pytest.approx(value, rel=rel, abs=abs_tol), key
