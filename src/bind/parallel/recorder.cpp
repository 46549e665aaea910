// The stage timer: seconds between consecutive marks of one line of work.
#include "bind/parallel/parallel.h"
#include "bind/calls.h"

namespace rq::bind::parallel {

py::object log_time() { return calls::get_current_time(true); }
py::object monotonic_time() { return calls::get_current_time(false); }

namespace {

void start(py::handle self) {
    self.attr("last_time") = monotonic_time();
    self.attr("durations") = py::dict();
}

// A stage recorded again takes the new duration and keeps its first place.
void record(py::handle self, py::handle stage) {
    py::object now = monotonic_time();
    PyObject* elapsed = PyNumber_Subtract(now.ptr(), self.attr("last_time").ptr());
    if (elapsed == nullptr) throw py::error_already_set();
    self.attr("durations")[stage] = py::reinterpret_steal<py::object>(elapsed);
    self.attr("last_time") = now;
}

}  // namespace

void define_duration_recorder(Body& body) {
    body.class_("DurationRecorder")
        .method("DurationRecorder.__init__(self)", &start)
        .method("DurationRecorder.record(self, stage)", &record)
        .done();
}

}  // namespace rq::bind::parallel
