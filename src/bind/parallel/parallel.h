// Definitions of the `parallel` component, in body order.
#pragma once

#include "bind/common.h"
#include "bind/frame.h"

namespace rq::bind::parallel {

void define_task_runs(Body& body);
void define_progress(Body& body);
void define_duration_recorder(Body& body);

// The clock readings of the records: the log time (text) and a monotonic reading (float
// seconds), both from the tools component.
py::object log_time();
py::object monotonic_time();

}  // namespace rq::bind::parallel
