"""Losses: weighted quantile, initial scores, built-in objectives, custom objectives and metrics, factory."""
import lightgbm as lgb
import numpy as np
import pytest
from scipy.optimize import minimize_scalar

import ravelquist._ext as rq

L = rq.loss
TRAINING = {"objective": "regression", "alpha": 0.9, "fair_c": 1.0, "verbose": -1}


def loss_params(name, init_method="analytical", shared=True, dof=5, fee=0.1, sensitivity=2.0):
    return {"name": name, "init_method": init_method, "is_init_score_shared": shared, "dof": dof, "fee": fee,
            "sensitivity": sensitivity}


def make_loss(name, init_method="analytical", shared=True, **kw):
    p = loss_params(name, init_method, shared, **kw)
    return {
        "normal_nll": lambda: L.NormalDistributionNLLLoss(name, init_method, shared),
        "t_nll": lambda: L.TDistributionNLLLoss(name, init_method, shared, p["dof"]),
        "pnl": lambda: L.PNLLoss(name, init_method, shared, p["fee"]),
        "soft_pnl": lambda: L.SoftPNLLoss(name, init_method, shared, p["fee"], p["sensitivity"]),
        "normalized_pnl": lambda: L.NormalizedPNLLoss(name, init_method, shared, p["fee"], p["sensitivity"]),
    }[name]()


def dataset(y, w=None):
    return lgb.Dataset(None, label=np.asarray(y, dtype=float), weight=None if w is None else np.asarray(w, float))


# ---- plain numpy formulations, the oracles --------------------------------------------

def np_loss(name, y, f, fee=0.1, s=2.0, dof=5):
    if name == "pnl":
        return -1 * (y * f - fee * np.abs(f))
    if name == "soft_pnl":
        pos = np.tanh(s * f)
        return -1 * (y * pos - fee * np.abs(pos))
    if name == "normalized_pnl":
        return -1 * (y * f - fee * np.abs(f)) / (1 + (s * f) ** 2)
    m1, m2 = y - f[:, 0], np.exp(f[:, 1])
    if name == "normal_nll":
        return (m1 ** 2 / m2 + np.log(m2)) / 2
    return ((dof + 1) * np.log(m1 ** 2 + dof * m2) - dof * np.log(m2)) / 2


def np_weighted_quantile(values, weight, q):
    order = np.argsort(values, kind="stable")
    sv, sw = np.asarray(values)[order], np.asarray(weight)[order]
    threshold = q * sw.sum()
    cum = np.cumsum(sw)
    pos = np.searchsorted(cum, threshold, side="left")
    if cum[pos] == threshold:
        if q < 0.5:
            return sv[pos + 1]
        if q == 0.5:
            return (sv[pos] + sv[pos + 1]) / 2
    return sv[pos]


# ---- weighted quantile ---------------------------------------------------------------

@pytest.mark.parametrize("values,weight,q,expected", [
    ([1, 2, 3, 4], [1, 1, 1, 1], 0.5, 2.5),
    ([1, 2, 3, 4], [1, 1, 1, 1], 0.25, 2),
    ([1, 2, 3, 4], [1, 1, 1, 1], 0.75, 3),
    ([1, 2, 3, 4], [1, 1, 1, 1], 0.3, 2),
    ([1, 2, 3, 4], [1, 1, 1, 1], 0.2, 1),
    ([3, 1, 2], [1, 2, 1], 0.5, 1.5),
    ([3, 1, 2], [1, 2, 1], 0.6, 2),
    ([5], [0], 0.7, 5),
])
def test_weighted_quantile_examples(values, weight, q, expected):
    assert L.Loss.calculate_weighted_quantile(np.array(values, float), np.array(weight, float), q) == expected


def test_weighted_quantile_matches_numpy_formulation():
    rng = np.random.default_rng(0)
    for _ in range(200):
        n = rng.integers(1, 12)
        values = rng.integers(0, 5, size=n).astype(float)  # ties keep their input order
        weight = rng.integers(0, 4, size=n).astype(float) + rng.choice([0, 0.5], size=n)
        if weight.sum() == 0:
            weight[0] = 1
        q = rng.choice([0.1, 0.25, 0.5, 0.75, 0.9, 1.0, 0.0])
        try:
            expected = np_weighted_quantile(values, weight, q)
        except IndexError:
            with pytest.raises(IndexError):
                L.Loss.calculate_weighted_quantile(values, weight, q)
            continue
        assert L.Loss.calculate_weighted_quantile(values, weight, q) == expected


