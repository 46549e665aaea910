/*
 * Turns Python data frames into value views that C++ code can read, and wraps computed matrices
 * back into frames. An input keeps its frame beside the values and int64 index, so output_frame
 * can reuse that frame's row and column labels. The remaining helpers check divisors and labels or
 * slice rows, raising Python exceptions on refusal.
 */
#include "bind/feature/feature.h"

#include <string>

namespace rq::bind {

namespace {

InTable table_of(py::handle frame, HeldView&& values) {
    return {py::reinterpret_borrow<py::object>(frame), std::move(values), index_as_int64(frame.attr("index"))};
}

}  // namespace

InTable read_table(py::handle frame) { return table_of(frame, column_major_values(frame)); }

InTable read_input(py::handle frame) { return table_of(frame, table_values(frame)); }

core::rolling::TimeGrid grid_of(const InTable& t) {
    return core::rolling::make_time_grid(t.ts.data(), t.ts.size(), dump_seconds());
}

OutFrame new_output(std::size_t rows, std::size_t cols) {
    auto arr = empty_matrix(rows, cols);
    // The view points into arr's own buffer, so arr travels with it to keep that memory alive.
    return {arr, {arr.mutable_data(), rows, cols}};
}

py::object output_frame(const OutFrame& out, const InTable& like) {
    return make_dataframe(out.array, like.frame.attr("index"), like.frame.attr("columns"));
}

void raise_if_zero_divisor(py::handle a, py::handle b, HostDivision divide) {
    // Non-numbers pass unchecked, as does NaN, which is truthy; 0, 0.0 and False go on and always
    // end in an exception.
    if (PyNumber_Check(b.ptr()) == 0 || is_truthy(b)) return;
    // Called only for the exception it may raise, so the caller sees Python's own error; the
    // quotient is dropped.
    divide(a, b);
    // a zero that divides without an error (a numpy scalar) still must not reach C++
    PyErr_SetString(PyExc_ZeroDivisionError, "division by zero");
    throw py::error_already_set();
}

py::object label_slice(py::handle start, py::handle stop) {
    return py::reinterpret_steal<py::object>(PySlice_New(start.ptr(), stop.ptr(), nullptr));
}

py::object cut_rows(py::handle table, const py::object& bounds) {
    py::object loc = table.attr("loc");
    PyTypeObject* t = Py_TYPE(loc.ptr());
    const bool mapping = t->tp_as_mapping != nullptr && t->tp_as_mapping->mp_subscript != nullptr;
    const bool sequence = t->tp_as_sequence != nullptr && t->tp_as_sequence->sq_item != nullptr;
    if (!mapping && !sequence) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is unsliceable", t->tp_name);
        throw py::error_already_set();
    }
    // On a pandas frame, loc slices by label and includes both ends: 10 to 20 keeps the row
    // labelled 20.
    return loc[bounds];
}

void require_same_labels(const InTable& t, const InTable& other, const char* what) {
    if (t.frame.is(other.frame)) return;
    // Shapes are compared first, so labels are looked at only when the sizes agree.
    bool same = t.values.rows == other.values.rows && t.values.cols == other.values.cols &&
                same_labels(t.frame.attr("index"), other.frame.attr("index")) &&
                same_labels(t.frame.attr("columns"), other.frame.attr("columns"));
    if (!same) throw py::value_error(std::string(what) + " must have the row labels and columns of df");
}

}  // namespace rq::bind
