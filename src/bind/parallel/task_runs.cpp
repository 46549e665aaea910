// The shared task-run record: created by the run, changed by each task under the lock,
// turned into a plain dictionary at the end.
#include "bind/parallel/parallel.h"
#include "bind/unexpected.h"

#include <string>
#include <vector>

namespace rq::bind::parallel {

namespace {

// Keeps the progress record of a run as one mapping, with an entry for each date and a summary
// entry under this key. The record starts as a manager's dict, so tasks in other processes can
// write to it. A task marks its date before and after its work, each time copying an entry,
// changing the copy and storing it back under the lock. The last step copies everything into plain
// dictionaries, while recorded_dates reads the live record to tell which dates have started and
// which have ended.
const char* const kOverall = "overall";

// Runs `body` holding `lock`, which is released on every path.
template <class F>
RQ_CATCHES_THREAD_EXIT void with_lock(py::handle lock, F&& body) {
    lock.attr("acquire")();
    try {
        body();
    } catch (ThreadExit&) {
        // Must stay ahead of the catch-all, whose release call goes through the interpreter.
        throw;
    } catch (...) {
        lock.attr("release")();
        throw;
    }
    lock.attr("release")();
}

// A new plain dictionary of a mapping's entries (py::dict would share a dict).
py::dict copy_of(py::handle mapping) { return builtin("dict")(mapping); }

// A plain copy of one entry, whether the record is shared or a plain dictionary.
py::dict entry(py::handle task_runs, py::handle key) { return copy_of(task_runs[key]); }

py::dict not_run() {
    py::dict run;
    // The keys exist from the start, so recorded_dates can read start_time and end_time of a date
    // no task has reached.
    for (const char* key : {"pid", "start_time", "end_time", "total"}) run[key] = py::none();
    return run;
}

py::object initialize_task_runs(py::handle manager, py::handle dates) {
    py::object task_runs = manager.attr("dict")();
    py::dict overall;
    // Needs a sized collection that can be iterated again below, so a generator fails here.
    // Repeated dates count each time but share one entry: two equal dates give N = 2 and one
    // entry.
    overall["N"] = py::len(dates);
    overall["n_completed"] = 0;
    overall["start_time"] = log_time();
    overall["end_time"] = py::none();
    overall["total"] = py::none();
    task_runs[py::str(kOverall)] = overall;
    for (py::handle date : dates) task_runs[date] = not_run();
    return task_runs;
}

void update_before(py::handle date, py::handle task_runs, py::handle progress_lock) {
    with_lock(progress_lock, [&] {
        py::dict run = entry(task_runs, date);
        run["pid"] = root_global("os").attr("getpid")();
        run["start_time"] = log_time();
        // A manager's dict hands out copies of its values, so the changes reach the other
        // processes only through this assignment.
        task_runs[date] = run;
    });
}

void require_mapping(py::handle durations) {
    if (!py::hasattr(durations, "keys")) {
        throw py::type_error("durations must be a mapping of stage names to seconds, not " +
                             py::cast<std::string>(py::str(py::type::handle_of(durations).attr("__name__"))));
    }
}

void update_after(py::handle date, py::handle task_runs, py::handle total_duration, py::handle durations,
                  py::handle progress_lock, py::handle progress_update_event) {
    with_lock(progress_lock, [&] {
        py::str overall_key(kOverall);
        py::dict overall = entry(task_runs, overall_key);
        PyObject* count = PyNumber_Add(py::object(overall["n_completed"]).ptr(), py::int_(1).ptr());
        if (count == nullptr) throw py::error_already_set();
        overall["n_completed"] = py::reinterpret_steal<py::object>(count);
        // Stored before durations is checked: if that check raises, the date stays counted, its
        // end_time stays None and the event is not set.
        task_runs[overall_key] = overall;

        py::dict run = entry(task_runs, date);
        require_mapping(durations);
        for (py::handle stage : durations.attr("keys")()) run[stage] = durations[stage];
        // Written after the stages, so a stage named end_time or total cannot replace these
        // values.
        run["end_time"] = log_time();
        run["total"] = total_duration;
        task_runs[date] = run;
        // Set last, so whoever it wakes finds both the new count and the finished entry.
        progress_update_event.attr("set")();
    });
}

py::dict finalize_task_runs(py::handle task_runs, py::handle total_duration) {
    py::dict result;
    for (py::handle item : task_runs.attr("items")()) result[item[py::int_(0)]] = copy_of(item[py::int_(1)]);
    py::str overall_key(kOverall);
    py::dict overall;
    overall["start_time"] = result[overall_key][py::str("start_time")];
    overall["end_time"] = log_time();
    overall["total"] = total_duration;
    // Replaces the summary whole: N and n_completed are dropped, and only start_time carries over.
    result[overall_key] = overall;
    return result;
}

}  // namespace

RecordedDates recorded_dates(py::handle task_runs) {
    RecordedDates dates;
    try {
        for (py::handle item : task_runs.attr("items")()) {
            py::handle date = item[py::int_(0)];
            py::handle run = item[py::int_(1)];
            // A start without an end puts the date in at_work, both put it in ended, and neither
            // leaves it out.
            if (date.equal(py::str(kOverall)) || run[py::str("start_time")].is_none()) continue;
            (run[py::str("end_time")].is_none() ? dates.at_work : dates.ended)
                .push_back(py::str(date).cast<std::string>());
        }
    } catch (py::error_already_set& e) {
        pass_unhandled(e);
        return {};  // a record gone with its manager
    }
    return dates;
}

void define_initialize_task_runs(Body& body) {
    body.def("initialize_task_runs(manager, dates)", &initialize_task_runs);
}

void define_update_before(Body& body) {
    body.def("update_task_runs_before_running(date, task_runs, progress_lock)", &update_before);
}

void define_update_after(Body& body) {
    body.def(
        "update_task_runs_after_running(date, task_runs, total_duration, durations, progress_lock, "
        "progress_update_event)",
        &update_after);
}

void define_finalize_task_runs(Body& body) {
    body.def("finalize_task_runs(task_runs, total_duration)", &finalize_task_runs);
}

}  // namespace rq::bind::parallel
