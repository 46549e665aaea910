/*
 * Carries numbers between C++ buffers and numpy or pandas in both directions. Outgoing C++ buffers
 * pass to a capsule that becomes the array's base, and a Series or DataFrame is then built over
 * that array, so the memory lives while Python still refers to it. Incoming tables are first
 * brought to numpy values, then described by a pointer, a shape and steps, with the array
 * travelling in the returned view as its owner. The view functions differ in which layouts they
 * read in place.
 */
#include "bind/interop.h"

#include "bind/frame.h"

#include <cstdint>
#include <utility>

namespace rq::bind {

namespace {

// The vector moves to the heap so that its address outlasts the caller's frame. `holder` only
// lends the caller data() and size(); the capsule deletes the vector, so the caller must not.
template <class T>
py::capsule owning_capsule(std::vector<T>*& holder, std::vector<T>&& values) {
    holder = new std::vector<T>(std::move(values));
    return py::capsule(holder, [](void* p) { delete static_cast<std::vector<T>*>(p); });
}

template <class T>
py::array owned_1d(std::vector<T>&& values) {
    std::vector<T>* holder = nullptr;
    py::capsule base = owning_capsule(holder, std::move(values));
    // Naming a base makes numpy refer to this buffer; pybind11 copies the data when none is given.
    return py::array_t<T>({static_cast<py::ssize_t>(holder->size())}, {static_cast<py::ssize_t>(sizeof(T))},
                          holder->data(), base);
}

}  // namespace

py::array owned_array(std::vector<double>&& values) { return owned_1d(std::move(values)); }
py::array owned_array(std::vector<std::int64_t>&& values) { return owned_1d(std::move(values)); }

namespace {

template <class T>
py::array owned_matrix_of(std::vector<T>&& values, std::size_t rows, std::size_t cols) {
    // Checked before the move, because the strides below address rows * cols elements whatever the
    // vector holds.
    if (values.size() != rows * cols) throw std::logic_error("owned_matrix: size does not match shape");
    std::vector<T>* holder = nullptr;
    py::capsule base = owning_capsule(holder, std::move(values));
    const auto r = static_cast<py::ssize_t>(rows), c = static_cast<py::ssize_t>(cols);
    const auto s = static_cast<py::ssize_t>(sizeof(T));
    // Byte strides for column order: with 3 rows and 2 columns of 8-byte values they are {8, 24},
    // so element (2, 1) lies at byte 40, the sixth value.
    return py::array_t<T>({r, c}, {s, s * r}, holder->data(), base);
}

}  // namespace

py::array owned_matrix(std::vector<double>&& values, std::size_t rows, std::size_t cols) {
    return owned_matrix_of(std::move(values), rows, cols);
}

py::array owned_matrix(std::vector<std::int64_t>&& values, std::size_t rows, std::size_t cols) {
    return owned_matrix_of(std::move(values), rows, cols);
}

py::array_t<double, py::array::f_style> empty_matrix(std::size_t rows, std::size_t cols) {
    return py::array_t<double, py::array::f_style>({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
}

py::array owned_matrix(std::unique_ptr<double[]>&& values, std::size_t rows, std::size_t cols) {
    // A bare buffer carries no length, so unlike the vector form nothing here can check that it
    // holds rows * cols values. It must come from new[], to match the capsule's delete[].
    double* data = values.release();
    py::capsule base(data, [](void* p) { delete[] static_cast<double*>(p); });
    const auto r = static_cast<py::ssize_t>(rows), c = static_cast<py::ssize_t>(cols);
    const auto s = static_cast<py::ssize_t>(sizeof(double));
    return py::array_t<double>({r, c}, {s, s * r}, data, base);
}

py::object make_dataframe(py::array values, py::handle index, py::handle columns) {
    py::object pd = py::module_::import("pandas");
    return pd.attr("DataFrame")(values, py::arg("index") = index, py::arg("columns") = columns,
                                py::arg("copy") = false);
}

py::object make_dataframe(std::vector<double>&& values, std::size_t rows, std::size_t cols, py::handle index,
                          py::handle columns) {
    return make_dataframe(owned_matrix(std::move(values), rows, cols), index, columns);
}

py::object make_dataframe(std::unique_ptr<double[]>&& values, std::size_t rows, std::size_t cols, py::handle index,
                          py::handle columns) {
    return make_dataframe(owned_matrix(std::move(values), rows, cols), index, columns);
}

py::object make_series(std::vector<double>&& values, py::handle index, py::handle name) {
    py::array arr = owned_array(std::move(values));
    py::object pd = py::module_::import("pandas");
    return pd.attr("Series")(arr, py::arg("index") = index, py::arg("name") = name, py::arg("copy") = false);
}

py::object make_like(py::handle like, std::vector<double>&& values, std::size_t rows, std::size_t cols) {
    if (py::isinstance(like, py::module_::import("pandas").attr("Series"))) {
        return make_series(std::move(values), like.attr("index"), like.attr("name"));
    }
    return make_dataframe(std::move(values), rows, cols, like.attr("index"), like.attr("columns"));
}

namespace {

// The values of a table (or the array itself) as float64, copied only where they are not.
py::object float_values(py::handle obj) {
    return py::hasattr(obj, "to_numpy") ? obj.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("copy") = false)
                                        : py::reinterpret_borrow<py::object>(obj);
}

HeldView column_major_of(py::handle values) {
    auto arr = f_array<double>(values);
    const std::size_t rows = arr.ndim() > 0 ? static_cast<std::size_t>(arr.shape(0)) : 1;
    const std::size_t cols = arr.ndim() > 1 ? static_cast<std::size_t>(arr.shape(1)) : 1;
    // Braced initialisers run left to right, so data() is read before `arr` is moved into the
    // owner.
    return {{arr.data(), rows, cols}, std::move(arr)};
}

}  // namespace

HeldView column_major_values(py::handle obj) { return column_major_of(float_values(obj)); }

namespace {

// Whether the array's values are whole float64 elements at aligned addresses, so that its
// byte strides are element strides.
bool whole_elements(const py::array_t<double>& arr) {
    const auto item = static_cast<py::ssize_t>(sizeof(double));
    if (reinterpret_cast<std::uintptr_t>(arr.data()) % alignof(double) != 0) return false;
    for (py::ssize_t k = 0; k < arr.ndim(); ++k) {
        // A float64 field in packed 12-byte records has stride 12, and 12 % 8 = 4: no whole number
        // of elements steps along it.
        if (arr.strides(k) % item != 0) return false;
    }
    return true;
}

}  // namespace

HeldView table_values(py::handle obj) {
    py::object values = float_values(obj);
    if (py::isinstance<py::array_t<double>>(values)) {
        auto arr = py::reinterpret_borrow<py::array_t<double>>(values);
        // One row or one column can be contiguous in both orders; it is then not taken as
        // row-major and goes on to the column case.
        const bool row_major = (arr.flags() & py::array::c_style) != 0 && (arr.flags() & py::array::f_style) == 0;
        if (arr.ndim() == 2 && row_major) {
            const auto rows = static_cast<std::size_t>(arr.shape(0)), cols = static_cast<std::size_t>(arr.shape(1));
            return {core::common::ConstView::row_major(static_cast<const double*>(arr.data()), rows, cols),
                    std::move(arr)};
        }
        // A cut of a column-major table's rows keeps each column's rows contiguous, its
        // columns as far apart as in the whole table: read where it lies.
        const auto item = static_cast<py::ssize_t>(sizeof(double));
        // Rows 2 to 4 of a 10-row table have strides (8, 80), giving a column step of 80 / 8 = 10.
        // Zero or negative column strides (repeated or reversed columns) are left to the
        // conversion below, as the step is unsigned.
        if (arr.ndim() == 2 && arr.strides(0) == item && arr.strides(1) > 0 && whole_elements(arr)) {
            const auto rows = static_cast<std::size_t>(arr.shape(0)), cols = static_cast<std::size_t>(arr.shape(1));
            return {core::common::ConstView::column_major(arr.data(), rows, cols,
                                                          static_cast<std::size_t>(arr.strides(1) / item)),
                    std::move(arr)};
        }
    }
    return column_major_of(values);
}

HeldView strided_values(py::handle obj) {
    auto arr = py::array_t<double>::ensure(float_values(obj));
    if (!arr) throw py::error_already_set();
    // The copy is packed, so the divisions below are exact; shape and strides are read only after
    // it.
    if (!whole_elements(arr)) arr = c_array<double>(arr.attr("copy")());
    const auto item = static_cast<py::ssize_t>(sizeof(double));
    const std::size_t rows = arr.ndim() > 0 ? static_cast<std::size_t>(arr.shape(0)) : 1;
    const std::size_t cols = arr.ndim() > 1 ? static_cast<std::size_t>(arr.shape(1)) : 1;
    // Steps are signed, so a reversed column keeps its negative one. A column of a 5-column
    // row-major block has stride 40, hence a row step of 5; a 1-d array has no second column, so
    // its column step is 0.
    const std::ptrdiff_t row_step = arr.ndim() > 0 ? arr.strides(0) / item : 1;
    const std::ptrdiff_t col_step = arr.ndim() > 1 ? arr.strides(1) / item : 0;
    return {{arr.data(), rows, cols, row_step, col_step}, std::move(arr)};
}

bool same_labels(py::handle a, py::handle b) { return a.is(b) || py::cast<bool>(a.attr("equals")(b)); }

std::vector<std::int64_t> index_as_int64(py::handle index) {
    py::object values = py::hasattr(index, "asi8") ? index.attr("asi8") : py::object(py::none());
    // Reached both when the index has no `asi8` and when it has one that is None.
    if (values.is_none()) values = index.attr("to_numpy")(py::arg("dtype") = "int64");
    auto arr = c_array<std::int64_t>(values);
    return std::vector<std::int64_t>(arr.data(), arr.data() + arr.size());
}

}  // namespace rq::bind
