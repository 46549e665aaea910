"""The label step against a plain pandas/numpy formulation of its definition
(tests/oracles/labels.py)."""
import numpy as np
import pandas as pd
import pytest

import ravelquist._ext as rq

from oracles.labels import DAY, config, oracle_calculate_return, oracle_prepare, random_map


def day_window_start(fm):
    """The random maps start near the day's end; the oracle and the library both cut at the
    day's start, which lies before the first row, so every row from the first on is kept."""
    return fm


def run_both(seed, **over):
    cfg = config(**over)
    shape = ("gaps", "funding", "move_gaps", "rows_after", "flat_tail")
    fm = random_map(seed, **{k: v for k, v in over.items() if k in shape})
    for k in shape:
        cfg.pop(k, None)
    ours, our_issues = rq.label.calculate_return(dict(fm), {}, cfg)
    want, want_issues = oracle_calculate_return(fm, {}, cfg)
    return ours, our_issues, want, want_issues


def assert_same_labels(ours, want):
    new = [k for k in ours if k.startswith("ret")]
    assert new == list(want)
    for key, table in want.items():
        got = ours[key]
        assert got.index.equals(table.index) and got.columns.equals(table.columns), key
        np.testing.assert_allclose(got.to_numpy(float), table.to_numpy(float), rtol=1e-12, atol=1e-12,
                                   equal_nan=True, err_msg=key)


CASES = [
    dict(return_type="time"),
    dict(return_type="time", direction="backward", pred_horizons=[60], rows_after=3),
    dict(return_type="time", direction="nearest", pred_horizons=[40], n_multi=3, multi_limits=[0.5, 1.5]),
    dict(return_type="time", pred_horizons=[30], decay_multipliers=[2], date="20240106"),
    dict(return_type="range", pred_horizons=[30], date="20240106", merge_step=3),
    dict(return_type="barrier", pred_horizons=[30], date="20240106", rows_after=2),
    dict(return_type="barrier", pred_horizons=[20], decay_multipliers=[0.5, 2]),
    dict(return_type="barrier", pred_horizons=[30], deduplication_method="first", is_horizon_adjusting=True),
    dict(return_type="barrier", pred_horizons=[30], direction="nearest", gaps=False),
    dict(return_type="range", pred_horizons=[40], horizon_limits=[0.5, 2]),
    dict(return_type="range", pred_horizons=[60], rows_after=12, flat_tail=20, gaps=False),
    dict(return_type="duration", pred_horizons=[60], rows_after=12, flat_tail=20, direction="nearest"),
    dict(return_type="range", pred_horizons=[60], rows_after=12, flat_tail=20, direction="backward"),
    dict(return_type="range", pred_horizons=[40], direction="nearest", horizon_limits=[0.5, 2]),
    dict(return_type="range", pred_horizons=[40], direction="nearest", horizon_limits=[0.8, 1.1]),
    dict(return_type="range", pred_horizons=[40], direction="backward", horizon_limits=[0.5, 2], merge_step=3),
    dict(return_type="range", pred_horizons=[40], merge_step=3, is_internal_weighted=True),
    dict(return_type="duration", pred_horizons=[30], direction="nearest", horizon_limits=[0.5, 1.5]),
    dict(return_type="range", pred_horizons=[30], is_inner_move=True, merge_step=7, rows_after=10),
    dict(return_type="duration", pred_horizons=[30], is_inner_move=True, move_gaps=True, direction="nearest"),
    dict(return_type="time", pred_horizons=[60], decay_multipliers=[2], half_life=30, n_multi=3,
         multi_limits=[0.5, 1.5]),
    dict(return_type="time", pred_horizons=[120], is_funding_adjusting=True, neutralization_method="mean"),
    dict(return_type="barrier", pred_horizons=[20], is_discrete=True, neutralization_method="median_std"),
    dict(return_type="time", pred_horizons=[120], deduplication_method="last",
         duration_handling_method="drop", duration_qlimits=[0.1, 0.9]),
    dict(return_type="range", pred_horizons=[30], duration_handling_method="clip", duration_qlimits=[0.2, 0.8],
         is_duration_qlimits_shared=True),
    dict(return_type="range", pred_horizons=[30], duration_handling_method="clip", duration_vlimits=[1, 5]),
    dict(return_type="barrier", pred_horizons=[10], duration_handling_method="drop", duration_vlimits=[0.1, 9]),
    dict(return_type="time", pred_horizons=[200], target_time_selection_method="hitting",
         candidate_significance=1.0, candidate_compression_side="valid"),
    dict(return_type="range", pred_horizons=[40], target_time_selection_method="first",
         candidate_significance=0.5, candidate_compression_side="invalid"),
    dict(return_type="time", pred_horizons=[200], target_time_selection_method="last",
         candidate_significance=0.5, candidate_compression_side="both"),
    dict(return_type="time", pred_horizons=[200], target_time_selection_method="dominant",
         candidate_significance=0.3),
    dict(return_type="barrier", pred_horizons=[40], target_time_selection_method="endpoint",
         candidate_significance=0.3),
]


