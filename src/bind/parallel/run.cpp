// The dataset run: one task per date of DATES on worker processes, a shared task record
// and a progress thread in the caller's process, and the join of the daily results.
#include "bind/calls.h"
#include "bind/common.h"
#include "bind/constants.h"
#include "bind/own.h"
#include "bind/parallel/parallel.h"
#include "bind/run_days.h"
#include "bind/shapes.h"
#include "bind/unexpected.h"
#include "core/common/setting_check.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace rq::bind::parallel {

namespace {

// Longest wait for the progress thread once every task has ended, in seconds.
constexpr double kProgressJoinSeconds = 2.0;

// Item positions of a task's result.
enum ResultItem { kFullFeatures = 0, kQevFullFeatures = 1, kQevPlan = 2, kDayIssues = 3 };

py::object item(py::handle result, ResultItem i) { return result[py::int_(static_cast<int>(i))]; }

// One item of every task's result, in result order.
py::list items_of(const py::list& results, ResultItem i) {
    py::list items;
    for (py::handle result : results) items.append(item(result, i));
    return items;
}

// One day's issues: keys ending "_symbols" first, each group by name; each key's messages
// ordered by their sort keys (stably), the sort keys dropped.
py::dict reformat_day(py::handle day) {
    py::object sorted = builtin("sorted");
    py::object by_sort_key = py::module_::import("operator").attr("itemgetter")(0);
    py::list order;
    for (py::handle key : day.attr("keys")()) {
        const bool is_group = is_truthy(key.attr("endswith")("_symbols"));
        order.append(py::make_tuple(is_group ? 0 : 1, key));
    }
    py::dict out;
    for (py::handle ranked : sorted(order)) {
        py::object key = ranked[py::int_(1)];
        py::list messages;
        for (py::handle entry : sorted(day[key], py::arg("key") = by_sort_key)) messages.append(entry[py::int_(1)]);
        out[key] = messages;
    }
    return out;
}

// The run-level issues: the dates with issues in result order (a date met twice keeps its
// first place and its later value).
py::dict merge_issues(const py::list& days) {
    py::dict gathered;
    for (py::handle day_issues : days) {
        for (py::handle entry : day_issues.attr("items")()) {
            py::object value = entry[py::int_(1)];
            if (is_truthy(value)) gathered[entry[py::int_(0)]] = value;
        }
    }
    py::dict merged;
    for (auto [date, day] : gathered) merged[date] = reformat_day(day);
    return merged;
}

void check_all_completed(py::handle task_runs) {
    py::dict overall = builtin("dict")(task_runs[py::str("overall")]);
    if (!overall[py::str("n_completed")].equal(overall[py::str("N")])) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
}

// The n_jobs handed to joblib and the number of workers it starts: never more workers than
// dates, as a worker without a date would only cost its start and its memory.
struct Workers {
    py::object n_jobs;
    std::size_t count = 1;
};

Workers workers_for(py::handle n_jobs, std::size_t dates) {
    const auto wanted = py::cast<std::size_t>(py::module_::import("joblib").attr("effective_n_jobs")(n_jobs));
    if (dates == 0 || wanted <= dates) return {py::reinterpret_borrow<py::object>(n_jobs), wanted};
    return {py::int_(dates), dates};
}

// Where the run's task record, lock and event live. A process manager serves them to worker
// processes; a daemonic process may start no process, so there they are this process's own
// and every task runs in this process, one at a time.
struct SharedState {
    bool in_process = false;
    py::object manager = py::none();
    py::object task_runs = py::none();
    py::object lock = py::none();
    py::object event = py::none();
    py::object claims = py::none();  // the dates' claims, where the run has several workers
    // set before a failed run lets its record go: the progress thread's errors then are expected
    py::object released = py::module_::import("threading").attr("Event")();
};

bool in_daemonic_process() {
    return is_truthy(py::module_::import("multiprocessing").attr("current_process")().attr("daemon"));
}

// This process's dict, Lock and Event, made through the same calls as a manager's.
py::object process_local_factories() {
    py::object threading = py::module_::import("threading");
    return py::module_::import("types").attr("SimpleNamespace")(py::arg("dict") = builtin("dict"),
                                                                py::arg("Lock") = threading.attr("Lock"),
                                                                py::arg("Event") = threading.attr("Event"));
}

// Fills `state` step by step, so that a failure part-way leaves what it started to be released.
void start_shared_state(SharedState& state, const py::list& dates) {
    state.in_process = in_daemonic_process();
    state.manager = state.in_process ? process_local_factories() : start_manager();
    state.task_runs = calls::initialize_task_runs(state.manager, dates);
    state.lock = state.manager.attr("Lock")();
    state.event = state.manager.attr("Event")();
}

// A failed run's shared state goes, and the progress thread, which can no longer read the
// record, ends with it: the manager shuts down, or this process's record is emptied and its
// event set. What the run had not started yet is left.
void release(const SharedState& state) {
    state.released.attr("set")();
    if (state.manager.is_none()) return;
    if (!state.in_process) {
        state.manager.attr("shutdown")();
        return;
    }
    if (!state.task_runs.is_none()) state.task_runs.attr("clear")();
    if (!state.event.is_none()) state.event.attr("set")();
}

// The progress thread ends once the record is complete or let go. A run waits for it, so that
// it does not outlive the call: a thread still in the library when the interpreter exits is
// ended by it. A thread not started yet (the exit came first) has nothing to wait for.
void await_progress(py::handle thread) {
    if (!thread.is_none() && is_truthy(thread.attr("is_alive")()))
        thread.attr("join")(py::arg("timeout") = kProgressJoinSeconds);
}

// The interpreter's exit lets the record go as well, with the proxies and the process manager
// (multiprocessing's exit handler, registered before the run's), so the progress thread is told
// first, and waited for: it draws no line once the exit has begun, and none is half written when
// the interpreter flushes its streams. Registered before the thread starts, so that no exit
// finds it running untold; undone once the run has ended, so that no run leaves a handler behind.
py::object released_at_exit(const SharedState& state, py::handle thread) {
    py::object released = state.released;
    py::object progress = py::reinterpret_borrow<py::object>(thread);
    py::object let_go = py::cpp_function([released, progress] {
        released.attr("set")();
        await_progress(progress);
    });
    py::module_::import("atexit").attr("register")(let_go);
    return let_go;
}

void forget_at_exit(py::handle let_go) {
    if (!let_go.is_none()) py::module_::import("atexit").attr("unregister")(let_go);
}

// Whether the run's process manager has ended under it: a signal, or the script's exit.
bool manager_gone(const SharedState& state) {
    if (state.in_process || state.manager.is_none()) return false;
    py::object process = py::getattr(state.manager, "_process", py::none());
    return !process.is_none() && !is_truthy(process.attr("is_alive")());
}

// The symbols the run's data settings name, static and dynamic, where they say.
RunSymbols symbols_of(py::handle data_params_dict) {
    if (!is_mapping(data_params_dict) || !data_params_dict.contains("static_symbols")) return {};
    try {
        const auto listed = py::len(data_params_dict["static_symbols"]);
        py::object dynamic =
            data_params_dict.contains("dynamic_symbols") ? data_params_dict["dynamic_symbols"] : py::object(py::dict());
        const auto more = is_mapping(dynamic) && dynamic.contains("count") ? whole_number(dynamic["count"], "count")
                                                                           : std::int64_t{0};
        return {listed + static_cast<std::size_t>(std::max<std::int64_t>(more, 0)), more > 0};
    } catch (py::error_already_set& e) {
        pass_unhandled(e);
        return {};  // a caller's own settings, which its own task reads
    } catch (py::builtin_exception&) {
        return {};
    }
}

// What a failed run leaves goes: its shared state, its progress thread, its exit handler.
void end_failed(const SharedState& state, py::handle thread, py::handle let_go) {
    release(state);
    await_progress(thread);
    forget_at_exit(let_go);
}

// As joblib's process backends do in a daemonic process: one job, with a warning when more
// were asked for.
Workers one_job_in_process(py::handle n_jobs) {
    if (!n_jobs.is_none() && !n_jobs.equal(py::int_(1))) {
        const std::string asked = py::repr(n_jobs).cast<std::string>();
        py::module_::import("warnings")
            .attr("warn")("n_jobs=" + asked +
                          ": a daemonic process may start no worker process, so the run's tasks run in it one at a "
                          "time, as with n_jobs=1");
    }
    return {py::reinterpret_borrow<py::object>(n_jobs), 1};
}

// With several workers, each task claims its date as it starts, so that a worker walks consecutive
// dates (claims.cpp), and hands its table over through `handover`; one job runs them in DATES order.
py::list run_tasks(py::handle initializer, py::handle parallel_function, const py::list& dates, py::handle n_jobs,
                   const py::list& task_args, SharedState& shared, Handover& handover) {
    const bool in_process = shared.in_process;
    const Workers workers = in_process ? one_job_in_process(n_jobs) : workers_for(n_jobs, dates.size());
    py::object setup = worker_setup(initializer, workers.count);
    shared.claims = workers.count > 1 ? date_claims(shared.manager, dates, workers.count) : py::none();
    const py::object claims = shared.claims;
    py::object function = workers.count > 1 ? handover.handing_over(parallel_function, dates)
                                            : py::reinterpret_borrow<py::object>(parallel_function);
    py::object task =
        py::module_::import("functools").attr("partial")(calls::run_pipeline_task_function(), setup, claims, function);
    py::object delayed = root_global("delayed")(task);
    py::list calls;
    for (py::handle date : dates) {
        py::list args;
        args.append(date);
        for (py::handle arg : task_args) args.append(arg);
        calls.append(delayed(*py::tuple(args)));
    }
    py::dict options;
    options["n_jobs"] = workers.n_jobs;
    options["initializer"] = setup;
    // whatever backend the caller chose, the tasks must reach this process's own record
    py::object own = in_process ? py::object(py::none()) : backend_of_own();
    if (in_process) {
        options["backend"] = "sequential";
    } else if (!own.is_none()) {
        options["backend"] = own;
    }
    py::object parallel = root_global("Parallel")(**options);
    // The run's own pool is started, and handed its tasks, out of the script's signal handlers'
    // reach; one task runs in the caller's thread, as it would without the library.
    py::list results =
        own.is_none() || workers.count < 2
            ? py::list(parallel(calls))
            : py::list(run_apart(
                  py::cpp_function([parallel, calls] { return parallel(calls); }), [own] { stop_own_run(own); }));
    return claims.is_none() ? results : in_date_order(results);
}

// A run without dates would start its workers and progress line only to return empty tables.
// A misspelt key of set_constants ("DATE") leaves DATES empty, so the message names what the
// caller set that no step reads.
[[noreturn]] void refuse_no_dates() {
    std::string message =
        "DATES is empty, so the dataset run has no date to build: set the run's dates first, here and in the run's "
        "initializer, as rq.tools.set_constants({\"DATES\": [\"20240101\", \"20240102\"]})";
    const py::list added = undeclared_constants();
    if (!added.empty()) message += "; Constants also holds " + unread_names_text(added);
    throw py::value_error(message);
}

// Every date is checked before the first task, so that no task's work is lost to a later
// date that could never be built: a date must be eight digits naming a real day, and a date
// listed twice would build its rows twice and give the table duplicate index entries.
void check_dates(const py::list& dates) {
    if (dates.empty()) refuse_no_dates();
    py::set seen;
    for (py::handle date : dates) {
        check_run_date(date, "DATES holds");
        if (seen.contains(date)) {
            throw py::value_error("DATES lists " + py::repr(date).cast<std::string>() +
                                  " more than once; each date is built once");
        }
        seen.add(date);
    }
}

// The day counts, checked with the dates (run_days.h).
DayCounts check_day_counts(py::handle data_params_dict) {
    DayCounts counts;
    if (!is_mapping(data_params_dict)) return counts;  // a caller's own task takes what it was given
    for (const auto& [key, count] : {std::pair{"look_back_days", &counts.back}, {"look_ahead_days", &counts.ahead}}) {
        // a missing key is the day reader's own error, in the task
        if (data_params_dict.contains(key)) *count = day_count(data_params_dict[key], key);
    }
    return counts;
}

// Every day a date's task reads, from look_back_days before it to look_ahead_days after it,
// must have timestamps as the date itself does (dates checked by check_dates).
void check_loaded_days(const py::list& dates, const DayCounts& counts) {
    for (py::handle date : dates) check_days_reached(date, counts, "DATES holds");
}

// n_jobs as joblib takes it, read before anything starts: a whole number (1, -1 for every
// core, 2.0) other than 0, which starts no worker, or none for joblib's default.
py::object read_n_jobs(py::handle n_jobs) {
    if (n_jobs.is_none()) return py::none();
    const std::int64_t jobs = whole_number(n_jobs, "n_jobs");
    core::common::check_setting(static_cast<double>(jobs), "n_jobs", core::common::Bound::NonZero);
    return py::int_(jobs);
}

// Whether the run's task is the library's own, with its own daily pipeline: a caller's own task,
// or pipeline, gets its dictionaries as given.
bool runs_library_pipeline(py::handle parallel_function) {
    return is_library_object(parallel_function, "prepare_daily_full_features_df") &&
           own_function("_parallel", "prepare_daily_full_features_df_impl");
}

// The settings of each dictionary, checked before any task where the step that reads them is the
// library's own; a step the caller replaced reads its dictionary itself.
void check_step_settings(py::handle data_params_dict, py::handle feature_params_dict, py::handle return_params_dict,
                         py::handle sampler_params_dict) {
    if (own_function("_sampler", "sample_data")) calls::check_sampler_params(sampler_params_dict);
    if (own_function("_data", "read_data_to_features_map")) calls::check_data_symbols(data_params_dict);
    if (own_function("_feature", "add_features")) {
        nan_limit();  // the windows of the feature step's families read it
        calls::check_feature_plan(feature_params_dict, data_params_dict);
    }
    if (own_function("_label", "calculate_return")) calls::check_label_names(return_params_dict);
}

RQ_CATCHES_THREAD_EXIT py::tuple prepare_full_features_df(py::handle initializer, py::handle parallel_function,
                                                          py::handle data_params_dict, py::handle feature_params_dict,
                                                          py::handle return_params_dict, py::handle sampler_params_dict,
                                                          py::handle n_jobs) {
    const bool library_pipeline = runs_library_pipeline(parallel_function);
    // each dictionary a mapping before any of its keys is read
    if (library_pipeline) {
        for (const auto& [dictionary, name] : {std::pair{data_params_dict, "data_params_dict"},
                                               {feature_params_dict, "feature_params_dict"},
                                               {return_params_dict, "return_params_dict"},
                                               {sampler_params_dict, "sampler_params_dict"}})
            read_param_dict(dictionary, name);
    }
    py::list dates = run_dates();
    check_dates(dates);
    check_loaded_days(dates, check_day_counts(data_params_dict));
    if (library_pipeline)
        check_step_settings(data_params_dict, feature_params_dict, return_params_dict, sampler_params_dict);
    const py::object jobs = read_n_jobs(n_jobs);
    // From the manager's start on, a failure (a script's end among them, which may come at any
    // step) lets go what the run started.
    SharedState shared;
    py::object recorder;
    py::object thread = py::none();
    py::object let_go = py::none();
    py::list results;
    Handover handover;
    try {
        start_shared_state(shared, dates);
        recorder = calls::duration_recorder();
        thread =
            root_global("Thread")(py::arg("target") = calls::follow_progress_function(),
                                  py::arg("args") = py::make_tuple(shared.task_runs, shared.event, shared.released),
                                  py::arg("daemon") = true);
        let_go = released_at_exit(shared, thread);
        thread.attr("start")();

        py::list task_args;
        for (py::handle arg :
             std::initializer_list<py::handle>{data_params_dict, feature_params_dict, return_params_dict,
                                               sampler_params_dict, shared.task_runs, shared.lock, shared.event}) {
            task_args.append(arg);
        }
        results = run_tasks(initializer, parallel_function, dates, jobs, task_args, shared, handover);
        check_all_completed(shared.task_runs);
    } catch (ThreadExit&) {
        throw;
    } catch (py::error_already_set& e) {
        // Nothing of a failed run is returned; one that the script's end stopped says nothing.
        const bool quietly = ends_with_script(e, manager_gone(shared));
        const py::object told = quietly || shared.in_process ? py::object(py::none())
                                                             : ended_worker_error(e, shared.task_runs, shared.claims,
                                                                                  workers_for(jobs, dates.size()).count,
                                                                                  symbols_of(data_params_dict));
        end_failed(shared, thread, let_go);
        if (quietly) end_thread_quietly();
        if (!told.is_none()) {
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(told.ptr())), told.ptr());
            throw py::error_already_set();
        }
        throw;
    } catch (...) {
        end_failed(shared, thread, let_go);
        throw;
    }
    shared.event.attr("set")();
    await_progress(thread);
    forget_at_exit(let_go);

    // each daily table held by its list alone, so that it goes once stacked
    py::list full_parts = items_of(results, kFullFeatures);
    py::list qev_parts = items_of(results, kQevFullFeatures);
    py::object qev_feature_plan = item(results[0], kQevPlan);
    py::list day_issues = items_of(results, kDayIssues);
    results.attr("clear")();
    py::object full_features_df = stack_sorted(full_parts, handover);
    py::object qev_full_features_df = stack_sorted(qev_parts, handover);
    py::dict data_issues = merge_issues(day_issues);
    recorder.attr("record")("total");
    py::object total = recorder.attr("durations")[py::str("total")];
    py::object final_runs = calls::finalize_task_runs(shared.task_runs, total);
    return py::make_tuple(full_features_df, qev_full_features_df, qev_feature_plan, data_issues, final_runs);
}

}  // namespace

void define_run(Body& body) {
    body.def(
        "prepare_full_features_df(initializer, parallel_function, data_params_dict, feature_params_dict, "
        "return_params_dict, sampler_params_dict, n_jobs)",
        &prepare_full_features_df);
}

}  // namespace rq::bind::parallel
