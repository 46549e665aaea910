// Definitions of the `parallel` component, in body order.
#pragma once

#include "bind/common.h"
#include "bind/frame.h"

#include <pybind11/numpy.h>

#include <cstddef>
#include <optional>
#include <string>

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
void define_claims();
void define_handover();

// The setup each worker process of one run does once before its first task: a callable
// without arguments, shipped to the workers. Each of the run's `workers` takes its share of
// the cores.
py::object worker_setup(py::handle initializer, std::size_t workers);

// Ends this process by `signal` once the run's process `run_pid` has ended, where this process
// is one the run started (a worker, the process manager); nothing otherwise. Once per process.
void end_with_run(py::handle run_pid, int signal);

// Calls `step` with SIGINT held back from the calling thread: a process it starts begins with it
// held (the mask outlives fork and exec), so that a Ctrl-C to the group as a worker starts does not
// end it, printing, before its setup; one that comes meanwhile reaches this thread after the step.
py::object with_sigint_held(py::handle step);

// Lets a SIGINT held back since this process started in (a run's worker, at its setup).
void let_sigint_in();

// The process manager's setup in its own process: SIGTERM stops its serving as a shutdown does
// (its socket's folder removed), and the run's process's end sends it; SIGINT is not its own.
void serve_run(py::handle run_pid);

// The backend the run's tasks take where the caller's is joblib's loky backend: the same backend
// over a pool of the run's own (none otherwise).
py::object backend_of_own();

// A date's table that a worker handed to the run's process through its memory file: where its
// values lie there, its sizes, its row labels and columns.
struct HandedTable {
    std::size_t slot = 0, rows = 0, cols = 0;
    py::object index, columns;
};

// The memory file through which the worker processes of a run hand their dates' tables to the
// run's process (handover.cpp): a task's table of one float64 block, rather than pickled, is
// written there by the worker and read once by the run's process, straight into the joined table.
// Made with the first task function that hands over; closed, with what it holds, with the run.
class Handover {
public:
    Handover() = default;
    Handover(const Handover&) = delete;
    Handover& operator=(const Handover&) = delete;
    ~Handover();
    // The task's function `parallel_function`, run on `dates`, with its result's table handed
    // over where the task runs in a worker process this one started (none but this process can
    // write to the file); `parallel_function` itself where the system gives no memory file.
    py::object handing_over(py::handle parallel_function, const py::list& dates);
    // The table a task handed over in this run, in the result's place of `part`; none for
    // anything else.
    std::optional<HandedTable> handed(py::handle part) const;
    // The table's values into `out`, column after column, `out_rows` values apart, on the threads
    // the call may use, without the interpreter's lock.
    void read(const HandedTable& table, double* out, std::size_t out_rows) const;
    // The table's memory given back, once read.
    void release(const HandedTable& table) const;
    // The table as the DataFrame the worker's was, read out and released.
    py::object frame(const HandedTable& table) const;

private:
    int fd_ = -1;
    std::string token_;
};

// Whether `table` is a plain DataFrame whose values are one float64 block, with no attrs and the
// default flags, as its pickled copy would be.
bool is_plain_float_table(py::handle table);

// The run's daily tables `parts`, in date order, stacked and sorted by timestamp and symbol, as
// pandas' concat and sort_index give them; a part `handover` holds is read from it. `parts` is
// emptied, each part let go once stacked.
py::object stack_sorted(py::list& parts, const Handover& handover);

// The environment `env` of the run's own worker processes with the allocator settings that keep
// the memory their dates free, rather than hand it back to the system and fault it in again.
py::object with_kept_memory(py::object env);

// The environment `env` of the run's own worker processes with one BLAS thread, where the caller
// set none through its environment or `backend`'s inner_max_num_threads.
py::object with_one_blas_thread(py::object env, py::handle backend);

// The caller's initializer a run's setup (`worker_setup`) runs, or none where `setup` is none.
py::object caller_initializer(py::handle setup);

// Whether the interpreter's exit has begun: its threads' end, its exit handlers or its finalizing.
bool script_ending();

// Whether a run that failed with `error` ends with the script rather than raising: in a thread
// other than the main one, once the interpreter's exit has begun (a failure an interruption gave
// waits a little for it). A daemon thread then stays where it is until the process ends (the
// call never returns); a thread the exit waits for is to end by `end_thread_quietly`.
bool ends_with_script(const py::error_already_set& error);

// Ends the calling thread as the interpreter ends one without reporting it (SystemExit).
[[noreturn]] void end_thread_quietly();

// The run's process manager, whose process ends with this one (`serve_run`).
py::object start_manager();

// The claims of a run's dates (claims.cpp), made through `manager` (its `list` and `Lock`) for
// `workers` workers; a task given `date` claims the date it computes as it starts (`claim_date`),
// and returns its result with the date's position, so that `in_date_order` puts the run's results
// back in the order of `dates`.
py::object date_claims(py::handle manager, const py::list& dates, std::size_t workers);
struct ClaimedDate {
    std::size_t position = 0;
    py::object date;
};
ClaimedDate claim_date(py::handle claims, py::handle date);
py::list in_date_order(const py::list& results);

// The clock readings of the records: the log time (text) and a monotonic reading (float
// seconds), both from the tools component.
py::object log_time();
py::object monotonic_time();

}  // namespace rq::bind::parallel
