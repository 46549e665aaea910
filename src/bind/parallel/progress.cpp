// The console progress bar and the progress thread's body.
#include "bind/parallel/parallel.h"
#include "bind/calls.h"
#include "bind/interpreter_lock.h"
#include "core/parallel/progress.h"

#include <cstdint>

namespace rq::bind::parallel {

namespace {

// Longest wait of the progress thread between two reads of the record, in seconds.
constexpr double kPollSeconds = 0.1;

void write_line(py::handle self, std::int64_t n) {
    const std::int64_t total = whole_number(self.attr("N"), "N");
    py::module_::import("sys").attr("stdout").attr("write")(py::str(core::parallel::progress_line(n, total)));
}

std::int64_t completed(py::handle task_runs) {
    return py::cast<std::int64_t>(task_runs[py::str("overall")][py::str("n_completed")]);
}

// Draws every count from 0 to N once, in order, and returns once all tasks are counted, or once
// the interpreter's exit has begun: no line is drawn while it flushes its streams.
void update_progress_bar(py::handle task_runs, py::handle progress_update_event) {
    const auto total = py::cast<std::int64_t>(task_runs[py::str("overall")][py::str("N")]);
    py::object bar = calls::progress_bar(py::int_(total));
    const py::object wait = progress_update_event.attr("wait");
    const py::float_ poll(kPollSeconds);
    std::int64_t last_n = -1;
    while (true) {
        call_in_place(wait, poll);  // where the thread spends its time
        if (script_ending()) return;
        progress_update_event.attr("clear")();
        const std::int64_t n = completed(task_runs);
        for (std::int64_t i = last_n + 1; i <= n; ++i) bar.attr("update")(i);
        if (n > last_n) last_n = n;
        // A count past N (a task counted twice) ends the thread as well.
        if (n >= total) return;
    }
}

}  // namespace

void define_progress_bar(Body& body) {
    body.class_("ProgressBar")
        .method("ProgressBar.__init__(self, N)", [](py::handle self, py::handle total) { self.attr("N") = total; })
        .method("ProgressBar.update(self, n)", [](py::handle self, std::int64_t n) { write_line(self, n); })
        .done();
}

void define_update_progress_bar(Body& body) {
    body.def("update_progress_bar(task_runs, progress_update_event)", &update_progress_bar);
}

}  // namespace rq::bind::parallel