@pytest.mark.parametrize("values,weight,q", [([], [], 0.5), ([1.0, 2.0], [1.0, 1.0], 1.5), ([5.0], [0.0], 0.5)])
def test_weighted_quantile_out_of_range(values, weight, q):
    with pytest.raises(IndexError):
        L.Loss.calculate_weighted_quantile(np.array(values), np.array(weight), q)


# ---- initial-score dictionary -----------------------------------------------------------

@pytest.mark.parametrize("method", [None, False, 0, ""])
@pytest.mark.parametrize("shared", [True, False])
def test_init_scores_switched_off(method, shared):
    d = make_loss("normal_nll", method, shared).calculate_init_score(np.array([1.0, 2.0]), ["A", "B"], np.ones(2))
    assert d == {"overall": [0, 0]} and all(type(v) is int for v in d["overall"])


def test_init_scores_per_symbol_in_ascending_order():
    y, w = np.array([3.0, -1.0, 5.0]), np.array([1.0, 1.0, 3.0])
    d = make_loss("pnl", fee=0.0).calculate_init_score(y, ["B", "A", "B"], w)
    assert d == {"overall": [pytest.approx(17 / 19, rel=1e-15)]}
    d = make_loss("pnl", fee=0.0, shared=False).calculate_init_score(y, ["B", "A", "B"], w)
    assert list(d) == ["A", "B"] and d == {"A": [-1.0], "B": [1.0]}
    y = np.array([3.0, -1.0, 5.0, 0.0])
    d = make_loss("normal_nll", shared=False).calculate_init_score(y, ["B", "A", "B", "A"], np.array([1, 1, 3, 1.0]))
    assert list(d) == ["A", "B"]
    np.testing.assert_allclose(d["A"], [-0.5, np.log(0.25)], rtol=1e-15)
    np.testing.assert_allclose(d["B"], [4.5, np.log(0.75)], rtol=1e-15)


@pytest.mark.parametrize("method", ["Analytical", "NUMERICAL", "exact"])
def test_init_method_unknown(method):
    with pytest.raises(ValueError, match="^only support analytical and numerical$"):
        make_loss("pnl", method).calculate_init_score(np.ones(2), ["A", "A"], np.ones(2))


@pytest.mark.parametrize("name", ["pnl", "soft_pnl", "normalized_pnl"])
def test_numerical_init_score_matches_direct_minimisation(name):
    rng = np.random.default_rng(5)
    y = rng.normal(0.3, 1.0, size=300)
    w = rng.uniform(0.5, 1.5, size=300)
    loss = make_loss(name, "numerical")
    got = loss.calculate_init_score(y, ["A"] * 300, w)["overall"]
    lo, hi = loss.init_score_bounds[0]
    res = minimize_scalar(lambda f: np.average(np_loss(name, y, np.full(300, f)), weights=w), bounds=(lo, hi),
                          method="bounded", options={"xatol": 1e-10})
    assert len(got) == 1 and isinstance(got[0], float)
    assert abs(got[0] - res.x) < 1e-4


@pytest.mark.parametrize("name", ["normal_nll", "t_nll"])
def test_numerical_init_score_two_outputs(name):
    rng = np.random.default_rng(6)
    y = rng.standard_t(6, size=400) * 2 + 1
    w = rng.uniform(0.5, 1.5, size=400)
    loss = make_loss(name, "numerical", dof=6)
    got = np.array(loss.calculate_init_score(y, ["A"] * 400, w)["overall"])

    def mean_loss(x):
        return np.average(np_loss(name, y, np.tile(x, (400, 1)), dof=6), weights=w)
    from scipy.optimize import minimize
    ref = minimize(mean_loss, np.array([0.0, 0.0]), method="Nelder-Mead", options={"xatol": 1e-9, "fatol": 1e-12}).x
    np.testing.assert_allclose(got, ref, atol=1e-4)
    if name == "normal_nll":  # the closed form is already the optimum
        np.testing.assert_allclose(got, loss.calculate_init_score_analytical(y, w), atol=1e-6)


def test_numerical_failure_returns_a_copy_of_the_closed_form():
    class Misled(L.PNLLoss):
        def objective(self, y_pred, dataset):  # gradient of the wrong sign: the line search fails
            g, h = super().objective(y_pred, dataset)
            return -g, h

    loss = Misled("pnl", "numerical", True, 0.0)
    guess = loss.calculate_init_score_analytical(np.array([3.0, -1.0]), np.ones(2))
    got = loss.calculate_init_score_numerical(np.array([3.0, -1.0]), np.ones(2), guess)
    assert got == guess and got is not guess


class FirstPrediction(Exception):
    """Carries the first constant prediction the refinement hands to the metric."""


