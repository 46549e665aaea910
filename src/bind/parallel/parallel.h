// The public calls and classes of the `parallel` component, declared by its body.
#pragma once

#include "bind/common.h"
#include "bind/frame.h"

namespace rq::bind::parallel {

// The task record (task_runs.cpp).
py::object initialize_task_runs(py::handle manager, py::handle dates);
void update_before(py::handle date, py::handle task_runs, py::handle progress_lock);
void update_after(py::handle date, py::handle task_runs, py::handle total_duration, py::handle durations,
                  py::handle progress_lock, py::handle progress_update_event);
py::dict finalize_task_runs(py::handle task_runs, py::handle total_duration);

// The progress thread's body (progress.cpp).
void update_progress_bar(py::handle task_runs, py::handle progress_update_event);

// One day's task (daily.cpp).
py::tuple daily_impl(py::handle data_params_dict, py::handle feature_params_dict, py::handle return_params_dict,
                     py::handle sampler_params_dict);
py::tuple daily_task(py::handle date, py::handle data_params_dict, py::handle feature_params_dict,
                     py::handle return_params_dict, py::handle sampler_params_dict, py::handle task_runs,
                     py::handle progress_lock, py::handle progress_update_event);

// The whole run (run.cpp).
py::tuple prepare_full_features_df(py::handle initializer, py::handle parallel_function, py::handle data_params_dict,
                                   py::handle feature_params_dict, py::handle return_params_dict,
                                   py::handle sampler_params_dict, py::handle n_jobs);

void define_duration_recorder(Body& body);
void define_progress_bar(Body& body);
void define_worker();

// The setup each worker process of one run does once before its first task: a callable
// without arguments, shipped to the workers.
py::object worker_setup(py::handle initializer, py::handle n_jobs);

// The clock readings of the records: the log time (text) and a monotonic reading (float
// seconds), both from the tools component.
py::object log_time();
py::object monotonic_time();

}  // namespace rq::bind::parallel
