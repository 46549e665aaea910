// Definitions of the `parallel` component, in body order.
#pragma once

#include "bind/common.h"
#include "bind/frame.h"

#include <pybind11/numpy.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// Ends this process by `signal` once its parent, the run's process `run_pid`, has ended, or at once
// where it has ended already; end_with_run watches nothing more after. Needs no interpreter: it is
// the first step of a worker of the run's own pool (worker_launch.cpp).
void end_with_parent(int run_pid, int signal);

// Calls `step` with SIGINT held back from the calling thread: a process it starts begins with it
// held (the mask outlives fork and exec), so that a Ctrl-C to the group as a worker starts does not
// end it, printing, before its setup; one that comes meanwhile reaches this thread after the step.
py::object with_sigint_held(py::handle step);

// Lets a SIGINT held back since this process started in (a run's worker, at its setup).
void let_sigint_in();

// A task in a worker process of the run's (`in_worker`; nothing otherwise), from its start to its
// end: SIGINT let in while it runs, and held back from its end until the next task starts, so that
// a Ctrl-C never cuts short the result the worker hands back meanwhile, which would leave the run's
// process waiting for the rest of it for good. One held back so reaches the next task.
class SigintInTaskOnly {
public:
    explicit SigintInTaskOnly(bool in_worker);
    ~SigintInTaskOnly();
    SigintInTaskOnly(const SigintInTaskOnly&) = delete;
    SigintInTaskOnly& operator=(const SigintInTaskOnly&) = delete;

private:
    bool in_worker_;
};

// Whether this process is a worker of the run whose setup (worker_setup) is `setup`, not the run's
// own process, where a backend runs tasks in it.
bool in_worker_of(py::handle setup);

// The process manager's setup in its own process: SIGTERM stops its serving as a shutdown does
// (its socket's folder removed), and the run's process's end sends it; SIGINT is not its own.
void serve_run(py::handle run_pid);

// The multiprocessing context of the run's own pool: loky's, whose workers find their setup in
// their pipe as they start (worker_launch.cpp).
py::object run_worker_context();

// The backend the run's tasks take where the caller's is joblib's loky backend: the same backend
// over a pool of the run's own (none otherwise).
py::object backend_of_own();

// Stops a run over `backend`, a backend of backend_of_own, from another thread than the run's: its
// pool, made or still to be made, is ended with its workers, so that the run fails at once.
void stop_own_run(py::handle backend);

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

// The allocator of a worker of the run's own pool, as it starts, set to keep the memory the
// worker's dates free, rather than hand it back to the system and fault it in again
// (worker_memory.cpp).
void keep_freed_memory();

// A task in this process, from its start to its end. A worker of the run's own pool keeps for its
// next dates the day files it parsed and the memory its dates freed, and gives them back to the
// system once it has been a while without a task (worker_memory.cpp).
class WorkerTask {
public:
    WorkerTask();
    ~WorkerTask();
    WorkerTask(const WorkerTask&) = delete;
    WorkerTask& operator=(const WorkerTask&) = delete;

private:
    bool watched_;
};

// Sets one BLAS thread in the environment `env` of the run's own worker processes, where the caller
// set none through its environment or `backend`'s inner_max_num_threads; gives the names it set,
// which serve the workers' loading alone.
py::list with_one_blas_thread(py::handle env, py::handle backend);

// Whether the calling thread is the interpreter's main thread, the one the script's signal
// handlers run in.
bool in_main_thread();

// `step()`, run where the script's signal handlers cannot break into it (apart.cpp): from the main
// thread, in a thread of its own while the main thread waits. What a handler raises in the wait
// goes on as raised, once `stop()` (where given) has been called and the step has ended; `left` is
// then given what the step returned, where it ended well (a manager started to be shut down).
py::object run_apart(py::object step, const std::function<void()>& stop = {},
                     const std::function<void(py::handle)>& left = {});

// Whether the interpreter's exit has begun: its threads' end, its exit handlers or its finalizing.
bool script_ending();

// Whether a run that failed with `error` ends with the script rather than raising: in a thread
// other than the main one, once the interpreter's exit has begun (a failure an interruption gave,
// the run's process manager gone (`manager_gone`) among them, waits a little for it; a task's own
// error never does). A daemon thread then stays where it is until the process ends (the call
// never returns); a thread the exit waits for is to end by `end_thread_quietly`.
bool ends_with_script(const py::error_already_set& error, bool manager_gone);

// Whether `error` is joblib's report of the run's workers ended by the system's kill (SIGKILL)
// alone, as when memory runs short.
bool killed_by_system(const py::error_already_set& error);

// The symbols a run reads, as its data settings give them: `count` 0 where they do not say, and
// `at_most` where dynamic symbols may repeat static ones.
struct RunSymbols {
    std::size_t count = 0;
    bool at_most = false;
};

// joblib's report of a worker process that ended under the run (loky's TerminatedWorkerError) in
// the library's words, of the same type: how it ended, the dates the run's workers were computing
// (started by the task record `task_runs`, or claimed and not handed back by the run's `claims`), and for the system's
// kill, that memory ran short, what a worker holds and what to do, with the run's count of `workers` and its `symbols`.
// None for any other error.
py::object ended_worker_error(const py::error_already_set& error, py::handle task_runs, py::handle claims,
                              std::size_t workers, const RunSymbols& symbols);

// The dates of the task record `task_runs` whose task has started, and not ended (`at_work`) or
// ended, each in the record's order; none where the record cannot be read.
struct RecordedDates {
    std::vector<std::string> at_work, ended;
};
RecordedDates recorded_dates(py::handle task_runs);  // none where the record cannot be read.
std::vector<std::string> dates_at_work(py::handle task_runs);

// Rethrows `error`, which a task raised for `date` in a worker process and is being handled, where
// it can cross to the run's process whole (pickled and unpickled); else raises a RuntimeError that
// names it, its date, why it cannot cross and its traceback in the worker (crossing_error.cpp).
[[noreturn]] void raise_crossing(const py::error_already_set& error, py::handle date);

// The error that names the first result of a worker's `batch` (its tasks' results, each with its
// date's position and date) that cannot be pickled: its date, its type and why; none where every
// result can be, or the batch is none of the run's.
py::object returned_crossing_error(py::handle batch);

// Ends the calling thread as the interpreter ends one without reporting it (SystemExit).
[[noreturn]] void end_thread_quietly();

// The run's process manager, whose process ends with this one (`serve_run`), started apart from
// the script's signal handlers (run_apart): what one raises meanwhile goes on once the start has
// ended, and the manager, once started, is shut down.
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
// The date at `position` marked as handed back by its task.
void date_returned(py::handle claims, std::size_t position);
// The dates a task claimed and has not handed back, in date order; none where the claims are none
// or cannot be read.
std::vector<std::string> claimed_at_work(py::handle claims);
py::list in_date_order(const py::list& results);

// The clock readings of the records: the log time (text) and a monotonic reading (float
// seconds), both from the tools component.
py::object log_time();
py::object monotonic_time();

}  // namespace rq::bind::parallel
