"""Initial scores folded into copies of a booster's text model."""
import lightgbm as lgb
import numpy as np
import pytest

import ravelquist._ext as rq

N = 600
TRAINING = {"objective": "regression", "alpha": 0.9, "fair_c": 1.0, "verbose": -1, "learning_rate": 0.3,
            "num_leaves": 4, "min_data_in_leaf": 20, "num_threads": 1}
LOSSES = [None, "normal_nll", "t_nll", "pnl", "soft_pnl", "normalized_pnl"]


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(N, 3))
    y = np.where(X[:, 0] > 0, 1.0, -1.0) + np.where(X[:, 1] > 0, 2.0, 0.5) * rng.normal(size=N)
    symbols = np.array(["A", "B", "C"])[rng.integers(0, 3, size=N)]
    return X, y, symbols


def train_with_loss(name, X, y, symbols, shared, rounds=5, objective="regression", **training):
    params, _, init, feval, _, _ = rq.loss.setup_loss(
        dict(TRAINING, objective=objective, **training),
        {"name": name, "init_method": "analytical", "is_init_score_shared": shared, "dof": 5, "fee": 0.05,
         "sensitivity": 2.0})
    scores = init(y, symbols, np.ones(len(y)))
    per_row = np.array([scores["overall"] if shared else scores[s] for s in symbols])
    init_score = per_row[:, 0] if per_row.shape[1] == 1 else per_row
    booster = lgb.train(params, lgb.Dataset(X, label=y, init_score=init_score), num_boost_round=rounds, feval=feval)
    return booster, scores


