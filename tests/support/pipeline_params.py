"""The four parameter dictionaries of a dataset run over a generated market folder: the data,
feature, label and sampler settings the per-date task takes."""

SELECT_ALL = {"method": None, "patterns": []}
# Price families with expression twins, so that both calculators have features.
PLAN = {"time": [[]], "rsi": [[6, 60, "Binance_LinearSwap"]], "macd": [[6, 12, 9, 60, "Binance_LinearSwap"]]}


def run_params(info, **sampler):
    data = dict(data_dir=info["data_dir"], look_back_days=1, look_ahead_days=1, static_symbols=info["trade_symbols"],
                dynamic_symbols={"rule": None, "count": 0}, symbol_mode="any", sources=["main"],
                is_sources_combined=False, mapping="spot",
                feeds=[{"exchange": "Binance", "market": "LinearSwap", "is_trade": True}])
    feature = {"features": PLAN, "selector": SELECT_ALL, "is_validating": True}
    ret = dict(pred_horizons=[30, 60], decay_multipliers=[2], return_type="time", is_inner_move=False,
               merge_step=1, is_internal_weighted=False, direction="forward", horizon_limits=[0.5, 2], n_multi=1,
               multi_limits=[1, 1], half_life=None, duration_handling_method=None, duration_vlimits=None,
               duration_qlimits=None, is_duration_qlimits_shared=False, target_time_selection_method=None,
               candidate_significance=1.0, candidate_compression_side=None, deduplication_method=None,
               is_funding_adjusting=False, is_horizon_adjusting=False, is_discrete=False, neutralization_method=None)
    # The date weight is read in the workers: it needs the run's DATES there.
    samp = {"recency_method": "linear", "recency_limit": 2, "is_move_shared": True, "trigger_mode": "any",
            "min_time": 300, "min_move": 20}
    samp.update(sampler)
    # a stale date the tasks must replace with their own
    return tuple(dict(p, date="19990101") for p in (data, feature, ret, samp))
