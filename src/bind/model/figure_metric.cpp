// The metric-over-iterations figure of one label column.
#include "bind/model/report.h"

#include <string>

namespace rq::bind::model {

namespace {

// Plots the first one or two metric columns, a train and a test curve for each, against the
// iteration number, then marks the requested iteration counts with dashed vertical lines. The
// first metric uses the left axis and the second a twin right axis. The curves take colours 0 to
// 3, so the count lines start at the next free one.
constexpr int kCountLineColour = 4;
constexpr std::size_t kMaxMetrics = 2;

void label_axes(py::handle ax, py::handle metric, py::handle colour) {
    ax.attr("set_xlabel")("iteration", py::arg("fontsize") = kLabelFontSize);
    ax.attr("set_ylabel")(drawn_text({py::str(metric).attr("upper")()}), py::arg("fontsize") = kLabelFontSize,
                          py::arg("fontweight") = "bold", py::arg("color") = colour);
}

}  // namespace

void plot_metric_over_iterations(py::handle train_df, py::handle test_df, py::handle output_dir, py::handle model_name,
                                 py::handle ret_col, py::handle num_iterations) {
    check_path_part(ret_col, "label column");
    py::list colors = tab10();
    py::object fig = new_figure(kWideWidth, kWideHeight);
    draw_and_save(
        fig,
        [&] {
            // Shifts the index by one, so a row with index 0 is drawn at iteration 1. The test
            // curves use these x values too, so both tables need the same number of rows.
            py::object iterations = py::object(train_df.attr("index")) + py::int_(1);
            py::list metrics(train_df.attr("columns"));
            py::object primary = fig.attr("subplots")();
            std::vector<py::object> axes = {primary};
            // The twin is added only for a second metric; otherwise the figure would show an empty
            // right scale.
            if (metrics.size() >= kMaxMetrics) axes.push_back(primary.attr("twinx")());
            const char* locs[] = {"lower left", "lower right"};
            py::object last_ax;
            // With no metric column there is still one axis, so the smaller size keeps the loop
            // from running and `last_ax` stays null.
            for (std::size_t k = 0; k < std::min(axes.size(), metrics.size()); ++k) {
                py::handle ax = axes[k];
                py::object metric = metrics[k];
                // Colour pairs: metric 0 takes 0 and 1, metric 1 takes 2 and 3, train first.
                const int base = static_cast<int>(2 * k);
                const char* sets[] = {"train", "test"};
                py::handle tables[] = {train_df, test_df};
                for (int s = 0; s < 2; ++s) {
                    ax.attr("plot")(iterations, tables[s][metric],
                                    py::arg("label") = drawn_text({py::str(sets[s]), py::str(" "), metric}),
                                    py::arg("color") = colors[base + s]);
                }
                label_axes(ax, metric, colors[base]);
                style_legend(ax, locs[k]);
                style_grid(ax);
                last_ax = py::reinterpret_borrow<py::object>(ax);
            }
            for (py::handle n : num_iterations) {
                // Raised only if there is a count to mark. It leaves through `draw_and_save`,
                // which releases the figure before passing it on.
                if (!last_ax) throw py::value_error("no metric column to mark the iteration counts on");
                last_ax.attr("axvline")(py::arg("x") = n, py::arg("linestyle") = "--",
                                        py::arg("color") = colors[kCountLineColour]);
            }
            draw_title(fig, {model_name, py::str(" "), ret_col, py::str(": metric over iterations")}, kWideTitleY);
        },
        join_text({ret_col, py::str(" metric over iterations")}), metric_figure_path(output_dir, model_name, ret_col));
}

}  // namespace rq::bind::model
