#include "bind/engine/args.h"

#include <bit>
#include <limits>
#include <stdexcept>
#include <string>

namespace rq::bind::engine {

namespace {

// The element code of a struct-style format, or 0 when the byte order is not native.
char element_code(const char* format) {
    if (format == nullptr) return 'B';
    std::string_view f(format);
    if (!f.empty() && (f[0] == '@' || f[0] == '=' || (f[0] == '<' && std::endian::native == std::endian::little) ||
                       (f[0] == '>' && std::endian::native == std::endian::big))) {
        f.remove_prefix(1);
    }
    return f.size() == 1 ? f[0] : 0;
}

bool matches(const Py_buffer& v, Elem elem) {
    const char code = element_code(v.format);
    if (v.itemsize != 8) return false;
    if (elem == Elem::Float64) return code == 'd';
    return code == 'l' || code == 'q';
}

}  // namespace

Buffer::Buffer(py::handle obj, const char* name, Elem elem, int ndim) {
    if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_STRIDES | PyBUF_FORMAT) < 0) throw py::error_already_set();
    try {
        if (view_.ndim != ndim) {
            throw py::value_error(std::string(name) + ": buffer has wrong number of dimensions (expected " +
                                  std::to_string(ndim) + ", got " + std::to_string(view_.ndim) + ")");
        }
        if (!matches(view_, elem)) {
            throw py::value_error(std::string(name) + ": buffer dtype mismatch, expected " +
                                  (elem == Elem::Float64 ? "'double'" : "'long'") + " but got '" +
                                  (view_.format ? view_.format : "B") + "'");
        }
        for (int d = 0; d < ndim; ++d) {
            if (view_.shape[d] > std::numeric_limits<std::int32_t>::max()) {
                throw std::overflow_error(std::string(name) + ": more than 2147483647 entries along one dimension");
            }
        }
    } catch (...) {
        PyBuffer_Release(&view_);
        throw;
    }
}

Buffer::~Buffer() { PyBuffer_Release(&view_); }

std::int32_t int32_arg(py::handle obj) {
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        throw py::error_already_set();
    }
    return static_cast<std::int32_t>(v);
}

double double_arg(py::handle obj) {
    double v = PyFloat_AsDouble(obj.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

}  // namespace rq::bind::engine
