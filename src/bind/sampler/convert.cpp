/*
 * Turns Python objects into the modes, masks and table views that the sampler's core reads by
 * position. Because the core sees bare pointers with a row and column count, read_mask and
 * day_table compare shapes first and raise ValueError on a mismatch. The views from mask_view
 * borrow their memory from the array they are made of.
 */
#include "bind/sampler/convert.h"

namespace rq::bind::sampler {

// The comparison is Python's own equality, so it is case-sensitive: "Any" gives nothing.
std::optional<core::sampler::TriggerMode> known_trigger_mode(py::handle mode) {
    if (mode.equal(py::str("any"))) return core::sampler::TriggerMode::Any;
    if (mode.equal(py::str("all"))) return core::sampler::TriggerMode::All;
    return std::nullopt;
}

core::sampler::TriggerMode trigger_mode(py::handle mode) {
    if (auto known = known_trigger_mode(mode)) return *known;
    throw py::value_error("only support any and all");
}

// The cells are left uninitialized, so the caller must write each one before reading the matrix.
BoolMatrix bool_matrix(std::size_t rows, std::size_t cols) {
    return BoolMatrix({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
}

BoolMatrix read_mask(py::handle obj, std::size_t rows, std::size_t cols, const char* what) {
    auto mask = contiguous_array<bool, py::array::f_style>(obj);
    // The dimension count is tested first, since asking a 1-d array for shape(1) would raise an
    // index error instead of this message.
    if (mask.ndim() != 2 || static_cast<std::size_t>(mask.shape(0)) != rows ||
        static_cast<std::size_t>(mask.shape(1)) != cols) {
        throw py::value_error(std::string(what) + " must be a 2-d array of the price table's shape (" +
                              std::to_string(rows) + ", " + std::to_string(cols) + ")");
    }
    return mask;
}

// Copies nothing: `mask` must outlive the view, and rows and cols must be its real shape.
core::sampler::ConstMask mask_view(const BoolMatrix& mask, std::size_t rows, std::size_t cols) {
    return {mask.data(), rows, cols};
}

std::string text(py::handle v) { return py::cast<std::string>(py::str(v)); }

py::object cut(py::handle table, std::int64_t start, std::int64_t end) {
    // The slice holds its own references to both ends, so the temporary integers may go. It
    // selects by label: on an index of 10, 20, 30, a cut from 15 to 30 keeps 20 and 30.
    PyObject* s = PySlice_New(py::int_(start).ptr(), py::int_(end).ptr(), nullptr);
    if (s == nullptr) throw py::error_already_set();
    return table.attr("loc")[py::reinterpret_steal<py::object>(s)];
}

HeldView day_table(py::handle features_map, py::handle key, py::handle price, std::size_t rows, std::size_t cols) {
    py::object table = features_map[key];
    HeldView view = column_major_values(table);
    // The shape is compared first, so labels are compared just for tables of the right size. Shape
    // alone would let a table of other symbols be read as this day's.
    if (view.rows != rows || view.cols != cols || !same_labels(table.attr("index"), price.attr("index")) ||
        !same_labels(table.attr("columns"), price.attr("columns"))) {
        throw py::value_error("table '" + text(key) + "' does not have the rows and symbols of the day's price table");
    }
    return view;
}

}  // namespace rq::bind::sampler
