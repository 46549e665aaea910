/*
 * Hands C++ callers the library's Python functions and classes by fetching each one at the moment
 * of use and passing the arguments on in the order given. A public name takes two steps,
 * root_global for the binding and then an attribute of it, while a root helper takes just the
 * first. Nothing fetched is kept here, so two calls in a row may reach different objects if the
 * name was rebound between them. An exception raised by the lookup or by the callable reaches the
 * C++ caller as py::error_already_set.
 */
#include "bind/calls.h"

#include "bind/frame.h"

namespace rq::bind {

namespace {

// A public name, looked up through its namespace binding (`_tools`, ...) at call time.
py::object public_name(const char* binding, const char* name) { return root_global(binding).attr(name); }

// Returning py::object resolves pybind11's lazy attribute accessor on the spot, so a missing name
// raises AttributeError here, before the call is made.
py::object data(const char* name) { return public_name("_data", name); }
py::object feature(const char* name) { return public_name("_feature", name); }
py::object model(const char* name) { return public_name("_model", name); }
py::object parallel(const char* name) { return public_name("_parallel", name); }
py::object sampler(const char* name) { return public_name("_sampler", name); }
py::object tools(const char* name) { return public_name("_tools", name); }

// A private helper: defined at the root, where no namespace lists it.
py::object root_helper(const char* name) { return root_global(name); }

}  // namespace

namespace calls {

// Gives the object itself, uncalled, so a caller can compare it by identity or read its
// attributes; constants() in common.cpp fetches the Constants object this way.
py::object current(const char* binding, const char* name) { return public_name(binding, name); }

// The py::tuple return type converts the result: a tuple passes through as the same object, a list
// [a, b] becomes the new tuple (a, b), and a value that cannot be iterated, such as None, raises
// TypeError. The other wrappers returning py::tuple behave the same.
py::tuple get_trade_exchange_market(py::handle feeds) { return data("get_trade_exchange_market")(feeds); }

py::object read_symbol_names_map(py::handle data_dir, py::handle exchange, py::handle mapping) {
    return data("read_symbol_names_map")(data_dir, exchange, mapping);
}

py::tuple read_meta_info(py::handle data_dir, py::handle date, py::handle exchange, py::handle market) {
    return data("read_meta_info")(data_dir, date, exchange, market);
}

py::tuple get_dynamic_symbols(py::handle rule, py::handle data_dir, py::handle date, py::handle exchange,
                              py::handle market) {
    return data("get_dynamic_symbols")(rule, data_dir, date, exchange, market);
}

// A list comes back as the same object, so a change made to it is seen by whoever else holds it;
// another iterable is copied into a new list.
py::list get_trade_symbols(py::handle static_symbols, py::handle dynamic_symbols, py::handle symbol_mode) {
    return data("get_trade_symbols")(static_symbols, dynamic_symbols, symbol_mode);
}

py::tuple get_symbol(py::handle trade_symbol, py::handle is_trade, py::handle names_map, py::handle data_issues) {
    return data("get_symbol")(trade_symbol, is_trade, names_map, data_issues);
}

// All eight parameters are bare handles, so the compiler cannot notice two of them swapped: their
// order has to match the Python signature. A handle owns nothing either, and the caller must keep
// every argument alive until the call returns.
py::tuple read_raw_features(py::handle data_dir, py::handle sources, py::handle is_sources_combined,
                            py::handle exchange, py::handle market, py::handle symbol, py::handle dates,
                            py::handle data_issues) {
    return data("read_raw_features")(data_dir, sources, is_sources_combined, exchange, market, symbol, dates,
                                     data_issues);
}

py::object process_raw_features(py::handle raw_features, py::handle is_trade, py::handle symbol_info) {
    return data("process_raw_features")(raw_features, is_trade, symbol_info);
}

// Being a plain py::object, the result is passed on without conversion or type check, None
// included.
py::object read_data_to_features_map(py::handle data_params_dict) {
    return data("read_data_to_features_map")(data_params_dict);
}

py::object transform_features_map_to_full_features_df(py::handle features_map) {
    return data("transform_features_map_to_full_features_df")(features_map);
}

py::object add_features(py::handle features_map, py::handle data_issues, py::handle feature_params_dict) {
    return feature("add_features")(features_map, data_issues, feature_params_dict);
}

// Looked up at the root, so replacing a name on the `_feature` binding does not change which
// function is called here.
py::object feature_step_reads(py::handle feature_params_dict, py::handle keys) {
    return root_helper("_feature_step_reads")(feature_params_dict, keys);
}

// Takes add_features' three arguments and then left_out. The lookup does not go through
// `_feature`, so a replaced add_features is not what this reaches; current("_feature",
// "add_features") shows which one a public call would use.
py::object add_features_without_keys(py::handle features_map, py::handle data_issues, py::handle feature_params_dict,
                                     py::handle left_out) {
    return root_helper("_add_features_without_keys")(features_map, data_issues, feature_params_dict, left_out);
}

// Calling a Python class builds an instance, so the wrappers for classes need nothing beyond what
// those for functions do.
py::object merged_interval_calculator(py::handle agg_type, py::handle merge_step) {
    return feature("MergedIntervalFeatureCalculator")(agg_type, merge_step);
}

py::object py_feature_calculator_class() { return feature("PYFeatureCalculator"); }

// The first pair of parentheses fetches the class and the second calls it without arguments. It
// looks the class up again, so an instance matches an earlier py_feature_calculator_class() result
// only while the name stays bound to the same class.
py::object py_feature_calculator() { return py_feature_calculator_class()(); }

py::object qev_feature_calculator() { return feature("QEVFeatureCalculator")(); }

py::object look_back_calculator(py::handle start_time) { return feature("LookBackCalculator")(start_time); }

// The default q is a null handle and means that no quantile level is given. Python's None is a
// non-null handle, so it would be passed on as q=None.
py::object rolling_statistics_calculator(py::handle stat_type, py::handle merge_step, py::handle rolling_step,
                                         py::handle q) {
    // Fetched once, so both forms of the call below use the same class.
    py::object cls = feature("RollingStatisticsCalculator");
    // pybind11 throws a cast error for a null handle given as an argument, so without a level the
    // keyword has to be left out altogether.
    if (!q) return cls(stat_type, merge_step, rolling_step, true);
    // q goes by keyword and so does not depend on where the constructor places it after the
    // constant true.
    return cls(stat_type, merge_step, rolling_step, true, py::arg("q") = q);
}

py::object calculate_return(py::handle features_map, py::handle data_issues, py::handle return_params_dict) {
    return public_name("_label", "calculate_return")(features_map, data_issues, return_params_dict);
}

// Ten positional arguments, with the four settings and the two time bounds ahead of the four data
// arguments; a swap within them would still compile.
py::object return_prepared_data(py::handle return_type, py::handle is_inner_move, py::handle merge_step,
                                py::handle is_internal_weighted, py::handle start_time, py::handle end_time,
                                py::handle price, py::handle move, py::handle funding_rate, py::handle funding_time) {
    return public_name("_label", "ReturnPreparedData")(return_type, is_inner_move, merge_step, is_internal_weighted,
                                                       start_time, end_time, price, move, funding_rate, funding_time);
}

// The star is pybind11's argument unpacking: settings (a, b, c) become the call
// ReturnCalculator(a, b, c). Length and order must therefore fit the constructor, and a dict would
// pass its keys rather than its values.
py::object return_calculator(py::handle settings) { return public_name("_label", "ReturnCalculator")(*settings); }

py::tuple setup_loss(py::handle training_sub_params, py::handle loss_sub_params) {
    return public_name("_loss", "setup_loss")(training_sub_params, loss_sub_params);
}

py::tuple setup_scaler(py::handle scaler_sub_params) {
    return public_name("_scaler", "setup_scaler")(scaler_sub_params);
}

// Unlike setup_loss and setup_scaler, whose results are converted to tuples, this one's result is
// returned as it comes.
py::object setup_weight(py::handle weight_sub_params) {
    return public_name("_weight", "setup_weight")(weight_sub_params);
}

// Takes training_params where the other loss wrappers take a name and an init_method, so the
// argument lists are not interchangeable.
py::object builtin_loss(py::handle training_params, py::handle is_init_score_shared) {
    return public_name("_loss", "BuiltinLoss")(training_params, is_init_score_shared);
}

py::object normal_nll_loss(py::handle name, py::handle init_method, py::handle is_init_score_shared) {
    return public_name("_loss", "NormalDistributionNLLLoss")(name, init_method, is_init_score_shared);
}

// The first three arguments are those of normal_nll_loss; dof is added at the end.
py::object t_nll_loss(py::handle name, py::handle init_method, py::handle is_init_score_shared, py::handle dof) {
    return public_name("_loss", "TDistributionNLLLoss")(name, init_method, is_init_score_shared, dof);
}

py::object pnl_loss(py::handle name, py::handle init_method, py::handle is_init_score_shared, py::handle fee) {
    return public_name("_loss", "PNLLoss")(name, init_method, is_init_score_shared, fee);
}

// fee comes before sensitivity. Both are handles, so exchanging them would compile and give the
// class the wrong values.
py::object soft_pnl_loss(py::handle name, py::handle init_method, py::handle is_init_score_shared, py::handle fee,
                         py::handle sensitivity) {
    return public_name("_loss", "SoftPNLLoss")(name, init_method, is_init_score_shared, fee, sensitivity);
}

// Has the same parameters in the same order as soft_pnl_loss; the class name is the sole
// difference between the two wrappers.
py::object normalized_pnl_loss(py::handle name, py::handle init_method, py::handle is_init_score_shared, py::handle fee,
                               py::handle sensitivity) {
    return public_name("_loss", "NormalizedPNLLoss")(name, init_method, is_init_score_shared, fee, sensitivity);
}

py::object identity_scaler() { return public_name("_scaler", "Scaler")(); }

py::object clip_scaler(py::handle vlimits, py::handle qlimits, py::handle is_limits_shared) {
    return public_name("_scaler", "ClipScaler")(vlimits, qlimits, is_limits_shared);
}

// The three limit arguments match clip_scaler's, followed by the inner and then the outer scale.
py::object tanh_scaler(py::handle vlimits, py::handle qlimits, py::handle is_limits_shared, py::handle inner_scale,
                       py::handle outer_scale) {
    return public_name("_scaler", "TanhScaler")(vlimits, qlimits, is_limits_shared, inner_scale, outer_scale);
}

// Unpacks settings into positional arguments in the same way as return_calculator.
py::object weight_calculator(py::handle settings) { return public_name("_weight", "WeightCalculator")(*settings); }

py::tuple resolve_sample_ts(py::handle sample_split_date) { return model("resolve_sample_ts")(sample_split_date); }

py::tuple resolve_model_cols(py::handle full_features_df) { return model("resolve_model_cols")(full_features_df); }

// The X scaler comes before the y scaler, and the loss is last.
py::tuple resolve_symbols(py::handle full_features_df, py::handle last_insample_ts, py::handle first_outsample_ts,
                          py::handle x_scaler, py::handle y_scaler, py::handle loss) {
    return model("resolve_symbols")(full_features_df, last_insample_ts, first_outsample_ts, x_scaler, y_scaler, loss);
}

py::object get_signal_idxs(py::handle signal_idxs, py::handle signal_count) {
    return model("get_signal_idxs")(signal_idxs, signal_count);
}

py::object align_to_symbols(py::handle raw_dict, py::handle symbols) {
    return model("align_to_symbols")(raw_dict, symbols);
}

py::object integrate_init_score_into_raw_model(py::handle raw_model, py::handle init_score_dict) {
    return model("integrate_init_score_into_raw_model")(raw_model, init_score_dict);
}

// Sixteen positional arguments, in which stats come before scaled values and the X pair before the
// y pair. To stand for an absent value a caller has to pass py::none(), since a null handle makes
// pybind11 throw before the Python function runs.
py::tuple prepare_data_and_models(py::handle full_features_df, py::handle feature_cols, py::handle ret_col,
                                  py::handle decay_cols, py::handle last_insample_ts, py::handle first_outsample_ts,
                                  py::handle num_boost_round, py::handle log_period, py::handle training_params,
                                  py::handle stats_X, py::handle scaled_X, py::handle stats_y, py::handle scaled_y,
                                  py::handle init_score, py::handle weight, py::handle feval) {
    return model("prepare_data_and_models")(full_features_df, feature_cols, ret_col, decay_cols, last_insample_ts,
                                            first_outsample_ts, num_boost_round, log_period, training_params, stats_X,
                                            scaled_X, stats_y, scaled_y, init_score, weight, feval);
}

py::tuple calculate_predictions(py::handle raw_model, py::handle init_score_dict, py::handle X,
                                py::handle num_iteration, py::handle calculate_signals,
                                py::handle neutralization_method) {
    return model("calculate_predictions")(raw_model, init_score_dict, X, num_iteration, calculate_signals,
                                          neutralization_method);
}

py::object model_info(py::handle model_dir, py::handle pred_horizon, py::handle num_iteration, py::handle signal_idx) {
    return model("ModelInfo")(model_dir, pred_horizon, num_iteration, signal_idx);
}

py::object model_evaluator(py::handle output_dir, py::handle model_name) {
    return model("ModelEvaluator")(output_dir, model_name);
}

// Returned uncalled. Pickle stores a Python function as its module and qualified name and checks
// that this name still leads to the same object, so a function rebound after being fetched would
// fail to pickle.
py::object draw_report_figure_function() { return root_helper("_draw_report_figure"); }

py::object slice_symbol_data(py::handle df, py::handle symbol) { return model("slice_symbol_data")(df, symbol); }

py::object initialize_task_runs(py::handle manager, py::handle dates) {
    return parallel("initialize_task_runs")(manager, dates);
}

// The Python result is dropped, so a replacement may return whatever it likes; an exception still
// propagates. The other void wrappers do the same.
void update_progress_bar(py::handle task_runs, py::handle progress_update_event) {
    parallel("update_progress_bar")(task_runs, progress_update_event);
}

void update_task_runs_before_running(py::handle date, py::handle task_runs, py::handle progress_lock) {
    parallel("update_task_runs_before_running")(date, task_runs, progress_lock);
}

py::tuple prepare_daily_full_features_df_impl(py::handle data_params_dict, py::handle feature_params_dict,
                                              py::handle return_params_dict, py::handle sampler_params_dict) {
    return parallel("prepare_daily_full_features_df_impl")(data_params_dict, feature_params_dict, return_params_dict,
                                                           sampler_params_dict);
}

// Shares date, task_runs and progress_lock with update_task_runs_before_running, but here the
// total and the separate durations stand between task_runs and the lock.
void update_task_runs_after_running(py::handle date, py::handle task_runs, py::handle total_duration,
                                    py::handle durations, py::handle progress_lock, py::handle progress_update_event) {
    parallel("update_task_runs_after_running")(date, task_runs, total_duration, durations, progress_lock,
                                               progress_update_event);
}

py::object finalize_task_runs(py::handle task_runs, py::handle total_duration) {
    return parallel("finalize_task_runs")(task_runs, total_duration);
}

// The thresholds come before the time and move compared with them. The result stays a Python
// object: a C++ if on it would test just for a non-null pointer and take Python's False as true,
// so a condition has to go through is_truthy.
py::object check_is_triggered(py::handle mode, py::handle min_time, py::handle min_move, py::handle time,
                              py::handle move) {
    return sampler("check_is_triggered")(mode, min_time, min_move, time, move);
}

py::object duration_recorder() { return parallel("DurationRecorder")(); }

py::object progress_bar(py::handle total) { return parallel("ProgressBar")(total); }

// This and the five function getters below return the callable without running it, for the caller
// to hand to another process or thread.
py::object run_pipeline_task_function() { return root_helper("_run_pipeline_task"); }

py::object setup_pipeline_worker_function() { return root_helper("_setup_pipeline_worker"); }

py::object follow_progress_function() { return root_helper("_follow_progress"); }

py::object serve_run_function() { return root_helper("_serve_run"); }

py::object start_pool_worker_function() { return root_helper("_start_pool_worker"); }

py::object send_back_function() { return root_helper("_send_back"); }

py::object sample_data(py::handle features_map, py::handle sampler_params_dict) {
    return sampler("sample_data")(features_map, sampler_params_dict);
}

// The mode and its two thresholds come last here, whereas check_is_triggered takes them first.
py::object sample_valid_data(py::handle price, py::handle valid, py::handle is_move_shared, py::handle trigger_mode,
                             py::handle min_time, py::handle min_move) {
    return sampler("sample_valid_data")(price, valid, is_move_shared, trigger_mode, min_time, min_move);
}

py::list short_symbols(py::handle features_map, py::handle labels) {
    return root_helper("_short_symbols")(features_map, labels);
}

// A refusal can arrive just as an exception, because the return value is discarded; returning
// normally means that the helper raised nothing.
void check_sampler_params(py::handle sampler_params_dict) { root_helper("_check_sampler_params")(sampler_params_dict); }

// pybind11 decodes the C string as UTF-8 into a new Python str, so the pointer needs to stay valid
// just for the length of this call.
void check_scaler_numbers(py::handle scaler_sub_params, const char* dictionary) {
    root_helper("_check_scaler_numbers")(scaler_sub_params, dictionary);
}

void check_loss_numbers(py::handle loss_sub_params) { root_helper("_check_loss_numbers")(loss_sub_params); }

void check_weight_numbers(py::handle weight_sub_params) { root_helper("_check_weight_numbers")(weight_sub_params); }

void check_data_symbols(py::handle data_params_dict) { root_helper("_check_data_symbols")(data_params_dict); }

// Takes the data dictionary first, the reverse of check_feature_plan. The result is not converted,
// so the caller has to unpack its parts itself.
py::object plan_reads_for_steps(py::handle data_params_dict, py::handle feature_params_dict) {
    return root_helper("_plan_reads_for_steps")(data_params_dict, feature_params_dict);
}

py::object long_part(py::handle features_map) { return root_helper("_long_part")(features_map); }

// Read by Python's truth rules, so the helper need not return a real bool: 0, None and an empty
// list count as false, and an error raised while finding the truth value is thrown.
bool long_parts_joinable(py::handle parts) { return is_truthy(root_helper("_long_parts_joinable")(parts)); }

py::object join_long_parts(py::handle parts) { return root_helper("_join_long_parts")(parts); }

void forget_day_reads() { root_helper("_forget_day_reads")(); }

// A dict is returned as the same object; another mapping is copied through dict().
py::dict features_map_without_symbols(py::handle data_params_dict) {
    return root_helper("_features_map_without_symbols")(data_params_dict);
}

// The feature dictionary goes first and the data dictionary second; both are handles, so the
// reverse order would compile too.
void check_feature_plan(py::handle feature_params_dict, py::handle data_params_dict) {
    root_helper("_check_feature_plan")(feature_params_dict, data_params_dict);
}

void check_label_names(py::handle return_params_dict) { root_helper("_check_label_names")(return_params_dict); }

// The C++ bool reaches Python as True or False.
py::object get_current_time(bool as_text) { return tools("get_current_time")(as_text); }

// Leaves the kind out of the call, so the Python function's own default decides.
py::object get_required_cols(py::handle columns) { return tools("get_required_cols")(columns); }

// A separate overload is needed because a null C string would reach Python as None, which is not
// the same as an omitted argument.
py::object get_required_cols(py::handle columns, const char* kind) { return tools("get_required_cols")(columns, kind); }

py::object check_merge_step(py::handle merge_step) { return tools("check_merge_step")(merge_step); }

py::object calculate_date_weight(py::handle method, py::handle limit) {
    return tools("calculate_date_weight")(method, limit);
}

py::object calculate_cross_sectional_neutralization(py::handle table, py::handle method) {
    return tools("calculate_cross_sectional_neutralization")(table, method);
}

// Passing false here states the choice, while the two-argument overload leaves it to the
// function's own default.
py::object calculate_cross_sectional_neutralization(py::handle table, py::handle method, bool align) {
    return tools("calculate_cross_sectional_neutralization")(table, method, align);
}

void save_data(py::handle data, py::handle content, const char* dtype, py::handle path) {
    tools("save_data")(data, content, dtype, path);
}

// Adds ni as a fifth positional argument; a caller without one uses the four-argument overload, as
// a null handle would be refused.
void save_data(py::handle data, py::handle content, const char* dtype, py::handle path, py::handle ni) {
    tools("save_data")(data, content, dtype, path, ni);
}

}  // namespace calls

}  // namespace rq::bind
