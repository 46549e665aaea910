"""The root binds every non-underscore name in load order: the kernels, then each component
body's imports and definitions in body order; a name bound again keeps its first place."""
import pytest

import ravelquist._ext as rq

LOAD_HEAD = ["np", "sys", "types", "data", "engine", "feature", "label", "loss", "model", "parallel", "sampler",
             "scaler", "tools", "weight", "calculate_weighted_quantile", "calculate_rolling_weighted_quantile",
             "find_first_hitting_time"]

BODIES = {
    "tools": ["os", "time", "json", "shutil", "np", "pd", "datetime", "Constants", "get_current_time",
              "get_required_cols", "check_merge_step", "calculate_cross_sectional_neutralization",
              "calculate_date_weight", "save_data", "set_constants", "save_data_issues_and_task_runs"],
    "data": ["json", "np", "pd", "get_trade_exchange_market", "read_symbol_names_map", "read_meta_info",
             "get_dynamic_symbols", "get_trade_symbols", "get_symbol", "create_empty_dataframe", "read_raw_features",
             "calculate_funding_time", "process_raw_features", "read_data_to_features_map",
             "transform_features_map_to_full_features_df"],
    "feature": ["copy", "np", "pd", "deque", "find_spec", "MergedIntervalFeatureCalculator",
                "RollingStatisticsCalculator", "FeatureCalculator", "PYFeatureCalculator", "QEVFeatureCalculator",
                "LookBackCalculator", "add_features", "validate_and_save_features"],
    "label": ["np", "pd", "deque", "ReturnPreparedData", "ReturnCalculator", "calculate_return"],
    "loss": ["np", "pd", "lgb", "minimize", "Loss", "BuiltinLoss", "NormalDistributionNLLLoss",
             "TDistributionNLLLoss", "PNLLoss", "SoftPNLLoss", "NormalizedPNLLoss", "setup_loss"],
    "model": ["os", "json", "np", "pd", "lgb", "plt", "GridSpec", "ModelEvaluator", "ModelInfo",
              "load_and_save_model_info", "resolve_sample_ts", "resolve_model_cols", "resolve_symbols",
              "get_signal_idxs", "align_to_symbols", "integrate_init_score_into_raw_model",
              "prepare_data_and_models", "calculate_descriptive_stats", "slice_symbol_data",
              "calculate_predictions", "calculate_scores", "run_model", "summarize_and_save_results"],
    "parallel": ["os", "pd", "Thread", "Manager", "Parallel", "delayed", "DurationRecorder", "ProgressBar",
                 "initialize_task_runs", "update_progress_bar", "update_task_runs_before_running",
                 "prepare_daily_full_features_df_impl", "update_task_runs_after_running",
                 "prepare_daily_full_features_df", "finalize_task_runs", "prepare_full_features_df"],
    "sampler": ["np", "pd", "check_is_triggered", "sample_valid_data", "sample_data"],
    "scaler": ["np", "pd", "Scaler", "LowerUpperScaler", "ClipScaler", "TanhScaler", "setup_scaler"],
    "weight": ["np", "pd", "WeightCalculator", "setup_weight"],
}


def expected_order():
    names = list(LOAD_HEAD)
    for body in BODIES.values():
        names += [n for n in body if n not in names]
    return names


def test_snapshot_follows_load_order():
    assert list(rq._all_attrs) == expected_order()
    assert len(rq._all_attrs) == 110



FAMILIES = ["time", "macd", "rsi", "price_move_range", "price_trend", "price_volume_corr", "ohlcv",
            "high_low_quantile", "volatility", "high_low_time", "volume", "directional_volume", "count_volume",
            "price_hl_volume", "volume_spike_ohlcv", "kline_engulfing", "spread", "bbo_idq", "bbo_count", "bbo_move",
            "ob_volume", "ob_center", "basis", "fixedstart", "funding_rate", "funding_time", "index"]


def twin_order():
    # The expression and look-back classes list the volume-spike family before price_hl_volume.
    order = list(FAMILIES)
    a, b = order.index("price_hl_volume"), order.index("volume_spike_ohlcv")
    order[a], order[b] = order[b], order[a]
    return order


@pytest.mark.parametrize("cls_name, expected", [
    ("PYFeatureCalculator", ["__init__", "add_merged_interval_features"]
     + [f"add_{f}_features" for f in FAMILIES] + ["add_features"]),
    ("QEVFeatureCalculator", ["__init__"] + [f"add_{f}_exprs" for f in twin_order()] + ["add_features"]),
    ("LookBackCalculator", ["__init__", "calculate_start_time"]
     + [f"add_{f}_look_back" for f in twin_order()] + ["check_look_back"]),
])
def test_calculator_methods_in_class_order(cls_name, expected):
    cls = getattr(rq.feature, cls_name)
    assert [k for k in vars(cls) if k == "__init__" or not k.startswith("__")] == expected
