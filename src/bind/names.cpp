#include "bind/names.h"

namespace rq::bind {

namespace {

using Group = std::pair<std::string_view, std::vector<std::string_view>>;

const std::vector<Group>& public_names_by_namespace() {
    static const std::vector<Group> groups = {
        {"data",
         {"get_trade_exchange_market", "read_symbol_names_map", "read_meta_info", "get_dynamic_symbols",
          "get_trade_symbols", "get_symbol", "create_empty_dataframe", "read_raw_features", "calculate_funding_time",
          "process_raw_features", "read_data_to_features_map", "transform_features_map_to_full_features_df"}},
        {"engine", {"calculate_weighted_quantile", "calculate_rolling_weighted_quantile", "find_first_hitting_time"}},
        {"feature",
         {"add_features", "validate_and_save_features", "MergedIntervalFeatureCalculator",
          "RollingStatisticsCalculator", "FeatureCalculator", "PYFeatureCalculator", "QEVFeatureCalculator",
          "LookBackCalculator"}},
        {"label", {"calculate_return", "ReturnPreparedData", "ReturnCalculator"}},
        {"loss",
         {"setup_loss", "Loss", "BuiltinLoss", "NormalDistributionNLLLoss", "TDistributionNLLLoss", "PNLLoss",
          "SoftPNLLoss", "NormalizedPNLLoss"}},
        {"model",
         {"load_and_save_model_info", "resolve_sample_ts", "resolve_model_cols", "resolve_symbols", "get_signal_idxs",
          "align_to_symbols", "integrate_init_score_into_raw_model", "prepare_data_and_models",
          "calculate_descriptive_stats", "slice_symbol_data", "calculate_predictions", "calculate_scores", "run_model",
          "summarize_and_save_results", "ModelEvaluator", "ModelInfo"}},
        {"parallel",
         {"initialize_task_runs", "update_progress_bar", "update_task_runs_before_running",
          "prepare_daily_full_features_df_impl", "update_task_runs_after_running", "prepare_daily_full_features_df",
          "finalize_task_runs", "prepare_full_features_df", "DurationRecorder", "ProgressBar"}},
        {"sampler", {"check_is_triggered", "sample_valid_data", "sample_data"}},
        {"scaler", {"setup_scaler", "Scaler", "LowerUpperScaler", "ClipScaler", "TanhScaler"}},
        {"tools",
         {"get_current_time", "get_required_cols", "check_merge_step", "calculate_cross_sectional_neutralization",
          "calculate_date_weight", "save_data", "set_constants", "save_data_issues_and_task_runs", "Constants"}},
        {"weight", {"setup_weight", "WeightCalculator"}},
    };
    return groups;
}

}  // namespace

const std::vector<std::pair<std::string_view, std::string_view>>& name_to_module_table() {
    static const auto table = [] {
        std::vector<std::pair<std::string_view, std::string_view>> out;
        for (const auto& [ns, names] : public_names_by_namespace()) {
            for (auto name : names) out.emplace_back(name, ns);
        }
        return out;
    }();
    return table;
}

const std::vector<Group>& imported_to_modules_table() {
    static const std::vector<Group> table = {
        {"GridSpec", {"model"}},
        {"Manager", {"parallel"}},
        {"Parallel", {"parallel"}},
        {"Thread", {"parallel"}},
        {"_ext", {"data", "feature", "label", "loss", "model", "parallel", "sampler", "scaler", "tools", "weight"}},
        {"copy", {"feature"}},
        {"datetime", {"tools"}},
        {"delayed", {"parallel"}},
        {"deque", {"feature", "label"}},
        {"find_spec", {"feature"}},
        {"json", {"data", "model", "tools"}},
        {"lgb", {"loss", "model"}},
        {"matplotlib", {"model"}},
        {"minimize", {"loss"}},
        {"np", {"data", "feature", "label", "loss", "model", "sampler", "scaler", "tools", "weight"}},
        {"os", {"model", "parallel", "tools"}},
        {"pd", {"data", "feature", "label", "loss", "model", "parallel", "sampler", "scaler", "tools", "weight"}},
        {"shutil", {"tools"}},
        {"time", {"tools"}},
    };
    return table;
}

}  // namespace rq::bind
