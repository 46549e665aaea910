// A worker process that ended under the run's tasks, which joblib's loky backend reports in its own
// words (TerminatedWorkerError): told in the library's, keeping the type a caller catches. Most
// often the system killed it as memory ran short, so the message says what a worker needs.
#include "bind/common.h"
#include "bind/parallel/parallel.h"
#include "core/common/text.h"

#include <charconv>
#include <cstddef>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace rq::bind::parallel {

namespace {

// How loky's report lists the workers' ends: "{SIGKILL(-9), EXIT(1)}" after this lead.
constexpr const char* kEndsLead = "exit codes of the workers are ";
// The system's kill, which nothing can catch: the out-of-memory killer's among others.
constexpr int kKilled = -9;
// loky's mark of an end it could not read.
constexpr int kUnknownEnd = 255;

// A worker's end as loky reports it: the signal's name for a negative code.
struct WorkerEnd {
    std::string name;
    int code = 0;
};

bool is_loky_report(py::handle error) {
    py::object kind = py::module_::import("joblib.externals.loky.process_executor").attr("TerminatedWorkerError");
    return PyObject_IsInstance(error.ptr(), kind.ptr()) == 1;
}

// A letter of a worker end's name as loky writes it: "SIGKILL", "EXIT".
bool is_end_name_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// Each "NAME(code)" of the report's list of ends.
std::vector<WorkerEnd> worker_ends(py::handle error) {
    const std::string text = py::str(error).cast<std::string>();
    const std::size_t lead = text.find(kEndsLead);
    std::vector<WorkerEnd> ends;
    if (lead == std::string::npos) return ends;
    const std::string listed = text.substr(lead, text.find('}', lead) - lead);
    for (std::size_t open = listed.find('('); open != std::string::npos; open = listed.find('(', open + 1)) {
        const std::size_t close = listed.find(')', open);
        if (close == std::string::npos) break;
        std::size_t start = open;
        while (start > 0 && is_end_name_char(listed[start - 1])) --start;
        int code = 0;
        const char* last = listed.data() + close;
        const auto [end, failure] = std::from_chars(listed.data() + open + 1, last, code);
        if (start == open || failure != std::errc() || end != last) continue;
        ends.push_back({listed.substr(start, open - start), code});
    }
    return ends;
}

std::string end_text(const WorkerEnd& end) {
    if (end.code < 0) return end.name;
    if (end.code == kUnknownEnd) return "an unknown status";
    return "exit status " + std::to_string(end.code);
}

bool any_killed(const std::vector<WorkerEnd>& ends) {
    for (const WorkerEnd& end : ends)
        if (end.code == kKilled) return true;
    return false;
}

// "1 worker", "2 workers".
std::string counted(std::size_t count, const std::string& thing) {
    return std::to_string(count) + " " + thing + (count == 1 ? "" : "s");
}

// What a worker holds, as measured (docs/data-and-models.md, Costs), and what to do.
std::string memory_text(std::size_t workers, const RunSymbols& symbols) {
    std::string text =
        "; the system kills a process so when memory runs short, though another process may have sent the "
        "signal. A worker holds one run date with the days "
        "around it, its features and labels: about 1 GiB at 20 symbols, about 1.25 GiB at 100 symbols with every "
        "family (Costs in docs/data-and-models.md); this run ";
    if (symbols.count > 0) {
        text += std::string("reads ") + (symbols.at_most ? "up to " : "") + counted(symbols.count, "symbol") + " on ";
    } else {
        text += "has ";
    }
    return text + counted(workers, "worker") + ". Give the run fewer n_jobs, or fewer dates or symbols to one call";
}

// The dates given to a worker and not handed back: started and not ended by the record (a task of
// the library's marks its date as it starts and as it ends), or claimed by a task and not handed
// back, whatever the task does (a caller's own task may mark nothing, or fall before it marks),
// unless the record says it ended; in date order (eight digits each).
std::vector<std::string> computed_dates(py::handle task_runs, py::handle claims) {
    RecordedDates recorded = recorded_dates(task_runs);
    std::set<std::string> dates(recorded.at_work.begin(), recorded.at_work.end());
    const std::set<std::string> ended(recorded.ended.begin(), recorded.ended.end());
    for (std::string& date : claimed_at_work(claims))
        if (!ended.contains(date)) dates.insert(std::move(date));
    return {dates.begin(), dates.end()};
}

}  // namespace

bool killed_by_system(const py::error_already_set& error) {
    if (!is_loky_report(error.value())) return false;
    const std::vector<WorkerEnd> ends = worker_ends(error.value());
    if (ends.empty()) return false;
    for (const WorkerEnd& end : ends)
        if (end.code != kKilled) return false;
    return true;
}

py::object ended_worker_error(const py::error_already_set& error, py::handle task_runs, py::handle claims,
                              std::size_t workers, const RunSymbols& symbols) {
    if (!is_loky_report(error.value())) return py::none();
    const std::vector<std::string> computing = computed_dates(task_runs, claims);
    const std::vector<WorkerEnd> ends = worker_ends(error.value());
    std::vector<std::string> how;
    for (const WorkerEnd& end : ends) how.push_back(end_text(end));
    const bool killed = any_killed(ends);
    std::string message = std::string("a worker process of the dataset run ") + (killed ? "was killed" : "ended");
    if (!how.empty()) message += " (" + core::common::listed_with_and(how) + ")";
    if (!computing.empty()) {
        message += std::string(" while the run's workers computed ") + (computing.size() == 1 ? "" : "the dates ") +
                   core::common::listed_with_and(computing);
    }
    message += killed ? memory_text(workers, symbols)
                      : "; a crash in the task's code, or a signal sent to the worker, ends one so";
    return py::type::of(error.value())(message + ".");
}

}  // namespace rq::bind::parallel
