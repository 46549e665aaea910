"""A small labelled long table and run settings for training-run tests and benchmarks."""
import numpy as np
import pandas as pd

STEP_NS = 600 * 10**9  # one row per symbol every ten minutes
START_NS = pd.Timestamp("2024-01-01").value
DATES = ["20240101", "20240102", "20240103", "20240104", "20240105"]
SPLIT_DATE = "20240102"


def make_long_table(n_ts=300, symbols=("AAA", "BBB", "CCC"), n_features=3, horizons=(300, 60),
                    decay_multipliers=(0.5, 0.9), seed=0, start_ns=START_NS):
    """Rows (ts, symbol) sorted by the index; features "f|x<k>", labels "ret-<h>" that depend on
    the first two features, and for the first horizon decay labels "ret_decay-<h>,<m>"."""
    rng = np.random.default_rng(seed)
    ts = start_ns + np.arange(1, n_ts + 1, dtype=np.int64) * STEP_NS
    index = pd.MultiIndex.from_product([ts, list(symbols)], names=["ts", "symbol"])
    n = len(index)
    X = rng.normal(size=(n, n_features))
    df = pd.DataFrame(X, index=index, columns=[f"f|x{k}" for k in range(n_features)])
    df["close"] = 100.0 + rng.normal(size=n).cumsum()
    for j, h in enumerate(horizons):
        y = X[:, j % n_features] + 0.5 * X[:, (j + 1) % n_features] + rng.normal(size=n)
        df[f"ret-{h}"] = y
        if j == 0:
            for m in decay_multipliers:
                df[f"ret_decay-{h},{m}"] = y * m + 0.1 * rng.normal(size=n)
    return df


def scaler_params(name="clip", shared=False):
    return {"name": name, "vlimits": None, "qlimits": (0.01, 0.99), "is_limits_shared": shared,
            "inner_scale": 1.0, "outer_scale": 1.0}


def model_params(loss=None, init_method="analytical", shared=False, objective="regression", **kw):
    """Run settings: clip scalers, the named loss, unit weights, a few small trees on one thread."""
    params = {
        "sample_split_date": SPLIT_DATE,
        "stats_percentiles": [0.25],
        "num_boost_round": 4,
        "log_evaluation_period": 0,
        "num_iterations": [2, 0],
        "signal_idxs": None,
        "neutralization_method": "mean",
        "X_scaler_sub_params": scaler_params(shared=shared),
        "y_scaler_sub_params": scaler_params(shared=shared),
        "loss_sub_params": {"name": loss, "init_method": init_method, "is_init_score_shared": shared, "dof": 5,
                            "fee": 0.05, "sensitivity": 2.0},
        "weight_sub_params": {"recency_method": None, "recency_limit": 1, "max_min_ratio": 1, "vlimits": None,
                              "qlimits": (0.0, 1.0), "is_qlimits_shared": True, "is_clipped": True,
                              "is_sign_balanced": False, "is_scale_adjusting": False, "is_pos_neg_shared": True},
        "training_sub_params": {"objective": objective, "alpha": 0.9, "fair_c": 1.0, "verbose": -1,
                                "num_threads": 1, "num_leaves": 4, "learning_rate": 0.2, "min_data_in_leaf": 20},
    }
    params.update(kw)
    return params