@pytest.mark.parametrize("name, guess, expected", [
    ("t_nll", [0.5], [[0.5, 0.5]] * 3),  # a short guess: the missing output takes its last value
    ("pnl", [0.25, 0.75], [0.25] * 3),  # a long guess: cut to the one output, 1-d
    ("normal_nll", [0.5, -1.0], [[0.5, -1.0]] * 3),
])
def test_numerical_refinement_tries_a_constant_prediction(name, guess, expected):
    def first_prediction(y_pred, dataset):
        raise FirstPrediction(np.array(y_pred))

    loss = make_loss(name, "numerical")
    loss.feval = first_prediction
    loss.init_score_bounds = [(None, None)] * len(guess)
    with pytest.raises(FirstPrediction) as seen:
        loss.calculate_init_score_numerical(np.array([1.0, 2.0, 4.0]), np.ones(3), guess)
    np.testing.assert_array_equal(seen.value.args[0], expected)


# ---- built-in objectives -----------------------------------------------------------------

SQUARED = ["regression", "regression_l2", "l2", "mean_squared_error", "mse", "l2_root", "root_mean_squared_error",
           "rmse"]
ABSOLUTE = ["regression_l1", "l1", "mean_absolute_error", "mae"]


def np_builtin_loss(name, r, alpha, c):
    if name in SQUARED:
        return r ** 2
    if name == "huber":
        return np.where(np.abs(r) <= alpha, r ** 2 / 2, alpha * np.abs(r) - alpha ** 2 / 2)
    if name == "fair":
        return c ** 2 * (np.abs(r) / c - np.log(1 + np.abs(r) / c))
    if name in ABSOLUTE:
        return np.abs(r)
    return np.where(r <= 0, (alpha - 1) * r, alpha * r)


@pytest.mark.parametrize("name", SQUARED + ABSOLUTE + ["huber", "fair", "quantile", "poisson"])
@pytest.mark.parametrize("weighted", [True, False])
def test_builtin_loss_value_matches_numpy(name, weighted):
    rng = np.random.default_rng(1)
    y, f = rng.normal(size=50), rng.normal(size=50)
    w = rng.uniform(0, 2, size=50) if weighted else None
    loss = L.BuiltinLoss({"objective": name.upper(), "alpha": 0.7, "fair_c": 0.5}, True)
    assert loss.name == name and loss.objective == name.upper() and loss.feval is None
    expected = np.average(np_builtin_loss(name, y - f, 0.7, 0.5), weights=w)
    assert loss.calculate_loss(f, dataset(y, w)) == pytest.approx(expected, rel=1e-13)


@pytest.mark.parametrize("name", SQUARED + ABSOLUTE + ["huber", "fair", "quantile"])
def test_builtin_init_score(name):
    rng = np.random.default_rng(2)
    y, w = rng.normal(size=31), rng.uniform(0.1, 2, size=31)
    loss = L.BuiltinLoss({"objective": name, "alpha": 0.3, "fair_c": 1.0}, True)
    got = loss.calculate_init_score_analytical(y, w)
    if name in ABSOLUTE:
        expected = np_weighted_quantile(y, w, 0.5)
    elif name == "quantile":
        expected = np_weighted_quantile(y, w, 0.3)
    else:
        expected = np.average(y, weights=w)
    assert len(got) == 1 and got[0] == pytest.approx(expected, rel=1e-14)


def test_builtin_init_score_unknown_objective():
    loss = L.BuiltinLoss({"objective": "poisson", "alpha": 0.3, "fair_c": 1.0}, True)
    with pytest.raises(ValueError, match="^only support regression, regression_l2, .* mae and quantile$"):
        loss.calculate_init_score(np.ones(2), ["A", "A"], np.ones(2))


@pytest.mark.parametrize("objective,alpha", [("regression", 0.9), ("huber", 0.9), ("fair", 0.9), ("l1", 0.5),
                                             ("quantile", 0.3), ("quantile", 0.75)])
def test_builtin_init_score_equals_lightgbm_boost_from_average(objective, alpha):
    rng = np.random.default_rng(3)
    n = 101
    X = rng.normal(size=(n, 2))
    y = rng.standard_t(3, size=n).astype(np.float32).astype(float)
    booster = lgb.train({"objective": objective, "alpha": alpha, "verbose": -1, "min_data_in_leaf": n + 1,
                         "num_threads": 1},
                        lgb.Dataset(X, label=y), num_boost_round=1)
    loss = L.BuiltinLoss({"objective": objective, "alpha": alpha, "fair_c": 1.0}, True)
    ours = loss.calculate_init_score(y, ["A"] * n, np.ones(n))["overall"][0]
    assert ours == pytest.approx(booster.predict(X[:1])[0], abs=1e-6)


