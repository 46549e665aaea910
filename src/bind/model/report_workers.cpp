// The report's figures on worker processes, side by side, as the plotting library is not
// thread-safe. Each worker draws a figure and renders it into memory as `save_data` would write
// it; the report's own process writes each file whole as it arrives, under the model folder's
// lock it holds and with the bits of the file the report removed to write again, so that what is
// written, and how, is what drawing in this process writes. The workers are the dataset run's
// (parallel/): joblib's loky backend over a pool of the library's own, each worker set up as a
// run's, ended with this process however it ends, Ctrl-C let in once it is set up; the pool ends
// with the report.
#include "bind/calls.h"
#include "bind/model/report.h"
#include "bind/own.h"
#include "bind/parallel/parallel.h"
#include "bind/tools/tools.h"

#include <algorithm>
#include <string>

namespace rq::bind::model {

namespace {

// The evaluator's figure writers, each a name of its `FigureCall`s.
constexpr const char* kMetricWriter = "plot_metric_over_iterations";
constexpr const char* kImportanceWriter = "plot_feature_importance";
constexpr const char* kSheetWriter = "plot_model_performance";

py::object joblib() { return py::module_::import("joblib"); }

// The plotting library's figure writer as it defines it: a change a caller made to it in this
// process (smaller figures, say) reaches no worker, so such a caller's figures are drawn here.
bool own_plotting_writer() {
    const std::pair<const char*, py::object> writers[] = {
        {"matplotlib.figure", py::module_::import("matplotlib.figure").attr("Figure").attr("savefig")},
        {"matplotlib.backends.backend_agg",
         py::module_::import("matplotlib.backends.backend_agg").attr("FigureCanvasAgg").attr("print_png")}};
    for (const auto& [module, writer] : writers) {
        if (!py::getattr(writer, "__module__", py::none()).equal(py::str(module))) return false;
    }
    return true;
}

// Whether every figure is drawn by the library's own code, which a worker runs as this process
// would: the route through replaced names calls each replacement here, in the report's order.
bool own_figures(py::handle self) {
    return own_methods(self, "ModelEvaluator", {kMetricWriter, kImportanceWriter, kSheetWriter}) &&
           own_function("_model", "slice_symbol_data") && own_function("_tools", "save_data") && own_plotting_writer();
}

// The cores joblib's configuration gives: every core the process may use, or fewer where
// `parallel_config(n_jobs=...)` says so.
std::size_t configured_cores() {
    py::object active = joblib().attr("parallel").attr("get_active_backend")();
    py::object backend = active[py::int_(0)], n_jobs = active[py::int_(1)];
    const auto cores = py::cast<std::size_t>(joblib().attr("cpu_count")());
    if (n_jobs.is_none()) return cores;
    return std::min(cores, py::cast<std::size_t>(backend.attr("effective_n_jobs")(n_jobs)));
}

bool in_daemonic_process() {
    return is_truthy(py::module_::import("multiprocessing").attr("current_process")().attr("daemon"));
}

// The caller's settings of the plotting library, which a worker takes for each figure: its
// backend is the worker's own. A copy, as the settings are a dict, which pybind11 would wrap
// rather than copy, and the caller's must keep their backend.
py::dict plotting_settings() {
    py::dict settings(py::module_::import("matplotlib").attr("rcParams").attr("copy")());
    PyDict_DelItemString(settings.ptr(), "backend");
    return settings;
}

// One figure drawn in a worker by the writer `writer`, with the caller's plotting settings
// `settings`, after the worker's setup: its file's bytes, content name and path.
py::tuple draw_figure(py::handle setup, py::handle settings, const std::string writer, const py::tuple a) {
    const parallel::SigintInTaskOnly sigint(parallel::in_worker_of(setup));
    setup(py::arg("in_task") = true);
    py::module_::import("matplotlib").attr("rcParams").attr("update")(settings);
    const FigureCapture capture;
    if (writer == kMetricWriter) {
        plot_metric_over_iterations(a[0], a[1], a[2], a[3], a[4], a[5]);
    } else if (writer == kImportanceWriter) {
        plot_feature_importance(a[0], a[1], a[2], a[3], a[4]);
    } else {
        plot_model_performance({a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]});
    }
    const DrawnFigure& drawn = capture.drawn.value();
    return py::make_tuple(drawn.rendered, drawn.content, drawn.path);
}

// Ends the report's pool, then lets the library's own backend go as it does (its pool no longer
// kept): no process of a report outlives it.
py::object end_pool_then_let_go(py::handle self, py::handle base) {
    py::object pool = self.attr("_workers");
    if (!pool.is_none()) pool.attr("shutdown")(py::arg("wait") = true, py::arg("kill_workers") = true);
    return base.attr("terminate")(self);
}

// The backend of the report's drawing: joblib's loky backend over the library's own pool
// (parallel::backend_of_own), which ends with the report rather than wait for a next run; none
// where the caller's backend is another.
py::object drawing_backend() {
    py::object own = parallel::backend_of_own();
    if (own.is_none()) return own;
    // never destroyed: a type of the interpreter's, which must not be freed after it ends
    static py::object* type = nullptr;
    if (type == nullptr) {
        py::object base = py::type::of(own);
        py::dict members;
        members["terminate"] = py::reinterpret_steal<py::object>(PyInstanceMethod_New(
            py::cpp_function([base](py::handle self) { return end_pool_then_let_go(self, base); }).ptr()));
        members["__module__"] = base.attr("__module__");
        type = new py::object(builtin("type")("ReportPoolLokyBackend", py::make_tuple(base), members));
    }
    own.attr("__class__") = *type;
    return own;
}

}  // namespace

std::size_t drawing_processes(py::handle self, std::size_t figures) {
    if (figures <= 1 || !own_figures(self) || in_daemonic_process() || drawing_backend().is_none()) return 1;
    return std::min(figures, configured_cores());
}

RQ_CATCHES_THREAD_EXIT void draw_in_processes(const std::vector<FigureCall>& calls, std::size_t processes) {
    py::object setup = parallel::worker_setup(py::none(), processes);
    py::object task = py::module_::import("functools")
                          .attr("partial")(calls::draw_report_figure_function(), setup, plotting_settings());
    py::object delayed = joblib().attr("delayed")(task);
    py::list tasks;
    for (const FigureCall& call : calls) tasks.append(delayed(call.writer, call.args));
    py::dict options;
    options["n_jobs"] = processes;
    options["initializer"] = setup;
    options["backend"] = drawing_backend();
    options["return_as"] = "generator_unordered";
    py::object drawn = joblib().attr("Parallel")(**options)(tasks);
    try {
        for (py::handle figure : drawn) {
            tools::save_rendered_figure(figure[py::int_(0)], figure[py::int_(1)], figure[py::int_(2)]);
        }
    } catch (ThreadExit&) {
        throw;
    } catch (...) {
        drawn.attr("close")();  // the figures still drawing are given up, their workers stopped
        throw;
    }
}

void define_drawing_worker() {
    // A private helper at the root, where the workers find it by name.
    Body root("");
    root.def("_draw_report_figure(setup, settings, writer, args)", &draw_figure);
}

}  // namespace rq::bind::model
