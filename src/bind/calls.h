// The library's calls of its own public names, one typed wrapper each. Every call looks
// its name up through the owning namespace at call time, as a call between components
// written in the library's own language would: a name the caller replaces on the
// namespace is the one called. The private helpers, which no namespace lists, are looked up
// on the root the same way.
#pragma once

#include "bind/common.h"

#include <array>

namespace rq::bind::calls {

// The namespace binding's current object of that name (`current("_data", "read_raw_features")`):
// what a call through the namespace would reach now, replaced or not.
py::object current(const char* binding, const char* name);

// ---- data
py::tuple get_trade_exchange_market(py::handle feeds);
py::object read_symbol_names_map(py::handle data_dir, py::handle exchange, py::handle mapping);
py::tuple read_meta_info(py::handle data_dir, py::handle date, py::handle exchange, py::handle market);
py::tuple get_dynamic_symbols(py::handle rule, py::handle data_dir, py::handle date, py::handle exchange,
                              py::handle market);
py::list get_trade_symbols(py::handle static_symbols, py::handle dynamic_symbols, py::handle symbol_mode);
py::tuple get_symbol(py::handle trade_symbol, py::handle is_trade, py::handle names_map, py::handle data_issues);
py::tuple read_raw_features(py::handle data_dir, py::handle sources, py::handle is_sources_combined,
                            py::handle exchange, py::handle market, py::handle symbol, py::handle dates,
                            py::handle data_issues);
py::object process_raw_features(py::handle raw_features, py::handle is_trade, py::handle symbol_info);
py::object read_data_to_features_map(py::handle data_params_dict);
py::object transform_features_map_to_full_features_df(py::handle features_map);
// The private helpers by which a daily pipeline that is the library's own reshapes a day by
// groups of its symbols: a group's long table, whether the groups' make one, and that one.
py::object long_part(py::handle features_map);
bool long_parts_joinable(py::handle parts);
py::object join_long_parts(py::handle parts);
void forget_day_reads();

// ---- feature
py::object add_features(py::handle features_map, py::handle data_issues, py::handle feature_params_dict);
// The private helpers by which a daily pipeline that is the library's own reads only what its
// steps read: the keys the feature step reads of a map (none: every key), and the step over a
// map built without the keys `left_out`.
py::object feature_step_reads(py::handle feature_params_dict, py::handle keys);
py::object add_features_without_keys(py::handle features_map, py::handle data_issues, py::handle feature_params_dict,
                                     py::handle left_out);
py::object merged_interval_calculator(py::handle agg_type, py::handle merge_step);
py::object py_feature_calculator_class();
py::object py_feature_calculator();
py::object qev_feature_calculator();
py::object look_back_calculator(py::handle start_time);
// q: the quantile level, passed only for the quantile statistic.
py::object rolling_statistics_calculator(py::handle stat_type, py::handle merge_step, py::handle rolling_step,
                                         py::handle q = py::handle());

// ---- label
py::object calculate_return(py::handle features_map, py::handle data_issues, py::handle return_params_dict);
py::object return_prepared_data(py::handle return_type, py::handle is_inner_move, py::handle merge_step,
                                py::handle is_internal_weighted, py::handle start_time, py::handle end_time,
                                py::handle price, py::handle move, py::handle funding_rate, py::handle funding_time);
// `settings`: the calculator's settings in constructor order.
py::object return_calculator(py::handle settings);

// ---- loss, scaler, weight
py::tuple setup_loss(py::handle training_sub_params, py::handle loss_sub_params);
py::tuple setup_scaler(py::handle scaler_sub_params);
// The keys setup_scaler reads, in its order: the training run looks them up first, naming
// which of its two scaler settings lacks one.
inline constexpr std::array<const char*, 6> kScalerSettings = {
    "name", "vlimits", "qlimits", "is_limits_shared", "inner_scale", "outer_scale"};
py::object setup_weight(py::handle weight_sub_params);
// The private helpers by which the training run refuses, before any training, a number its own
// scaler, custom loss or weights would refuse, named in its dictionary ("dof in loss_sub_params
// is 0: ..."): `dictionary` names the scaler's settings ("X_scaler_sub_params").
void check_scaler_numbers(py::handle scaler_sub_params, const char* dictionary);
void check_loss_numbers(py::handle loss_sub_params);
void check_weight_numbers(py::handle weight_sub_params);
// The loss classes, built through the namespace.
py::object builtin_loss(py::handle training_params, py::handle is_init_score_shared);
py::object normal_nll_loss(py::handle name, py::handle init_method, py::handle is_init_score_shared);
py::object t_nll_loss(py::handle name, py::handle init_method, py::handle is_init_score_shared, py::handle dof);
py::object pnl_loss(py::handle name, py::handle init_method, py::handle is_init_score_shared, py::handle fee);
py::object soft_pnl_loss(py::handle name, py::handle init_method, py::handle is_init_score_shared, py::handle fee,
                         py::handle sensitivity);
py::object normalized_pnl_loss(py::handle name, py::handle init_method, py::handle is_init_score_shared, py::handle fee,
                               py::handle sensitivity);
// The scaler classes and the weight calculator, built through the namespace.
py::object identity_scaler();
py::object clip_scaler(py::handle vlimits, py::handle qlimits, py::handle is_limits_shared);
py::object tanh_scaler(py::handle vlimits, py::handle qlimits, py::handle is_limits_shared, py::handle inner_scale,
                       py::handle outer_scale);
// `settings`: the calculator's settings in constructor order.
py::object weight_calculator(py::handle settings);

// ---- model
py::tuple resolve_sample_ts(py::handle sample_split_date);
py::tuple resolve_model_cols(py::handle full_features_df);
py::tuple resolve_symbols(py::handle full_features_df, py::handle last_insample_ts, py::handle first_outsample_ts,
                          py::handle x_scaler, py::handle y_scaler, py::handle loss);
py::object get_signal_idxs(py::handle signal_idxs, py::handle signal_count);
py::object align_to_symbols(py::handle raw_dict, py::handle symbols);
py::object integrate_init_score_into_raw_model(py::handle raw_model, py::handle init_score_dict);
py::tuple prepare_data_and_models(py::handle full_features_df, py::handle feature_cols, py::handle ret_col,
                                  py::handle decay_cols, py::handle last_insample_ts, py::handle first_outsample_ts,
                                  py::handle num_boost_round, py::handle log_period, py::handle training_params,
                                  py::handle stats_X, py::handle scaled_X, py::handle stats_y, py::handle scaled_y,
                                  py::handle init_score, py::handle weight, py::handle feval);
py::tuple calculate_predictions(py::handle raw_model, py::handle init_score_dict, py::handle X,
                                py::handle num_iteration, py::handle calculate_signals,
                                py::handle neutralization_method);
py::object model_info(py::handle model_dir, py::handle pred_horizon, py::handle num_iteration, py::handle signal_idx);
py::object model_evaluator(py::handle output_dir, py::handle model_name);
// The private helper a drawing process of the report draws a figure with (pickled by reference).
py::object draw_report_figure_function();
py::object slice_symbol_data(py::handle df, py::handle symbol);

// ---- parallel
py::object initialize_task_runs(py::handle manager, py::handle dates);
void update_progress_bar(py::handle task_runs, py::handle progress_update_event);
void update_task_runs_before_running(py::handle date, py::handle task_runs, py::handle progress_lock);
py::tuple prepare_daily_full_features_df_impl(py::handle data_params_dict, py::handle feature_params_dict,
                                              py::handle return_params_dict, py::handle sampler_params_dict);
void update_task_runs_after_running(py::handle date, py::handle task_runs, py::handle total_duration,
                                    py::handle durations, py::handle progress_lock, py::handle progress_update_event);
py::object finalize_task_runs(py::handle task_runs, py::handle total_duration);
py::object duration_recorder();
py::object progress_bar(py::handle total);
// The private helpers handed to the workers, the progress thread and the process manager (each
// pickled by reference).
py::object run_pipeline_task_function();
py::object setup_pipeline_worker_function();
py::object follow_progress_function();
py::object serve_run_function();
py::object start_pool_worker_function();
py::object send_back_function();

// ---- sampler
py::object sample_data(py::handle features_map, py::handle sampler_params_dict);
py::object sample_valid_data(py::handle price, py::handle valid, py::handle is_move_shared, py::handle trigger_mode,
                             py::handle min_time, py::handle min_move);

py::object check_is_triggered(py::handle mode, py::handle min_time, py::handle min_move, py::handle time,
                              py::handle move);
// The private helper naming the symbols whose valid cells end first.
py::list short_symbols(py::handle features_map, py::handle labels);
// The private helper refusing sampler thresholds that can only give an empty table.
void check_sampler_params(py::handle sampler_params_dict);
// The private helpers refusing, before the dataset run's first task, a run with no symbol, a
// market-data folder without its names map or a static symbol the names map lacks, a plan's
// unknown family or feed, a label's unknown name.
void check_data_symbols(py::handle data_params_dict);
void check_feature_plan(py::handle feature_params_dict, py::handle data_params_dict);
void check_label_names(py::handle return_params_dict);
// The private helper planning a date's read for a daily pipeline that is the library's own:
// (read, record, data_issues, left_out, symbols), to read the map whole or by groups of symbols
// (data.h's plan_reads_for_steps).
py::object plan_reads_for_steps(py::handle data_params_dict, py::handle feature_params_dict);
// The private helper giving the daily pipeline every feed's tables, without a column, for a date
// that read no symbol.
py::dict features_map_without_symbols(py::handle data_params_dict);

// ---- tools
py::object get_current_time(bool as_text);
// Without a kind: every feature, label and decay column.
py::object get_required_cols(py::handle columns);
py::object get_required_cols(py::handle columns, const char* kind);
py::object check_merge_step(py::handle merge_step);
py::object calculate_date_weight(py::handle method, py::handle limit);
py::object calculate_cross_sectional_neutralization(py::handle table, py::handle method);
py::object calculate_cross_sectional_neutralization(py::handle table, py::handle method, bool align);
// `dtype`: the writer's kind ("json", "dataframe", "figure", "lightgbm", ...).
void save_data(py::handle data, py::handle content, const char* dtype, py::handle path);
void save_data(py::handle data, py::handle content, const char* dtype, py::handle path, py::handle ni);

}  // namespace rq::bind::calls