# ---- custom objectives: worked examples ----------------------------------------------------

def test_normal_nll_examples():
    loss = make_loss("normal_nll")
    g, h = loss.objective(np.array([[0.0, 0.0]]), dataset([1.0]))
    np.testing.assert_array_equal(g, [[-1.0, 0.0]])
    np.testing.assert_array_equal(h, [[1.0, 0.5]])
    assert loss.feval(np.array([[0.0, 0.0]]), dataset([1.0])) == [("normal_nll", 0.5, False), ("l2", 1.0, False)]
    np.testing.assert_allclose(loss.calculate_init_score_analytical(np.array([0.0, 4.0]), np.array([3.0, 1.0])),
                               [1.0, np.log(3)])
    np.testing.assert_allclose(loss.calculate_signals(np.array([[2.0, np.log(4)]])), [[2.0, 1.0]])
    assert loss.calculate_signals(np.zeros((0, 2))).shape == (0, 2)


@pytest.mark.parametrize("label,grad,hess,value", [
    (1.0, [-1.0, 0.0], [0.5, 0.375], 2 * np.log(4)),
    (2.0, [-8 / 7, -9 / 14], [-4 / 49, 24 / 49], 2 * np.log(7)),
])
def test_t_nll_examples(label, grad, hess, value):
    loss = make_loss("t_nll", dof=3)
    g, h = loss.objective(np.array([[0.0, 0.0]]), dataset([label]))
    np.testing.assert_allclose(g, [grad], rtol=1e-14)
    np.testing.assert_allclose(h, [hess], rtol=1e-14)
    assert loss.calculate_loss(np.array([[0.0, 0.0]]), dataset([label], [1.0])) == pytest.approx(value, rel=1e-14)


@pytest.mark.parametrize("dof,expected", [(5, np.log(1.8)), (2.5, np.log(0.6)), (2, 0), (1, 0)])
def test_t_nll_init_score(dof, expected):
    loss = make_loss("t_nll", dof=dof)
    for w in ([3.0, 1.0], [6.0, 2.0]):
        got = loss.calculate_init_score_analytical(np.array([0.0, 4.0]), np.array(w))
        assert got[0] == pytest.approx(1.0) and got[1] == pytest.approx(expected, abs=1e-15)
    assert type(loss.calculate_init_score_analytical(np.array([0.0, 4.0]), np.ones(2))[1]) is (int if dof <= 2 else float)


def test_pnl_examples():
    loss = make_loss("pnl", fee=0.5)
    g, h = loss.objective(np.array([1.0, -2.0]), dataset([3.0, -1.0]))
    np.testing.assert_array_equal(g, [-2.5, 0.5])
    np.testing.assert_array_equal(h, [1.0, 1.0])
    assert loss.feval(np.array([1.0, 1.0]), dataset([3.0, -1.0], [1, 1])) == [("pnl", -0.5, False), ("l2", 4.0, False)]
    assert loss.feval(np.array([1.0, 1.0]), dataset([3.0, -1.0])) == [("pnl", -0.5, False), ("l2", 4.0, False)]


def test_soft_and_normalized_pnl_examples():
    y, f = [3.0, -1.0], np.array([0.5, -0.25])
    soft = make_loss("soft_pnl", fee=0.5, sensitivity=2)
    np.testing.assert_allclose(soft.objective(f, dataset(y))[0], [-2.0998717, 0.7864477], rtol=1e-7)
    norm = make_loss("normalized_pnl", fee=0.5, sensitivity=2)
    np.testing.assert_allclose(norm.objective(f, dataset(y))[0], [0.0, 0.24], atol=1e-15)
    g0, _ = norm.objective(np.full(3, 0.5), dataset([5.0, -2.0, 0.3]))  # zero gradient at f = 1 / sensitivity
    np.testing.assert_allclose(g0[[0, 2]], 0.0, atol=1e-15)
    for loss in (make_loss("pnl", fee=0.5), norm):  # sign(0) is 0: the fee drops out
        np.testing.assert_array_equal(loss.objective(np.zeros(2), dataset(y))[0], [-3.0, 1.0])
    np.testing.assert_array_equal(soft.objective(np.zeros(2), dataset(y))[0], [-6.0, 2.0])


