// Body of the `parallel` component: its imports, namespace bindings and definitions.
#include "bind/frame.h"
#include "bind/parallel/parallel.h"

namespace rq::bind {

void body_parallel(Body& body) {
    body.import_module("os", "os");
    body.import_module("pd", "pandas");
    body.import_from("threading", {"Thread"});
    body.import_from("multiprocessing", {"Manager"});
    body.import_from("joblib", {"Parallel", "delayed"});
    body.bind_namespace("data");
    body.bind_namespace("feature");
    body.bind_namespace("label");
    body.bind_namespace("parallel");
    body.bind_namespace("sampler");
    body.bind_namespace("tools");
    body.def("initialize_task_runs(manager, dates)", &parallel::initialize_task_runs);
    body.def("update_progress_bar(task_runs, progress_update_event)", &parallel::update_progress_bar);
    body.def("update_task_runs_before_running(date, task_runs, progress_lock)", &parallel::update_before);
    body.def(
        "prepare_daily_full_features_df_impl(data_params_dict, feature_params_dict, return_params_dict, "
        "sampler_params_dict)",
        &parallel::daily_impl);
    body.def(
        "update_task_runs_after_running(date, task_runs, total_duration, durations, progress_lock, "
        "progress_update_event)",
        &parallel::update_after);
    body.def(
        "prepare_daily_full_features_df(date, data_params_dict, feature_params_dict, return_params_dict, "
        "sampler_params_dict, task_runs, progress_lock, progress_update_event)",
        &parallel::daily_task);
    body.def("finalize_task_runs(task_runs, total_duration)", &parallel::finalize_task_runs);
    body.def(
        "prepare_full_features_df(initializer, parallel_function, data_params_dict, feature_params_dict, "
        "return_params_dict, sampler_params_dict, n_jobs)",
        &parallel::prepare_full_features_df);
    parallel::define_duration_recorder(body);
    parallel::define_progress_bar(body);
    parallel::define_worker();
}

}  // namespace rq::bind
