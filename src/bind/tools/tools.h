// Definitions of the `tools` component, in body order.
#pragma once

#include "bind/common.h"
#include "bind/frame.h"

namespace rq::bind::tools {

void define_constants(Body& body);
void define_current_time(Body& body);
void define_required_cols(Body& body);
void define_check_merge_step(Body& body);
void define_neutralization(Body& body);
void define_date_weight(Body& body);
void define_save_data(Body& body);
void define_set_constants(Body& body);
void define_save_data_issues_and_task_runs(Body& body);

// Host equality test (`a == b`).
bool equals(py::handle a, const char* text);

}  // namespace rq::bind::tools
