"""A day's steps after the read run over groups of its symbols, one group after another, where
no step mixes symbols: the day's table, the expression calculator's, its plan and its records
are the whole day's, bit for bit, whatever the settings (those that compare symbols keep the
day whole). The oracle is the same day computed whole."""
import pickle

import pandas as pd
import pytest

import ravelquist._ext as rq

from support.pipeline_params import run_params
from support.plans import every_family

# Label settings that reach each way of labelling, and those that compare symbols.
LABELS = [
    dict(return_type="time"),
    dict(return_type="time", direction="backward", pred_horizons=[60]),
    dict(return_type="time", direction="nearest", pred_horizons=[40], n_multi=3, multi_limits=[0.5, 1.5]),
    dict(return_type="range", pred_horizons=[30], merge_step=3, is_internal_weighted=True),
    dict(return_type="barrier", pred_horizons=[20], decay_multipliers=[0.5, 2]),
    dict(return_type="barrier", pred_horizons=[30], deduplication_method="first", is_horizon_adjusting=True),
    dict(return_type="duration", pred_horizons=[30], direction="nearest", horizon_limits=[0.5, 1.5]),
    dict(return_type="time", pred_horizons=[60], decay_multipliers=[2], half_life=30, n_multi=3,
         multi_limits=[0.5, 1.5]),
    dict(return_type="time", pred_horizons=[60], is_funding_adjusting=True, neutralization_method="mean"),
    dict(return_type="barrier", pred_horizons=[20], is_discrete=True, neutralization_method="median_std"),
    dict(return_type="time", pred_horizons=[120], deduplication_method="last", duration_handling_method="drop",
         duration_qlimits=[0.1, 0.9]),
    dict(return_type="range", pred_horizons=[30], duration_handling_method="clip", duration_qlimits=[0.2, 0.8],
         is_duration_qlimits_shared=True),
    dict(return_type="time", pred_horizons=[200], target_time_selection_method="hitting",
         candidate_significance=1.0, candidate_compression_side="valid"),
    dict(return_type="time", pred_horizons=[200], target_time_selection_method="last",
         candidate_significance=0.5, candidate_compression_side="both"),
]
SAMPLERS = [dict(is_move_shared=False), dict(is_move_shared=True), dict(is_move_shared=False, trigger_mode="all")]
# Every family once, its reference feed lacking a symbol that the trade feed has; a feature
# whose history reaches past the loaded days, recorded once for all symbols.
LONG_LOOK_BACK = {"time": [[]], "rsi": [[6, 60, "Binance_LinearSwap"], [6, 1500, "Binance_LinearSwap"]]}
CASES = ([("label", c, {}) for c in LABELS] + [("sampler", {}, s) for s in SAMPLERS] +
         [("feature", {}, {"is_validating": True}), ("feature", {}, {"features": every_family()}),
          ("feature", {}, {"features": LONG_LOOK_BACK})])


@pytest.fixture(scope="module")
def market(generated_market):
    """Run dates of 5 symbols with a day before and after: a delisted symbol, a missing day file."""
    return generated_market(symbols=5, days=4, seed=31, delisted=True, missing_day=True)


def day(market, group, ret=None, sampler=None, feature=None, date_at=2):
    """One date's task with the day split into groups of `group` symbols (0: whole). The first
    run date misses a day file, so that a neutralized label is empty there: the second is run.
    The plan is a small one of price families unless `feature` gives another."""
    data, feat, lab, samp = run_params(market, is_move_shared=False)
    data["feeds"] = data["feeds"] + [{"exchange": "Binance", "market": "Spot", "is_trade": False}]
    feat = dict(feat, is_validating=False)
    feat.update(feature or {})
    lab, samp = dict(lab, **(ret or {})), dict(samp, **(sampler or {}))
    date = market["dates"][date_at]
    rq._set_symbol_groups(group)
    try:
        return rq.parallel.prepare_daily_full_features_df_impl(*(dict(p, date=date) for p in (data, feat, lab, samp)))
    finally:
        rq._set_symbol_groups(None)


def assert_same_day(grouped, whole):
    full, qev_full, plan, issues = grouped[:4]
    assert pickle.dumps(full) == pickle.dumps(whole[0])
    assert pickle.dumps(qev_full) == pickle.dumps(whole[1])
    assert pickle.dumps(plan) == pickle.dumps(whole[2])
    # the records in the whole day's order: symbol by symbol as they were first recorded
    assert list(issues.items()) == list(whole[3].items())


@pytest.mark.parametrize("step, ret, settings", CASES, ids=[f"{c[0]}{i}" for i, c in enumerate(CASES)])
def test_a_day_by_groups_of_symbols_is_the_whole_day(market, restore_constants, qev_engine, step, ret, settings):
    restore_constants.DATES = market["dates"][1:3]
    sampler = settings if step == "sampler" else {}
    feature = settings if step == "feature" else {}
    whole = day(market, 0, ret, sampler, feature)
    assert len(whole[0]) > 0
    for group in (1, 2):
        assert_same_day(day(market, group, ret, sampler, feature), whole)


def test_a_day_that_keeps_no_label_is_recorded_alike(market, restore_constants, qev_engine):
    restore_constants.DATES = market["dates"][1:3]
    # thresholds no move reaches: the sampler keeps nothing, and the day's record says why
    sampler = {"min_time": 10**9, "min_move": 10**9}
    whole = day(market, 0, sampler=sampler)
    assert len(whole[0]) == 0 and "all_symbols" in whole[3]
    assert_same_day(day(market, 2, sampler=sampler), whole)


def test_a_failing_step_fails_as_over_the_whole_day(market, restore_constants, qev_engine):
    restore_constants.DATES = market["dates"][1:3]
    errors = []
    for group in (0, 2):
        with pytest.raises(ValueError) as caught:
            day(market, group, sampler={"trigger_mode": "either"})
        errors.append(str(caught.value))
    assert errors[0] == errors[1] and "any and all" in errors[0]


@pytest.mark.parametrize("date_at", range(4))
def test_a_day_read_by_groups_is_the_day_read_whole(market, date_at):
    """The groups' maps side by side are the whole map, and once every group is read the records
    are the whole read's in its order: feed by feed, so that a reference symbol's missing file
    (recorded under its own name) comes after every trade symbol's."""
    data, feat, _, _ = run_params(market)
    data["feeds"] = data["feeds"] + [{"exchange": "Binance", "market": "Spot", "is_trade": False}]
    data, feat = (dict(p, date=market["dates"][date_at]) for p in (data, feat))
    whole, whole_issues, whole_left_out = rq._read_features_map_for_steps(data, feat)
    read, record, issues, left_out, symbols = rq._plan_reads_for_steps(data, feat)
    assert left_out == whole_left_out and list(symbols) == list(whole["price"].columns)
    bounds = [0, 1, 3, len(symbols)]
    groups = [read(first, stop) for first, stop in zip(bounds, bounds[1:])]
    record()
    assert list(issues.items()) == list(whole_issues.items())
    for key, table in whole.items():
        pd.testing.assert_frame_equal(pd.concat([g[key] for g in groups], axis=1), table)
