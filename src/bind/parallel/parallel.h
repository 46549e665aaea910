// Definitions of the `parallel` component, in body order.
#pragma once

#include "bind/common.h"
#include "bind/frame.h"

#include <cstddef>

namespace rq::bind::parallel {

void define_duration_recorder(Body& body);
void define_progress_bar(Body& body);
void define_initialize_task_runs(Body& body);
void define_update_progress_bar(Body& body);
void define_update_before(Body& body);
void define_daily_impl(Body& body);
void define_update_after(Body& body);
void define_daily_task(Body& body);
void define_finalize_task_runs(Body& body);
void define_run(Body& body);
void define_worker();

// The setup each worker process of one run does once before its first task: a callable
// without arguments, shipped to the workers. Each of the run's `workers` takes its share of
// the cores.
py::object worker_setup(py::handle initializer, std::size_t workers);

// Ends this process by `signal` once the run's process `run_pid` has ended, where this process
// is one the run started (a worker, the process manager); nothing otherwise. Once per process.
void end_with_run(py::handle run_pid, int signal);

// The process manager's setup in its own process: SIGTERM stops its serving as a shutdown does
// (its socket's folder removed), and the run's process's end sends it.
void serve_run(py::handle run_pid);

// The backend the run's tasks take where the caller's is joblib's loky backend: the same backend
// over a pool of the run's own (none otherwise).
py::object backend_of_own();

// The environment `env` of the run's own worker processes with the allocator settings that keep
// the memory their dates free, rather than hand it back to the system and fault it in again.
py::object with_kept_memory(py::object env);

// The run's process manager, whose process ends with this one (`serve_run`).
py::object start_manager();

// The clock readings of the records: the log time (text) and a monotonic reading (float
// seconds), both from the tools component.
py::object log_time();
py::object monotonic_time();

}  // namespace rq::bind::parallel