@pytest.mark.parametrize("name,labels,fee,expected", [
    ("pnl", [3, -1], 0.5, 0.5),
    ("soft_pnl", [3, -1], 0.5, 0.2746530721670274),
    ("normalized_pnl", [3, -1], 0.5, 0.25),
    ("pnl", [3, -1], 1.0, 0),
    ("soft_pnl", [3, -1], 1.0, 0),
    ("pnl", [3, -1], 0.999, 0.5),
    ("pnl", [-3, 1], 0.5, -0.5),
    ("pnl", [2, 1], 0.5, 1.0),
    ("normalized_pnl", [-2, -1], 0.5, -0.5),
    ("soft_pnl", [2, 1, 0], 0.5, 2.5),  # ratio exactly 1: the refinement's bound, not artanh(1)
    ("soft_pnl", [-2, 0], 0.5, -2.5),
])
def test_pnl_init_scores(name, labels, fee, expected):
    got = make_loss(name, fee=fee, sensitivity=2).calculate_init_score_analytical(np.array(labels, float),
                                                                               np.ones(len(labels)))
    assert got == [pytest.approx(expected, rel=1e-15)]
    if expected == 0:
        assert type(got[0]) is int


@pytest.mark.parametrize("cls", ["SoftPNLLoss", "NormalizedPNLLoss"])
def test_zero_sensitivity_and_bounds(cls):
    with pytest.raises(ZeroDivisionError):
        getattr(L, cls)("x", None, True, 0.1, 0)
    limit = 5 if cls == "SoftPNLLoss" else 1
    assert getattr(L, cls)("x", None, True, 0.1, 4).init_score_bounds == [(-limit / 4, limit / 4)]
    assert L.PNLLoss("pnl", None, True, 0.1).init_score_bounds == [(-1, 1)]


def test_nll_zero_variance_is_refused():
    with pytest.raises(ValueError, match="zero weighted variance"):
        make_loss("normal_nll").calculate_init_score_analytical(np.array([2.0, 2.0]), np.ones(2))


@pytest.mark.parametrize("name", ["normal_nll", "t_nll"])
@pytest.mark.parametrize("labels, weights", [
    (np.full(300, 5.0), np.linspace(0.5, 2.0, 300)),
    (np.full(450, 0.1), np.ones(450)),
    (np.full(301, 123.456), np.ones(301)),
    (np.r_[np.full(300, 0.1), 9.0], np.r_[np.ones(300), 0.0]),  # a row of weight 0 adds no variance
])
def test_labels_of_one_value_have_zero_variance_whatever_the_rounding(name, labels, weights):
    with pytest.raises(ValueError, match="zero weighted variance"):
        make_loss(name).calculate_init_score_analytical(labels, weights)


def test_labels_one_step_apart_keep_their_variance():
    labels = np.r_[np.full(9, 1.0), np.nextafter(1.0, 2.0)]
    mean, log_spread = make_loss("normal_nll").calculate_init_score_analytical(labels, np.ones(10))
    assert np.isfinite(log_spread) and log_spread < -70


# ---- custom objectives against the numpy formulas and finite differences ---------------------

CUSTOM = ["pnl", "soft_pnl", "normalized_pnl", "normal_nll", "t_nll"]


def random_case(name, n=25, seed=0):
    rng = np.random.default_rng(seed)
    y = rng.normal(size=n)
    f = rng.normal(size=(n, 2)) * [1, 0.5] if name.endswith("nll") else rng.normal(size=n) * 0.8
    return y, f, rng.uniform(0.2, 2.0, size=n)


@pytest.mark.parametrize("name", CUSTOM)
def test_metric_matches_numpy(name):
    y, f, w = random_case(name)
    loss = make_loss(name, dof=5, fee=0.1, sensitivity=2.0)
    first = f[:, 0] if f.ndim == 2 else f
    for weights in (w, None):
        (n1, v1, b1), (n2, v2, b2) = loss.feval(f, dataset(y, weights))
        assert (n1, b1, n2, b2) == (name, False, "l2", False)
        assert v1 == pytest.approx(np.average(np_loss(name, y, f), weights=weights), rel=1e-13)
        assert v2 == pytest.approx(np.average((y - first) ** 2, weights=weights), rel=1e-13)
    assert loss.calculate_loss(f, dataset(y, w)) == loss.feval(f, dataset(y, w))[0][1]


