#include "bind/data/convert.h"

#include "bind/data/data.h"
#include "bind/frame.h"

#include <stdexcept>

namespace rq::bind::data {

py::object open_json(py::object path) {
    return with_open_file(path, "r", [](py::handle f) { return root_global("json").attr("load")(f); });
}

// The values of a series (or one-column table) of `rows` values; any other shape is
// refused before a value is read.
HeldView single_column(py::handle obj, std::size_t rows, const std::string& what) {
    HeldView v = column_major_values(obj);
    if (v.cols != 1 || v.rows != rows) {
        throw std::invalid_argument(what + " must hold one column of " + std::to_string(rows) +
                                    " values (the length of its index), not " + std::to_string(v.rows) + " x " +
                                    std::to_string(v.cols));
    }
    return v;
}

}  // namespace rq::bind::data
