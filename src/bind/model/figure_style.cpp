// What the report's figures share: an off-screen figure, the colour list, the legend and
// grid style, the texts drawn from names and the title, the write-and-release step and the
// reading of statistics and columns.
#include "bind/calls.h"
#include "bind/interop.h"
#include "bind/model/report.h"
#include "bind/tools/tools.h"

#include <cmath>

namespace rq::bind::model {

namespace {

constexpr int kLegendFontSize = 11;
constexpr double kLegendFrameAlpha = 0.9;
constexpr double kGridAlpha = 0.3;
constexpr double kGridLineWidth = 0.5;

py::object agg_canvas_class() { return py::module_::import("matplotlib.backends.backend_agg").attr("FigureCanvasAgg"); }

// Drops what a figure holds, the rendered pixel buffer of its canvas included, so a report
// of many sheets never keeps more than one in memory.
void release(py::handle fig) {
    fig.attr("clear")();
    agg_canvas_class()(fig);
}

}  // namespace

py::object new_figure(double width, double height) {
    py::object fig =
        py::module_::import("matplotlib.figure").attr("Figure")(py::arg("figsize") = py::make_tuple(width, height));
    agg_canvas_class()(fig);
    return fig;
}

py::list tab10() { return py::list(py::module_::import("matplotlib").attr("colormaps")["tab10"].attr("colors")); }

py::object style_legend(py::handle ax, const char* loc, py::handle lines) {
    py::tuple entries;
    if (lines) {
        py::list labels;
        for (py::handle line : lines) labels.append(line.attr("get_label")());
        entries = py::make_tuple(lines, labels);
    }
    return ax.attr("legend")(*entries, py::arg("loc") = loc, py::arg("fontsize") = kLegendFontSize,
                             py::arg("framealpha") = kLegendFrameAlpha, py::arg("fancybox") = true,
                             py::arg("shadow") = true);
}

void style_grid(py::handle ax) {
    ax.attr("grid")(true, py::arg("alpha") = kGridAlpha, py::arg("linestyle") = "-",
                    py::arg("linewidth") = kGridLineWidth);
}

py::str drawn_text(std::initializer_list<py::handle> parts) { return shown_text(join_text(parts)); }

void draw_title(py::handle fig, std::initializer_list<py::handle> parts, double y) {
    fig.attr("suptitle")(drawn_text(parts), py::arg("fontsize") = kTitleFontSize, py::arg("weight") = "bold",
                         py::arg("y") = y);
}

RQ_CATCHES_THREAD_EXIT void draw_and_save(py::handle fig, const std::function<void()>& draw, py::handle content,
                                          py::handle path) {
    try {
        draw();
        if (const FigureCapture* capture = FigureCapture::current()) {
            capture->drawn = DrawnFigure{tools::rendered_figure(fig, path), py::reinterpret_borrow<py::object>(content),
                                         py::reinterpret_borrow<py::object>(path)};
        } else {
            calls::save_data(fig, content, "figure", path);
        }
    } catch (ThreadExit&) {
        throw;
    } catch (...) {
        release(fig);
        throw;
    }
    release(fig);
}

std::optional<double> stat_value(py::handle stats_df, const char* row, const char* column) {
    py::object value = stats_df.attr("at")[py::make_tuple(row, column)];
    if (value.is_none()) return std::nullopt;
    const double v = py::cast<double>(builtin("float")(value));
    if (std::isnan(v)) return std::nullopt;
    return v;
}

std::vector<double> column_values(py::handle df, py::handle column) {
    auto arr = c_array<double>(df[column].attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = NAN));
    return std::vector<double>(arr.data(), arr.data() + arr.size());
}

}  // namespace rq::bind::model