@pytest.mark.parametrize("shared", [True, False])
@pytest.mark.parametrize("name", LOSSES)
def test_folded_boosters_predict_raw_plus_initial_score(data, name, shared):
    X, y, symbols = data
    booster, scores = train_with_loss(name, X, y, symbols, shared)
    models = rq.model.integrate_init_score_into_raw_model(booster, scores)
    assert list(models) == list(scores)
    for key, score in scores.items():
        for num_iteration in (None, 2):
            raw = booster.predict(X, num_iteration=num_iteration)
            folded = models[key].predict(X, num_iteration=num_iteration)
            assert folded.shape == raw.shape == ((N, 2) if name in ("normal_nll", "t_nll") else (N,))
            np.testing.assert_allclose(folded, raw + np.asarray(score), rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("objective", ["regression", "huber", "fair", "quantile"])
def test_builtin_objectives_and_a_single_iteration(data, objective):
    X, y, symbols = data
    booster, _ = train_with_loss(None, X, y, symbols, True, rounds=1, objective=objective)
    models = rq.model.integrate_init_score_into_raw_model(booster, {"overall": [0.25]})
    np.testing.assert_allclose(models["overall"].predict(X), booster.predict(X) + 0.25, rtol=1e-12, atol=1e-12)


@pytest.fixture(scope="module")
def gappy(data):
    """The table with a missing feature in some rows, where a linear leaf predicts its plain value."""
    X, y, symbols = data
    X = X.copy()
    X[:50, 1] = np.nan
    return X, y, symbols


@pytest.mark.parametrize("boosting", ["gbdt", "dart"])
@pytest.mark.parametrize("linear_tree", [False, True])
@pytest.mark.parametrize("name", [None, "normal_nll"])
def test_each_way_of_forming_a_tree_output_carries_the_initial_score(gappy, name, linear_tree, boosting):
    X, y, symbols = gappy
    booster, scores = train_with_loss(name, X, y, symbols, False, linear_tree=linear_tree, boosting=boosting)
    text = booster.model_to_string()
    assert ("is_linear=1" in text.split("\n")) is linear_tree
    models = rq.model.integrate_init_score_into_raw_model(booster, scores)
    for key, score in scores.items():
        for num_iteration in (None, 2):
            raw = booster.predict(X, num_iteration=num_iteration)
            folded = models[key].predict(X, num_iteration=num_iteration)
            np.testing.assert_allclose(folded, raw + np.asarray(score), rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("linear_tree", [False, True])
@pytest.mark.parametrize("objective, scores", [("regression", [0.7]), ("multiclass", [0.5, -1.0, 2.0])])
def test_a_model_averaging_its_trees_carries_the_score_on_each_tree_of_its_output(gappy, objective, scores,
                                                                                  linear_tree):
    X, y, _ = gappy
    label = y if objective == "regression" else np.digitize(y, [-1.0, 1.0])
    params = dict(TRAINING, objective=objective, num_class=len(scores), boosting="rf", bagging_freq=1,
                  bagging_fraction=0.5, linear_tree=linear_tree)
    booster = lgb.train(params, lgb.Dataset(X, label=label), num_boost_round=4)
    lines = booster.model_to_string().split("\n")
    assert "average_output" in lines
    # later linear trees have coefficients, so rows missing a feature take the leaf's plain value
    assert any(l.startswith("leaf_coeff=") and l.strip() != "leaf_coeff=" for l in lines) is linear_tree
    folded = rq.model.integrate_init_score_into_raw_model(booster, {"k": scores})["k"]
    for num_iteration, count in ((None, 4), (2, 2)):  # the raw score is the trees' sum, the prediction their mean
        mean = booster.predict(X, raw_score=True, num_iteration=num_iteration) / count
        np.testing.assert_allclose(folded.predict(X, raw_score=True, num_iteration=num_iteration) / count,
                                   mean + scores, rtol=1e-12, atol=1e-12)
    with pytest.raises(IndexError):  # one score per output
        rq.model.integrate_init_score_into_raw_model(booster, {"k": scores + [0.0]})


def tree_blocks(text):
    lines = text.split("\n")
    starts = [k for k, line in enumerate(lines) if line.startswith("Tree=")]
    end = lines.index("end of trees")
    return [lines[a:b] for a, b in zip(starts, starts[1:] + [end])]


def test_text_edits_of_a_custom_objective(data):
    X, y, symbols = data
    booster, _ = train_with_loss("normal_nll", X, y, symbols, True, rounds=3)
    original = booster.model_to_string()
    assert "[objective: custom]" in original.split("\n")
    models = rq.model.integrate_init_score_into_raw_model(booster, {"overall": [0.5, -0.25]})
    text = models["overall"].model_to_string()
    lines = text.split("\n")
    assert "objective=regression" in lines and "[objective: custom]" not in lines
    blocks, before = tree_blocks(text), tree_blocks(original)
    sizes = [int(v) for v in next(l for l in lines if l.startswith("tree_sizes=")).split("=")[1].split(" ")]
    assert sizes == [sum(len(l.encode()) + 1 for l in block) for block in blocks]
    for i, score in enumerate([0.5, -0.25]):  # the first iteration's two trees carry the scores
        leaves = next(l for l in blocks[i] if l.startswith("leaf_value=")).split("=")[1].split(" ")
        old = next(l for l in before[i] if l.startswith("leaf_value=")).split("=")[1].split(" ")
        np.testing.assert_allclose([float(v) for v in leaves], [float(v) + score for v in old], rtol=1e-15)
        assert "shrinkage=1" in blocks[i]
    assert blocks[2:] == before[2:]  # later trees are untouched
    assert booster.model_to_string() == original


def test_empty_dictionary_and_empty_score_list(data):
    X, y, symbols = data
    booster, _ = train_with_loss(None, X, y, symbols, True)
    assert rq.model.integrate_init_score_into_raw_model(booster, {}) == {}
    unchanged = rq.model.integrate_init_score_into_raw_model(booster, {"A": []})["A"]
    np.testing.assert_array_equal(unchanged.predict(X), booster.predict(X))
    with pytest.raises(IndexError):
        rq.model.integrate_init_score_into_raw_model(booster, {"A": [0.0] * 6})


def test_zero_scores_still_rewrite_the_first_tree(data):
    X, y, symbols = data
    booster, _ = train_with_loss(None, X, y, symbols, True)
    text = rq.model.integrate_init_score_into_raw_model(booster, {"overall": [0.0]})["overall"].model_to_string()
    assert "shrinkage=1" in tree_blocks(text)[0]
    np.testing.assert_allclose(lgb.Booster(model_str=text).predict(X), booster.predict(X), rtol=1e-14)


class TextModel:
    def __init__(self, text):
        self.text = text

    def model_to_string(self):
        return self.text


HEADER = ["tree", "version=v4", "num_class=1", "num_tree_per_iteration=1", "label_index=0", "max_feature_idx=2",
          "objective={objective}", "feature_names=a b c", "feature_infos=none none none", "tree_sizes=10 20", ""]
TREES = ["Tree=0", "num_leaves=4", "leaf_value=0.1 0.5 1 1.0000000000000001e-05", "shrinkage=0.2", "", "",
         "Tree=1", "num_leaves=2", "leaf_value=-0.5 0.5", "shrinkage=0.2", "", "", "end of trees", "",
         "parameters:", "[objective: {param}]", "end of parameters", ""]


@pytest.fixture
def captured(monkeypatch):
    texts = []
    monkeypatch.setattr(lgb, "Booster", lambda model_str: texts.append(model_str) or len(texts) - 1)
    return texts


@pytest.mark.parametrize("objective,param,inserted", [
    ("regression", "regression", False),
    ("huber", "huber", True),
    (None, "custom", True),
])
def test_objective_line_and_number_form(captured, objective, param, inserted):
    header = [l for l in HEADER if objective is not None or not l.startswith("objective=")]
    text = "\n".join(header + TREES).replace("{objective}", str(objective)).replace("{param}", param)
    rq.model.integrate_init_score_into_raw_model(TextModel(text), {"overall": [0.0]})
    lines = captured[0].split("\n")
    expected = text.split("\n")
    if inserted:
        at = expected.index("max_feature_idx=2")
        expected.insert(at, "objective=regression")
    expected = ["[objective: regression]" if l == "[objective: custom]" else l for l in expected]
    tree0 = expected.index("Tree=0")
    expected[tree0 + 2] = "leaf_value=0.10000000000000001 0.5 1 1.0000000000000001e-05"
    expected[tree0 + 3] = "shrinkage=1"
    size0 = sum(len(l) + 1 for l in expected[tree0:expected.index("Tree=1")])
    expected[expected.index("tree_sizes=10 20")] = f"tree_sizes={size0} 20"
    assert lines == expected


def test_per_symbol_keys_differ_only_in_their_first_trees(captured):
    text = "\n".join(HEADER + TREES).replace("{objective}", "regression").replace("{param}", "regression")
    result = rq.model.integrate_init_score_into_raw_model(TextModel(text), {"A": [1.0], "B": [-2.0]})
    assert list(result) == ["A", "B"]
    a, b = (t.split("\n") for t in captured)
    differing = [k for k, (x, y) in enumerate(zip(a, b)) if x != y]
    assert [a[k].split("=")[0] for k in differing] == ["tree_sizes", "leaf_value"] or \
        [a[k].split("=")[0] for k in differing] == ["leaf_value"]
    assert a[a.index("Tree=1") + 2] == "leaf_value=-0.5 0.5"  # tree 1 keeps its text


@pytest.mark.parametrize("drop", ["tree_sizes=", "max_feature_idx="])
def test_text_without_a_required_line_is_refused(captured, drop):
    text = "\n".join(l for l in HEADER + TREES if not l.startswith(drop))
    with pytest.raises(ValueError, match=drop):
        rq.model.integrate_init_score_into_raw_model(TextModel(text.replace("{param}", "custom")), {"overall": [0.0]})