def np_objective(name, y, f, fee=0.1, s=2.0, dof=5):
    if name == "pnl":
        return -1 * (y - fee * np.sign(f)), np.ones_like(y)
    if name == "soft_pnl":
        pos = np.tanh(s * f)
        return (-1 * (y - fee * np.sign(pos))) * (s * (1 - pos ** 2)), np.ones_like(y)
    if name == "normalized_pnl":
        norm = 1 + (s * f) ** 2
        a = (y - fee * np.sign(f)) / norm
        b = ((y * f - fee * np.abs(f)) * 2) * s ** 2 * f
        return -1 * (a - b / norm ** 2), np.ones_like(y)
    m1, m2 = y - f[:, 0], np.exp(f[:, 1])
    if name == "normal_nll":
        g = [-m1 / m2, (1 - m1 ** 2 / m2) / 2]
        h = [1 / m2, m1 ** 2 / m2 / 2]
    else:
        d = m1 ** 2 + dof * m2
        g = [-(dof + 1) * m1 / d, dof * (m2 - m1 ** 2) / d / 2]
        h = [(dof + 1) * (dof * m2 - m1 ** 2) / d ** 2, dof * (dof + 1) * m1 ** 2 * m2 / d ** 2 / 2]
    return np.column_stack(g), np.column_stack(h)


@pytest.mark.parametrize("name", CUSTOM)
@pytest.mark.parametrize("n", [1, 7, 1003])
def test_objective_matches_numpy(name, n):
    rng = np.random.default_rng(n)
    y = rng.normal(size=n) * 3
    scale = rng.choice([1e-12, 1e-3, 0.1, 1.0, 5.0, 40.0], size=n)
    if name.endswith("nll"):
        f = np.column_stack([rng.normal(size=n), rng.normal(size=n) * scale])
    else:
        f = rng.normal(size=n) * scale
        f[::5] = 0.0
    g, h = make_loss(name).objective(f, dataset(y))
    rg, rh = np_objective(name, y, f)
    assert g.shape == rg.shape and h.shape == rh.shape
    # 1 - tanh^2 near saturation cancels: compare there on the scale of the largest gradient
    atol = 1e-13 * np.abs(rg).max() if name == "soft_pnl" else 1e-300
    np.testing.assert_allclose(g, rg, rtol=1e-13, atol=atol)
    np.testing.assert_allclose(h, rh, rtol=1e-13, atol=1e-300)


@pytest.mark.parametrize("name", CUSTOM)
def test_gradient_and_hessian_against_finite_differences(name):
    y, f, _ = random_case(name, n=12, seed=7)
    loss = make_loss(name, dof=4, fee=0.1, sensitivity=1.5)
    g, h = loss.objective(f, dataset(y, np.full(12, 3.0)))  # weights never enter the gradient
    assert g.shape == f.shape and h.shape == f.shape
    eps = 1e-6

    def per_sample(ff):
        return np_loss(name, y, ff, fee=0.1, s=1.5, dof=4)

    def grad_of(ff):
        return loss.objective(ff, dataset(y))[0]

    for k in range(f.shape[1] if f.ndim == 2 else 1):
        step = np.zeros_like(f)
        if f.ndim == 2:
            step[:, k] = eps
        else:
            step[:] = eps
        fd = (per_sample(f + step) - per_sample(f - step)) / (2 * eps)
        np.testing.assert_allclose(g[:, k] if f.ndim == 2 else g, fd, rtol=1e-6, atol=1e-7)
        if f.ndim == 2:  # the likelihood hessians are exact second derivatives
            fd2 = (grad_of(f + step) - grad_of(f - step))[:, k] / (2 * eps)
            np.testing.assert_allclose(h[:, k], fd2, rtol=1e-5, atol=1e-7)
    if f.ndim == 1:
        np.testing.assert_array_equal(h, np.ones_like(y))


@pytest.mark.parametrize("name", CUSTOM)
def test_float32_labels_as_lightgbm_hands_them(name):
    y, f, w = random_case(name, seed=3)
    y32, w32 = y.astype(np.float32), w.astype(np.float32)
    loss = make_loss(name)
    ds32 = lgb.Dataset(None, label=y32, weight=w32)
    ds64 = dataset(y32.astype(float), w32.astype(float))
    np.testing.assert_array_equal(loss.objective(f, ds32)[0], loss.objective(f, ds64)[0])
    assert loss.feval(f, ds32) == loss.feval(f, ds64)


def test_signals_are_copies():
    raw = np.array([0.5, -1.0])
    out = make_loss("pnl").calculate_signals(raw)
    np.testing.assert_array_equal(out, raw)
    assert not np.shares_memory(out, raw)
    two = np.array([[1.0, 0.0], [2.0, np.log(4)]])
    t = make_loss("t_nll", dof=3).calculate_signals(two)
    np.testing.assert_allclose(t, [[1.0, 1.0], [2.0, 1.0]])
    np.testing.assert_array_equal(two, [[1.0, 0.0], [2.0, np.log(4)]])


# ---- factory ------------------------------------------------------------------------------------

