// The feature-importance figure of one label column and iteration count.
#include "bind/model/report.h"

namespace rq::bind::model {

namespace {

// Draws two bars per feature of the importance table, gain against the left axis and split against
// a twin right axis. The path parts are checked before a figure exists; the drawing closure then
// goes to `draw_and_save`, which runs it, captures or saves the figure and releases it. Features
// stand 1 apart on x, so a pair of bars covers 0.7 and leaves a gap of 0.3.
constexpr double kBarWidth = 0.35;
constexpr int kTickFontSize = 10;
constexpr int kTickRotation = 90;

}  // namespace

void plot_feature_importance(py::handle importance_df, py::handle output_dir, py::handle model_name, py::handle ret_col,
                             py::handle num_iteration) {
    check_path_part(ret_col, "label column");
    check_path_part(num_iteration, "iteration count");
    py::list colors = tab10();
    py::object fig = new_figure(kWideWidth, kWideHeight);
    draw_and_save(
        fig,
        [&] {
            py::list features;
            for (py::handle feature : importance_df.attr("index")) features.append(drawn_text({feature}));
            py::object x = py::module_::import("numpy").attr("arange")(features.size());
            py::object primary = fig.attr("subplots")();
            // The twin shares the x axis but has its own y scale, so gain and split need not be of
            // similar size.
            py::object axes[] = {primary, primary.attr("twinx")()};
            const char* types[] = {"gain", "split"};
            const char* locs[] = {"upper left", "upper right"};
            for (int i = 0; i < 2; ++i) {
                py::handle ax = axes[i];
                py::handle colour = colors[i];
                // Gives -1 for gain and +1 for split: the feature at x = 3 gets bars centred at
                // 2.825 and 3.175, which meet at 3.
                const double sign = 2.0 * i - 1.0;
                ax.attr("bar")(x + py::float_(sign * kBarWidth / 2.0), importance_df[types[i]], kBarWidth,
                               py::arg("label") = types[i], py::arg("color") = colour);
                // Ticks sit at the middle of the pair. They must be set before the labels, which
                // are matched to them by position.
                ax.attr("set_xticks")(x);
                ax.attr("set_xticklabels")(features, py::arg("rotation") = kTickRotation, py::arg("ha") = "right",
                                           py::arg("fontsize") = kTickFontSize);
                ax.attr("set_xlabel")("feature", py::arg("fontsize") = kLabelFontSize);
                ax.attr("set_ylabel")(py::str(types[i]).attr("upper")(), py::arg("fontsize") = kLabelFontSize,
                                      py::arg("fontweight") = "bold", py::arg("color") = colour);
                style_legend(ax, locs[i]);
                style_grid(ax);
            }
            draw_title(
                fig,
                {model_name, py::str(" "), ret_col, py::str(" ni"), num_iteration, py::str(": feature importance")},
                kWideTitleY);
        },
        join_text({ret_col, py::str(" ni"), num_iteration, py::str(" feature importance")}),
        importance_figure_path(output_dir, model_name, ret_col, num_iteration));
}

}  // namespace rq::bind::model
