"""Each namespace lists the public names its component defines: functions first, then
classes, each in the order of the public table; `tools` sets its attributes in the
root's order (`Constants` first) while listing `Constants` last."""
import pytest

import ravelquist._ext as rq

PUBLIC = {
    "data": ["get_trade_exchange_market", "read_symbol_names_map", "read_meta_info", "get_dynamic_symbols",
             "get_trade_symbols", "get_symbol", "create_empty_dataframe", "read_raw_features",
             "calculate_funding_time", "process_raw_features", "read_data_to_features_map",
             "transform_features_map_to_full_features_df"],
    "engine": ["calculate_weighted_quantile", "calculate_rolling_weighted_quantile", "find_first_hitting_time"],
    "feature": ["add_features", "validate_and_save_features", "MergedIntervalFeatureCalculator",
                "RollingStatisticsCalculator", "FeatureCalculator", "PYFeatureCalculator", "QEVFeatureCalculator",
                "LookBackCalculator"],
    "label": ["calculate_return", "ReturnPreparedData", "ReturnCalculator"],
    "loss": ["setup_loss", "Loss", "BuiltinLoss", "NormalDistributionNLLLoss", "TDistributionNLLLoss", "PNLLoss",
             "SoftPNLLoss", "NormalizedPNLLoss"],
    "model": ["load_and_save_model_info", "resolve_sample_ts", "resolve_model_cols", "resolve_symbols",
              "get_signal_idxs", "align_to_symbols", "integrate_init_score_into_raw_model", "prepare_data_and_models",
              "calculate_descriptive_stats", "slice_symbol_data", "calculate_predictions", "calculate_scores",
              "run_model", "summarize_and_save_results", "ModelEvaluator", "ModelInfo"],
    "parallel": ["initialize_task_runs", "update_progress_bar", "update_task_runs_before_running",
                 "prepare_daily_full_features_df_impl", "update_task_runs_after_running",
                 "prepare_daily_full_features_df", "finalize_task_runs", "prepare_full_features_df",
                 "DurationRecorder", "ProgressBar"],
    "sampler": ["check_is_triggered", "sample_valid_data", "sample_data"],
    "scaler": ["setup_scaler", "Scaler", "LowerUpperScaler", "ClipScaler", "TanhScaler"],
    "tools": ["get_current_time", "get_required_cols", "check_merge_step", "calculate_cross_sectional_neutralization",
              "calculate_date_weight", "save_data", "set_constants", "save_data_issues_and_task_runs", "Constants"],
    "weight": ["setup_weight", "WeightCalculator"],
}


@pytest.mark.parametrize("ns", list(PUBLIC))
def test_namespace_lists_its_public_names_in_table_order(ns):
    namespace = getattr(rq, ns)
    assert namespace.__all__ == PUBLIC[ns]
    for name in PUBLIC[ns]:
        assert getattr(namespace, name).__name__ == name


@pytest.mark.parametrize("ns", [n for n in PUBLIC if n != "tools"])
def test_namespace_attributes_are_set_in_table_order(ns):
    attributes = [n for n in vars(getattr(rq, ns)) if not n.startswith("_")]
    assert attributes == PUBLIC[ns]


def test_tools_sets_its_attributes_in_root_order():
    attributes = [n for n in vars(rq.tools) if not n.startswith("_")]
    assert attributes == ["Constants"] + PUBLIC["tools"][:-1]
