"""The scalers over tables whose values run backwards in either direction: the same limits
and scaled values as over a plain copy."""
import numpy as np
import pandas as pd
import pytest

import ravelquist._ext as rq


def table(values):
    n = values.shape[0]
    symbols = ["S1", "S2", "S3"]
    index = pd.MultiIndex.from_arrays([np.arange(n) // 3 * 10**10, [symbols[i % 3] for i in range(n)]],
                                      names=["ts", "symbol"])
    return pd.DataFrame(values, index=index, columns=["A", "B", "C"], copy=False)


@pytest.mark.parametrize("name", ["clip", "tanh"])
@pytest.mark.parametrize("shared", [True, False])
@pytest.mark.parametrize("flip", ["rows", "columns", "both"])
def test_values_running_backwards(name, shared, flip):
    rng = np.random.default_rng(5)
    base = rng.normal(size=(30, 3))
    base[rng.random(base.shape) < 0.1] = np.nan
    view = {"rows": base[::-1], "columns": base[:, ::-1], "both": base[::-1, ::-1]}[flip]
    odd = table(view)
    assert any(s < 0 for s in odd.to_numpy(copy=False).strides), "the frame copied its values"
    plain = table(view.copy())
    fit, scale = rq.scaler.setup_scaler({"name": name, "vlimits": None, "qlimits": (0.2, 0.8),
                                         "is_limits_shared": shared, "inner_scale": 1.0, "outer_scale": 2.0})
    stats = fit(odd)
    assert stats == fit(plain)
    if shared:  # the overall limits stand for every symbol
        stats = {k: {s: v["overall"] for s in ("S1", "S2", "S3")} for k, v in stats.items()}
    pd.testing.assert_frame_equal(scale(stats, odd, odd)[0], scale(stats, plain, plain)[0])
