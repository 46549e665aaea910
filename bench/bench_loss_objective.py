"""One custom-objective call (gradient and hessian) on 1,000,000 rows against the same formula in numpy.

Prints the best-of time of each and the ratio, and the peak of the memory traced by tracemalloc
during one call (Python objects and numpy's own buffers). Our outputs come from the objectives'
recycled buffers, which tracemalloc does not see, so the column shows what a call allocates
besides its two outputs; for numpy it includes the outputs and every temporary.
"""
import tracemalloc

import lightgbm as lgb
import numpy as np

import ravelquist._ext as rq
from timing import best_of

N = 1_000_000
FEE, S, DOF = 0.1, 2.0, 5.0


def np_pnl(y, f):
    return -1 * (y - FEE * np.sign(f)), np.ones_like(y)


def np_soft_pnl(y, f):
    pos = np.tanh(S * f)
    return (-1 * (y - FEE * np.sign(pos))) * (S * (1 - pos ** 2)), np.ones_like(y)


def np_normalized_pnl(y, f):
    normalizer = 1 + (S * f) ** 2
    a = (y - FEE * np.sign(f)) / normalizer
    b = ((y * f - FEE * np.abs(f)) * 2) * S ** 2 * f
    return -1 * (a - b / normalizer ** 2), np.ones_like(y)


def np_normal_nll(y, f):
    m1, m2 = y - f[:, 0], np.exp(f[:, 1])
    g = np.concatenate([(-m1 / m2).reshape(-1, 1), ((1 - m1 ** 2 / m2) / 2).reshape(-1, 1)], axis=1)
    h = np.concatenate([(1 / m2).reshape(-1, 1), (m1 ** 2 / m2 / 2).reshape(-1, 1)], axis=1)
    return g, h


def np_t_nll(y, f):
    m1, m2 = y - f[:, 0], np.exp(f[:, 1])
    d = m1 ** 2 + DOF * m2
    g = np.concatenate([(-(DOF + 1) * m1 / d).reshape(-1, 1), (DOF * (m2 - m1 ** 2) / d / 2).reshape(-1, 1)], axis=1)
    h = np.concatenate([((DOF + 1) * (DOF * m2 - m1 ** 2) / d ** 2).reshape(-1, 1),
                        (DOF * (DOF + 1) * m1 ** 2 * m2 / d ** 2 / 2).reshape(-1, 1)], axis=1)
    return g, h


LOSSES = [
    ("pnl", rq.loss.PNLLoss("pnl", None, True, FEE), np_pnl, 1),
    ("soft_pnl", rq.loss.SoftPNLLoss("soft_pnl", None, True, FEE, S), np_soft_pnl, 1),
    ("normalized_pnl", rq.loss.NormalizedPNLLoss("normalized_pnl", None, True, FEE, S), np_normalized_pnl, 1),
    ("normal_nll", rq.loss.NormalDistributionNLLLoss("normal_nll", None, True), np_normal_nll, 2),
    ("t_nll", rq.loss.TDistributionNLLLoss("t_nll", None, True, DOF), np_t_nll, 2),
]


def traced_peak(fn):
    tracemalloc.start()
    fn()
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    return peak


def main():
    rng = np.random.default_rng(0)
    y = rng.normal(size=N).astype(np.float32)  # LightGBM hands float32 labels to the objective
    dataset = lgb.Dataset(None, label=y)
    y64 = y.astype(np.float64)
    print(f"{'loss':<16}{'ours ms':>10}{'numpy ms':>10}{'ratio':>8}{'ours bytes':>12}{'numpy bytes':>13}")
    for name, loss, np_fn, k in LOSSES:
        f = rng.normal(size=N) if k == 1 else np.asfortranarray(rng.normal(size=(N, 2)) * [1, 0.3])
        ours = best_of(lambda: loss.objective(f, dataset), 15)
        ref = best_of(lambda: np_fn(y64, f), 15)
        g, h = loss.objective(f, dataset)
        rg, rh = np_fn(y64, f)
        assert np.allclose(g, rg, rtol=1e-10, atol=1e-12) and np.allclose(h, rh, rtol=1e-10, atol=1e-12), name
        del g, h, rg, rh
        ours_bytes = traced_peak(lambda: loss.objective(f, dataset))
        ref_bytes = traced_peak(lambda: np_fn(y64, f))
        print(f"{name:<16}{ours * 1e3:>10.2f}{ref * 1e3:>10.2f}{ref / ours:>8.1f}{ours_bytes:>12d}{ref_bytes:>13d}")


if __name__ == "__main__":
    main()