@pytest.mark.parametrize("name,cls,num_class,signals", [
    (None, "BuiltinLoss", 1, 1), (False, "BuiltinLoss", 1, 1), ("", "BuiltinLoss", 1, 1),
    ("normal_nll", "NormalDistributionNLLLoss", 2, 2), ("t_nll", "TDistributionNLLLoss", 2, 2),
    ("pnl", "PNLLoss", 1, 1), ("soft_pnl", "SoftPNLLoss", 1, 1), ("normalized_pnl", "NormalizedPNLLoss", 1, 1),
])
def test_setup_loss(name, cls, num_class, signals):
    training = dict(TRAINING, objective="Huber", num_class=7)
    params, signal_count, init, feval, calc_loss, calc_signals = L.setup_loss(training, loss_params(name))
    assert training["num_class"] == 7 and training["objective"] == "Huber"
    assert params["num_class"] == num_class and signal_count == signals and params["verbose"] == -1
    loss = init.__self__
    assert type(loss).__name__ == cls
    assert calc_loss.__self__ is loss and calc_signals.__self__ is loss
    if cls == "BuiltinLoss":
        assert params["objective"] == "Huber" and feval is None and loss.name == "huber"
    else:
        assert params["objective"].__self__ is loss and params["objective"].__func__ is getattr(L, cls).objective
        assert feval.__self__ is loss and loss.name == name


@pytest.mark.parametrize("name", ["PNL", "nll", 1])
def test_setup_loss_unknown_name(name):
    with pytest.raises(ValueError, match="^only support normal_nll, t_nll, pnl, soft_pnl and normalized_pnl$"):
        L.setup_loss(TRAINING, loss_params(name))


def test_setup_loss_missing_keys():
    p = loss_params("pnl")
    del p["sensitivity"]
    with pytest.raises(KeyError, match="sensitivity"):
        L.setup_loss(TRAINING, p)
    with pytest.raises(KeyError, match="fair_c"):
        L.setup_loss({"objective": "regression", "alpha": 0.5}, loss_params("pnl"))


def test_objective_outputs_are_independent_across_calls():
    loss = make_loss("normal_nll")
    y = np.array([1.0, 2.0, 3.0])
    first = loss.objective(np.zeros((3, 2)), dataset(y))
    kept = [a.copy() for a in first]
    for _ in range(6):  # buffers of dropped results come back; the kept ones must not
        loss.objective(np.ones((3, 2)), dataset(y * 5))
    for a, b in zip(first, kept):
        np.testing.assert_array_equal(a, b)
    g, _ = loss.objective(np.zeros((3, 2)), dataset(y))
    np.testing.assert_array_equal(g, kept[0])


def test_class_family_and_signatures():
    for name in ["BuiltinLoss", "NormalDistributionNLLLoss", "TDistributionNLLLoss", "PNLLoss", "SoftPNLLoss",
                 "NormalizedPNLLoss"]:
        assert getattr(L, name).__bases__ == (L.Loss,)
    assert L.Loss.calculate_weighted_quantile.__doc__ == "Loss.calculate_weighted_quantile(values, weight, quantile)"
    assert L.PNLLoss.objective.__doc__ == "PNLLoss.objective(self, y_pred, dataset)"
    assert L.setup_loss.__doc__ == "setup_loss(training_sub_params, loss_sub_params)"
    methods = [k for k in vars(L.NormalDistributionNLLLoss) if k == "__init__" or not k.startswith("__")]
    assert methods == ["__init__", "calculate_init_score_analytical", "objective", "feval", "calculate_signals"]
    # the static quantile answers on an instance too
    assert make_loss("pnl").calculate_weighted_quantile(np.array([1.0, 2.0]), np.ones(2), 0.5) == 1.5


# ---- arguments of different lengths or shapes ------------------------------------------------

def one_output_case(name):
    return make_loss(name), np.zeros(3)


def two_output_case(name):
    return make_loss(name), np.zeros((3, 2))


LOSS_CASES = {name: (two_output_case if name.endswith("nll") else one_output_case) for name in CUSTOM}
LOSS_CASES["builtin"] = lambda _: (L.BuiltinLoss({"objective": "huber", "alpha": 0.5, "fair_c": 1.0}, True),
                                   np.zeros(3))


@pytest.mark.parametrize("name", LOSS_CASES)
@pytest.mark.parametrize("labels, weights, what", [
    (4, None, "label"), (2, None, "label"), (3, 2, "weight"), (3, 6000, "weight"), (0, None, "label"),
])
def test_metric_and_objective_refuse_arguments_of_different_length(name, labels, weights, what):
    loss, scores = LOSS_CASES[name](name)
    ds = dataset(np.ones(labels), None if weights is None else np.ones(weights))
    with pytest.raises(ValueError, match=f"^({what}|y_pred) has "):
        loss.calculate_loss(scores, ds)
    if name != "builtin" and what == "label":
        with pytest.raises(ValueError, match=f"^{what} has "):
            loss.objective(scores, ds)


