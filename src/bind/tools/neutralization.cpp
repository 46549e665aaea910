// Cross-sectional neutralization of a timestamp x symbol table.
#include "bind/shapes.h"
#include "bind/interop.h"
#include "bind/tools/tools.h"
#include "core/tools/neutralization.h"

#include <string>

namespace rq::bind::tools {

namespace {

// Maps the setting to the core's enum by host equality with four exact words; another spelling,
// such as "Mean", raises ValueError.
core::tools::NeutralizationMethod parse_method(py::handle method) {
    if (equals(method, "mean")) return core::tools::NeutralizationMethod::Mean;
    if (equals(method, "median")) return core::tools::NeutralizationMethod::Median;
    if (equals(method, "mean_std")) return core::tools::NeutralizationMethod::MeanStd;
    if (equals(method, "median_std")) return core::tools::NeutralizationMethod::MedianStd;
    throw py::value_error("only support mean, median, mean_std and median_std");
}

// One value per timestamp of the index and symbol of the columns.
void check_shape(const HeldView& view, py::handle data) {
    const std::size_t rows = py::len(data.attr("index")), cols = py::len(data.attr("columns"));
    // The result is labelled with the frame's index and columns, so the sizes must agree: a 3 by 2
    // view of a frame with 3 timestamps and 4 columns is refused.
    if (view.rows != rows || view.cols != cols) {
        throw py::value_error("values of shape (" + std::to_string(view.rows) + ", " + std::to_string(view.cols) +
                              ") for " + std::to_string(rows) + " timestamps and " + std::to_string(cols) + " symbols");
    }
}

}  // namespace

void define_neutralization(Body& body) {
    body.def("calculate_cross_sectional_neutralization(data, neutralization_method, align=False)",
             [](py::handle data, py::handle neutralization_method, py::handle align) -> py::object {
                 // With no method the frame's own copy() is returned ahead of the later checks, so
                 // a one-symbol frame or a bad align is not refused here.
                 if (!is_given(neutralization_method, "neutralization_method")) return data.attr("copy")();
                 py::object columns = data.attr("columns");
                 if (py::len(columns) < 2) throw py::value_error("only support multiple symbols");
                 const auto method = parse_method(neutralization_method);
                 // Both settings are read before the values, so a wrong one is refused before the
                 // table is converted.
                 const bool aligned = flag_setting(align, "align");
                 HeldView view = column_major_values(data);
                 check_shape(view, data);
                 auto values = core::tools::neutralize(view.data, view.rows, view.cols, method, aligned);
                 // The sizes come from the view and the labels from the input frame; check_shape
                 // above is what makes them fit.
                 return make_dataframe(std::move(values), view.rows, view.cols, data.attr("index"), columns);
             });
}

}  // namespace rq::bind::tools
