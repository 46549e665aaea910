"""Each custom loss trains a LightGBM booster through the factory's parameters and metric."""
import lightgbm as lgb
import numpy as np
import pytest

import ravelquist._ext as rq

N = 2000
TRAINING = {"objective": "regression", "alpha": 0.9, "fair_c": 1.0, "verbose": -1, "learning_rate": 0.2,
            "num_leaves": 4, "min_data_in_leaf": 50, "num_threads": 1}


def loss_params(name, **kw):
    p = {"name": name, "init_method": "analytical", "is_init_score_shared": True, "dof": 5, "fee": 0.05,
         "sensitivity": 2.0}
    p.update(kw)
    return p


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(N, 3))
    mean = np.where(X[:, 0] > 0, 1.0, -1.0)  # the label's mean depends on one feature
    scale = np.where(X[:, 1] > 0, 2.0, 0.5)  # and its spread on another
    y = mean + scale * rng.normal(size=N)
    return X, y, mean, scale


def train(name, X, y, rounds, **kw):
    params, signal_count, init, feval, calc_loss, calc_signals = rq.loss.setup_loss(TRAINING, loss_params(name, **kw))
    weight = np.ones(len(y))
    scores = init(y, ["A"] * len(y), weight)["overall"]
    init_score = np.tile(scores, (len(y), 1)) if len(scores) > 1 else np.full(len(y), scores[0])
    train_set = lgb.Dataset(X, label=y, weight=weight, init_score=init_score)
    record = {}
    booster = lgb.train(params, train_set, num_boost_round=rounds, valid_sets=[train_set], valid_names=["train"],
                        feval=feval, callbacks=[lgb.record_evaluation(record)])
    raw = booster.predict(X, raw_score=True) + init_score
    loss_value = calc_loss(raw, lgb.Dataset(None, label=y, weight=weight))
    start_value = calc_loss(init_score, lgb.Dataset(None, label=y, weight=weight))
    return raw, calc_signals(raw), record["train"], loss_value, start_value


@pytest.mark.parametrize("name", ["normal_nll", "t_nll"])
def test_likelihood_losses_recover_mean_and_spread(name, data):
    X, y, mean, scale = data
    raw, signals, record, value, start = train(name, X, y, rounds=60, dof=30)
    assert list(record) == [name, "l2"] and len(record[name]) == 60
    assert record[name][-1] == pytest.approx(value, rel=1e-6)
    assert value < start
    assert raw.shape == (N, 2) and signals.shape == (N, 2)
    # output 0 finds the mean, output 1 the log variance of each cell
    assert np.abs(raw[:, 0] - mean).mean() < 0.25
    log_var = np.log(scale ** 2) + (np.log(28 / 30) if name == "t_nll" else 0)
    assert np.abs(raw[:, 1] - log_var).mean() < 0.3
    np.testing.assert_allclose(signals[:, 1], raw[:, 0] / np.sqrt(np.exp(raw[:, 1])))


@pytest.mark.parametrize("name", ["pnl", "soft_pnl", "normalized_pnl"])
def test_pnl_losses_take_the_profitable_side(name, data):
    X, y, mean, _ = data
    raw, signals, record, value, start = train(name, X, y, rounds=15, init_method="numerical")
    assert list(record) == [name, "l2"]
    assert value < start
    np.testing.assert_array_equal(signals, raw)
    agreement = np.mean(np.sign(raw) == np.sign(mean))
    assert agreement > 0.97
    if name == "normalized_pnl":  # the per-sample optimum of a clear mean is |f| = 1 / sensitivity
        assert np.median(np.abs(raw)) == pytest.approx(0.5, abs=0.1)


def test_builtin_objective_through_the_factory(data):
    X, y, mean, _ = data
    params, _, init, feval, calc_loss, _ = rq.loss.setup_loss(dict(TRAINING, objective="huber"), loss_params(None))
    assert feval is None
    score = init(y, ["A"] * N, np.ones(N))["overall"][0]
    booster = lgb.train(params, lgb.Dataset(X, label=y, init_score=np.full(N, score)), num_boost_round=30)
    raw = booster.predict(X, raw_score=True) + score
    assert calc_loss(raw, lgb.Dataset(None, label=y, weight=np.ones(N))) < \
        calc_loss(np.full(N, score), lgb.Dataset(None, label=y, weight=np.ones(N)))
