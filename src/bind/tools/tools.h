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

// A figure rendered as `save_data` writes it at the path `save_path` (of a file, not a file
// object): its format and bytes, held in memory.
py::bytes rendered_figure(py::handle fig, py::handle save_path);
// Writes what `rendered_figure` gave at `save_path` as `save_data` writes the figure itself: its
// console line, then the file written whole.
void save_rendered_figure(py::handle rendered, py::handle content, py::handle save_path);

// Host equality test (`a == b`).
bool equals(py::handle a, const char* text);

}  // namespace rq::bind::tools
