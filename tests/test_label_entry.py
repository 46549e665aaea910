"""The daily label step: label and decay-copy names, intermediate horizons, the basic
series, shortfall records and bad input."""
import json

import numpy as np
import pandas as pd
import pytest

import ravelquist._ext as rq

from oracles.labels import config, random_map

calculate_return = rq.label.calculate_return


def run(fm=None, **over):
    fm = dict(random_map(3)) if fm is None else fm
    return calculate_return(fm, {}, config(**over))


@pytest.mark.parametrize("pred,decay,ret_keys,decay_keys", [
    ([60], [], ["ret-60"], ["ret_decay-60,1"]),
    ([60], [0.5, 2], ["ret-60"], ["ret_decay-60,0.5", "ret_decay-60,1", "ret_decay-60,2"]),
    ([60, 120], [0.5], ["ret-60", "ret-120"],
     ["ret_decay-60,0.5", "ret_decay-60,1", "ret_decay-120,0.5", "ret_decay-120,1"]),
    ([60], [1.0, 2], ["ret-60"], ["ret_decay-60,1", "ret_decay-60,2"]),
    ([60], [2.0, 2], ["ret-60"], ["ret_decay-60,1", "ret_decay-60,2.0"]),
    ([], [0.5], [], []),
    ([60.0], [0.5], ["ret-60"], ["ret_decay-60,0.5", "ret_decay-60,1"]),  # a whole float is its integer
])
def test_label_and_decay_names(pred, decay, ret_keys, decay_keys):
    fm, _ = run(pred_horizons=pred, decay_multipliers=decay)
    assert [k for k in fm if k.startswith("ret")] == ret_keys + decay_keys


@pytest.mark.parametrize("horizons", [
    [60.0, 300.0],
    np.array([60, 300], dtype=float),
    np.array([60, 300], dtype=np.float32),
    json.loads(json.dumps({"pred_horizons": [60.0, 300.0]}))["pred_horizons"],  # as a JSON configuration gives them
])
def test_whole_float_horizons_give_the_labels_of_the_integers(horizons):
    fm, _ = run(pred_horizons=horizons, decay_multipliers=[0.5])
    want, _ = run(pred_horizons=[60, 300], decay_multipliers=[0.5])
    names = [k for k in want if k.startswith("ret")]
    assert names == ["ret-60", "ret-300", "ret_decay-60,0.5", "ret_decay-60,1", "ret_decay-300,0.5", "ret_decay-300,1"]
    assert [k for k in fm if k.startswith("ret")] == names
    for name in names:
        pd.testing.assert_frame_equal(fm[name], want[name])


@pytest.mark.parametrize("pred,decay,copies", [
    ([60], [0.5, 2], {"ret_decay-60,0.5": 30, "ret_decay-60,1": 60, "ret_decay-60,2": 120}),
    ([100], [0.29], {"ret_decay-100,0.29": 29, "ret_decay-100,1": 100}),
    ([100], [0.259], {"ret_decay-100,0.259": 25, "ret_decay-100,1": 100}),  # no whole product: cut toward 0
])
def test_decay_copies_are_labels_of_the_product_horizon(pred, decay, copies):
    fm, _ = run(pred_horizons=pred, decay_multipliers=decay, return_type="range")
    for name, horizon in copies.items():
        alone, _ = run(pred_horizons=[horizon], decay_multipliers=[], return_type="range")
        pd.testing.assert_frame_equal(fm[name], alone[f"ret-{horizon}"])


def test_decay_copies_are_independent():
    fm, _ = run(pred_horizons=[60, 120], decay_multipliers=[0.5, 2])
    labels = {k: v for k, v in fm.items() if k.startswith("ret")}
    for a in labels:
        for b in labels:
            if a < b:
                assert not np.shares_memory(labels[a].to_numpy(), labels[b].to_numpy()), (a, b)
    before = fm["ret_decay-60,1"].copy()
    fm["ret-60"].iloc[:, :] = np.nan
    pd.testing.assert_frame_equal(fm["ret_decay-60,1"], before)


def test_basic_series_leave_as_they_came_and_in_place():
    fm = dict(random_map(3))
    fm["other|feature"] = fm["price"] * 2
    tables = {k: fm[k] for k in fm}
    out, _ = calculate_return(fm, {}, config())
    assert out is fm
    assert list(out)[:5] == list(tables)
    for k, v in tables.items():
        assert out[k] is v


def test_label_covers_the_day_window():
    fm, _ = run(date="20240106")
    label = fm["ret-60"]
    start = pd.Timestamp("20240106").value + 10 * 10**9
    assert label.index[0] == start and label.index.name == "ts" and label.columns.name == "symbol"
    assert label.index[-1] == fm["price"].index[-1]  # the loaded rows end before the day does


def test_day_without_loaded_rows_gives_empty_labels():
    fm, issues = run(date="20240110")
    assert fm["ret-60"].shape == (0, 3) and issues == {}


def test_shortfalls_are_recorded_per_symbol_with_sort_keys():
    fm = dict(random_map(3, rows_after=1, gaps=False))
    _, issues = calculate_return(fm, {"S0USDT": ["kept"]},
                                 config(pred_horizons=[120], n_multi=2, multi_limits=[0.5, 1]))
    msg = "DataInsufficientWarning: Target time exceeds current samples for (pred_horizon={}, sub_horizon={})"
    want = [[(2, h, s), msg.format(h, s)] for h in (60, 120) for s in (h // 2, h)]
    assert issues["S0USDT"] == ["kept"] + want
    assert issues["S1USDT"] == want


def test_missing_settings_and_series_are_key_errors():
    cfg = config()
    del cfg["deduplication_method"]
    with pytest.raises(KeyError, match="deduplication_method"):
        calculate_return(dict(random_map(3)), {}, cfg)
    fm = dict(random_map(3))
    del fm["funding_time"]
    with pytest.raises(KeyError, match="funding_time"):
        calculate_return(fm, {}, config())
    assert not [k for k in fm if k.startswith("ret")]


def test_inner_move_with_missing_values_labels_the_other_rows():
    fm = dict(random_map(4, move_gaps=True))
    move = fm["move"]
    out, _ = calculate_return(fm, {}, config(return_type="range", is_inner_move=True, pred_horizons=[20]))
    label = out["ret-20"]
    day = move.loc[label.index]
    assert label[day.isna()].isna().all().all()
    assert label.notna().sum().sum() > 0


@pytest.mark.parametrize("key, reorder", [
    pytest.param("move", lambda t: t[t.columns[::-1]], id="move, symbols reversed"),
    pytest.param("move", lambda t: t.iloc[::-1], id="move, rows reversed"),
    pytest.param("funding_rate", lambda t: t[t.columns[::-1]], id="funding_rate, symbols reversed"),
])
def test_series_in_another_order_give_the_same_labels(key, reorder):
    over = dict(return_type="range", is_inner_move=True, is_funding_adjusting=True, pred_horizons=[20])
    fm = random_map(4)
    want, _ = run(dict(fm), **over)
    fm[key] = reorder(fm[key])
    got, _ = run(fm, **over)
    for name in want:
        if name.startswith("ret"):
            pd.testing.assert_frame_equal(got[name], want[name], check_exact=True)