@pytest.mark.parametrize("name", ["pnl", "soft_pnl", "normalized_pnl", "builtin"])
@pytest.mark.parametrize("shape", [(3, 2), (3, 1, 1), (1, 3)])
def test_one_output_losses_refuse_score_tables(name, shape):
    loss, _ = LOSS_CASES[name](name)
    scores = np.zeros(shape)
    with pytest.raises(ValueError, match="one value per sample"):
        loss.calculate_loss(scores, dataset(np.ones(scores.size)))


@pytest.mark.parametrize("name", ["pnl", "soft_pnl", "normalized_pnl", "builtin"])
def test_one_output_losses_take_a_score_column(name):
    loss, _ = LOSS_CASES[name](name)
    y, f = np.array([1.0, -2.0, 0.5]), np.array([0.3, -0.1, 0.2])
    assert loss.calculate_loss(f[:, None], dataset(y)) == loss.calculate_loss(f, dataset(y))


@pytest.mark.parametrize("shared", [True, False])
@pytest.mark.parametrize("n_weights, n_symbols, what", [
    (2, 3, "weight"), (6000, 3, "weight"), (3, 2, "symbol"), (3, 6000, "symbol"), (3, 0, "symbol"),
])
def test_init_scores_refuse_arguments_of_different_length(shared, n_weights, n_symbols, what):
    loss = make_loss("normal_nll", shared=shared)
    symbols = (["A", "B"] * n_symbols)[:n_symbols]
    with pytest.raises(ValueError, match=f"^{what} has "):
        loss.calculate_init_score(np.array([1.0, 2.0, 4.0]), symbols, np.ones(n_weights))


@pytest.mark.parametrize("name", CUSTOM)
def test_numerical_init_score_refuses_labels_and_weights_of_different_length(name):
    loss = make_loss(name, "numerical")
    with pytest.raises(ValueError, match="^y_true has 4 values for 3 samples$"):
        loss.calculate_init_score_numerical(np.ones(4), np.ones(3), [0.0] * loss.pred_count)


def test_numerical_init_score_refuses_a_gradient_of_the_wrong_size():
    class Short(L.PNLLoss):
        def objective(self, y_pred, dataset):
            g, h = super().objective(y_pred, dataset)
            return g[:1], h[:1]

    loss = Short("pnl", "numerical", True, 0.0)
    with pytest.raises(ValueError, match="gradient has 1 values for 300 samples"):
        loss.calculate_init_score_numerical(np.linspace(-1, 2, 300), np.ones(300), [0.1])


@pytest.mark.parametrize("values, weight, q, message", [
    ([1.0, 2.0, 3.0], [1.0, 1.0], 0.5, "^weight has 2 values for 3 samples$"),
    ([1.0, 2.0], [1.0, 1.0, 1.0], 0.5, "^weight has 3 values for 2 samples$"),
    ([1.0, 2.0], [1.0, 1.0], np.nan, "^quantile is NaN$"),
    ([1.0, 2.0], [1.0, np.nan], 0.5, "^weights hold NaN$"),
])
def test_weighted_quantile_bad_input(values, weight, q, message):
    with pytest.raises(ValueError, match=message):
        L.Loss.calculate_weighted_quantile(np.array(values), np.array(weight), q)


INIT_LOSSES = {name: (lambda name=name: make_loss(name)) for name in CUSTOM}
INIT_LOSSES.update({
    f"builtin {objective}": (lambda objective=objective: L.BuiltinLoss(
        {"objective": objective, "alpha": 0.3, "fair_c": 1.0}, True))
    for objective in ["regression", "l1", "quantile"]})


@pytest.mark.parametrize("make", INIT_LOSSES.values(), ids=INIT_LOSSES.keys())
@pytest.mark.parametrize("y, w, what", [
    ([1.0, np.nan, -2.0, 4.0], [1.0, 1.0, 1.0, 1.0], "labels"),
    ([1.0, 3.0, -2.0, 4.0], [1.0, np.nan, 1.0, 1.0], "weights"),
])
def test_initial_scores_refuse_nan(make, y, w, what):
    # NaN would give a NaN score, or for the PnL losses a silent 0
    with pytest.raises(ValueError, match=f"^{what} hold NaN"):
        make().calculate_init_score(np.array(y), ["A", "A", "B", "B"], np.array(w))