@pytest.mark.parametrize("over", CASES, ids=lambda o: "-".join(f"{k}={v}" for k, v in o.items()))
@pytest.mark.parametrize("seed", [1, 2])
def test_labels_match_pandas_formulation(seed, over):
    ours, our_issues, want, want_issues = run_both(seed, **over)
    assert_same_labels(ours, want)
    assert our_issues == want_issues


def assert_prepared_path_matches(fm, return_type, weighted, merge_step):
    start = int(fm["price"].index[7])
    p = rq.label.ReturnPreparedData(return_type, False, merge_step, weighted, start, start + DAY, fm["price"],
                                    fm["move"], fm["funding_rate"], fm["funding_time"])
    p.prepare_all()
    want = oracle_prepare(return_type, False, merge_step, weighted, start, fm["price"], fm["move"],
                          fm["funding_rate"], fm["funding_time"])
    np.testing.assert_array_equal(p.boundary_idx, want["boundary"])
    np.testing.assert_array_equal(p.interval_num, want["interval_num"])
    pd.testing.assert_frame_equal(p.is_valid, want["is_valid"])
    for key in ("log_price", "horizon_cs", "funding"):
        pd.testing.assert_frame_equal(getattr(p, key), want[key], check_exact=False, rtol=1e-13, atol=1e-12)
    assert p.missing_value_segments == want["segments"]


@pytest.mark.parametrize("return_type,weighted,merge_step",
                         [("time", False, 1), ("barrier", False, 1), ("range", False, 3), ("range", True, 3),
                          ("duration", False, 6)])
def test_prepared_path_matches_pandas_formulation(return_type, weighted, merge_step):
    assert_prepared_path_matches(random_map(5, rows_before=40, rows_after=80), return_type, weighted, merge_step)


@pytest.mark.parametrize("return_type,weighted,merge_step", [("barrier", False, 1), ("range", True, 3)])
def test_prepared_path_of_a_symbol_priced_late_matches_pandas_formulation(return_type, weighted, merge_step):
    """Rows before a symbol's first price take that price's log (filled backwards) and stay invalid."""
    fm = random_map(5, rows_before=40, rows_after=80)
    fm["price"].iloc[:20, 1] = np.nan
    assert_prepared_path_matches(fm, return_type, weighted, merge_step)


@pytest.mark.parametrize("over", [
    dict(return_type="time", direction="nearest", deduplication_method="first", half_life=60, n_multi=2,
         multi_limits=[0.5, 1], decay_multipliers=[2]),
    dict(return_type="range", merge_step=3, pred_horizons=[40], target_time_selection_method="first",
         candidate_significance=0.5, duration_handling_method="drop", duration_qlimits=[0.1, 0.9]),
    dict(return_type="barrier", pred_horizons=[20], target_time_selection_method="hitting",
         candidate_significance=0.5),
])
def test_wide_tables_give_each_symbol_its_own_labels(over):
    """Wide tables are split by symbol; each symbol's labels are those it gets alone."""
    cfg = config(**over)
    fm = random_map(9, rows_after=6000, symbols=100)
    wide, wide_issues = rq.label.calculate_return(dict(fm), {}, cfg)
    for s in fm["price"].columns[::9]:
        alone, issues = rq.label.calculate_return({k: v[[s]] for k, v in fm.items()}, {}, cfg)
        for key in alone:
            if key.startswith("ret"):
                pd.testing.assert_frame_equal(wide[key][[s]], alone[key], check_exact=True)
        assert issues.get(s) == wide_issues.get(s)
