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

py::object agg_module() { return py::module_::import("matplotlib.backends.backend_agg"); }

py::object agg_canvas_class() { return agg_module().attr("FigureCanvasAgg"); }

// Whether `fig` is in the plotting library's trial draw for a tight box (its `_get_renderer`), which
// sets the figure's `draw` on the figure itself and stops as the draw begins: it asks for a
// renderer only for its resolution and text sizes, whatever its canvas.
bool in_trial_draw(py::handle fig) {
    py::object own = py::getattr(fig, "__dict__", py::none());
    return !own.is_none() && own.contains("draw");
}

// The report's canvas: the Agg canvas, whose trial draw for the tight box gets a renderer of one
// pixel at the figure's resolution. The plotting library's own allocates and clears a buffer of
// the whole figure (622 MB for a 300 dpi sheet) only to measure texts, and holds it while the
// cropped figure is rendered and encoded; the figure's draws and bytes are the same.
py::object report_canvas_class() {
    // never destroyed: a type of the interpreter's, which must not be freed after it ends
    static py::object* type = nullptr;
    if (type == nullptr) {
        py::object base = agg_canvas_class();
        py::dict members;
        members["get_renderer"] = py::reinterpret_steal<py::object>(
            PyInstanceMethod_New(py::cpp_function([base](py::handle self) -> py::object {
                                     py::object fig = self.attr("figure");
                                     if (in_trial_draw(fig))
                                         return agg_module().attr("RendererAgg")(1, 1, fig.attr("dpi"));
                                     return base.attr("get_renderer")(self);
                                 }).ptr()));
        members["__module__"] = py::str(kModuleName);
        type = new py::object(builtin("type")("ReportFigureCanvas", py::make_tuple(base), members));
    }
    return *type;
}

// Drops what a figure holds, the rendered pixel buffer of its canvas included, so a report
// of many sheets never keeps more than one in memory. The drawn texts keep the renderer, and
// with it the buffer, in reference cycles: collected now, or the next sheet's buffer may be
// allocated beside it.
void release(py::handle fig) {
    fig.attr("clear")();
    agg_canvas_class()(fig);
    py::module_::import("gc").attr("collect")();
}

}  // namespace

py::object new_figure(double width, double height) {
    py::object fig =
        py::module_::import("matplotlib.figure").attr("Figure")(py::arg("figsize") = py::make_tuple(width, height));
    report_canvas_class()(fig);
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
