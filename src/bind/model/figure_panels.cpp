// The per-dataset panels of the model-performance sheet: scatter, distributions, group
// means, tail performance over time and signal decay. The data comes from the core; the
// panels only draw it.
#include "bind/interop.h"
#include "bind/model/report.h"

#include "core/model/figure_data.h"

#include <cmath>
#include <string>

namespace rq::bind::model {

namespace core = rq::core::model;

namespace {

// Fills one dataset's column of the performance sheet, from the scatter in row 2 down to the decay
// curves in row 6. The sample table is first copied into plain vectors, which the panel functions
// hand to the core for trimming, grouping and tail masks, and the results go to matplotlib as
// arrays. The two tail panels are drawn together, since one mask of rows feeds both.
constexpr int kScatterSize = 1;
constexpr int kHistogramBins = 50;
constexpr double kHistogramAlpha = 0.5;
constexpr const char* kMissingThreshold = "n/a";

// Numbering starts at 2 because rows 0 and 1 of the grid hold the statistics table and the
// quantile panels; `kDecayRow` is thus 6, the last of the seven rows.
enum Row { kScatterRow = 2, kDistributionRow, kGroupRow, kTailRow, kDecayRow };

// Entries at one position come from the same table row in all the vectors. Masks and group codes
// computed from `y_pred` rely on this when they are applied to the others.
struct Series {
    std::vector<double> y_true;
    std::vector<double> y_pred;
    std::vector<std::int64_t> ts;
    std::vector<std::vector<double>> decay;  // ordered by ascending multiplier
};

Series take_series(py::handle df) {
    Series s;
    s.y_true = column_values(df, py::str("y_true"));
    s.y_pred = column_values(df, py::str("y_pred"));
    // Time is the first index level; further levels are ignored.
    s.ts = index_as_int64(df.attr("index").attr("get_level_values")(0));
    std::vector<std::string> names;
    // The original labels are kept beside their text, because the lookup in the table needs the
    // label itself, which may not be a string.
    std::vector<py::object> columns;
    for (py::handle column : df.attr("columns")) {
        const std::string name = py::cast<std::string>(py::str(column));
        if (!core::is_decay_column(name)) continue;
        names.push_back(name);
        columns.push_back(py::reinterpret_borrow<py::object>(column));
    }
    // `decay_order` yields positions in `names`. The resulting order must agree with the ascending
    // `decay_multipliers` of the pass, as the decay panel pairs the two by position.
    for (std::size_t k : core::decay_order(names)) s.decay.push_back(column_values(df, columns[k]));
    return s;
}

py::array as_array(std::vector<double> values) { return owned_array(std::move(values)); }

py::object add_panel(py::handle fig, py::handle gs, int row, int column) {
    return fig.attr("add_subplot")(gs[py::make_tuple(row, column)]);
}

void finish_panel(py::handle ax, const char* xlabel, const char* ylabel, const std::string& title) {
    ax.attr("set_xlabel")(xlabel, py::arg("fontsize") = kLabelFontSize);
    ax.attr("set_ylabel")(ylabel, py::arg("fontsize") = kLabelFontSize);
    ax.attr("set_title")(title);
}

void draw_scatter(py::handle ax, const DatasetPass& pass, const Series& s, const py::list& colors) {
    ax.attr("scatter")(as_array(s.y_pred), as_array(s.y_true), py::arg("s") = kScatterSize,
                       py::arg("color") = colors[0], py::arg("label") = pass.dataset_type);
    finish_panel(ax, "y_pred", "y_true", "scatter plot: y_true vs y_pred");
    style_legend(ax, "upper left");
    style_grid(ax);
}

// The kept values without their missing ones, which a histogram cannot place.
py::array histogram_values(const std::vector<double>& values) {
    // Trimming sees the whole column, missing values included; NaNs are dropped only from what it
    // keeps.
    std::vector<double> kept = core::trimmed_sorted(values, core::kOutlierShare);
    std::erase_if(kept, [](double v) { return std::isnan(v); });
    return as_array(std::move(kept));
}

// Overlays both histograms on one panel, half transparent so that neither hides the other. Each
// splits its own value range into 50 bins, so bar widths can differ between label and signal.
void draw_distribution(py::handle ax, const DatasetPass& pass, const Series& s, const py::list& colors) {
    const std::string type = pass.dataset_type;
    ax.attr("hist")(histogram_values(s.y_true), py::arg("bins") = kHistogramBins, py::arg("label") = type + " y_true",
                    py::arg("alpha") = kHistogramAlpha, py::arg("color") = colors[0]);
    ax.attr("hist")(histogram_values(s.y_pred), py::arg("bins") = kHistogramBins, py::arg("label") = type + " y_pred",
                    py::arg("alpha") = kHistogramAlpha, py::arg("color") = colors[1]);
    const int percent = core::percent_of(core::kOutlierShare);
    finish_panel(ax, "y", "count", "distribution: remove double sides " + std::to_string(percent) + "% outliers");
    style_legend(ax, "upper left");
    style_grid(ax);
}

// Groups the rows by predicted value and averages the true value within each group: the edges come
// from `y_pred`, the codes place every row between them, and the means are taken over `y_true`. A
// signal that ranks well gives a rising line.
void draw_group_means(py::handle ax, const DatasetPass& pass, const Series& s, const py::list& colors) {
    const auto edges = core::quantile_edges(s.y_pred, core::kSignalGroups);
    const auto codes = core::group_codes(s.y_pred, edges);
    core::GroupMeans means = core::group_means(codes, s.y_true);
    ax.attr("plot")(owned_array(std::move(means.codes)), as_array(std::move(means.means)), py::arg("marker") = "o",
                    py::arg("markersize") = kMarkerSize, py::arg("color") = colors[0],
                    py::arg("label") =
                        std::string(pass.dataset_type) + " " + std::to_string(core::kSignalGroups) + " groups");
    finish_panel(ax, "group", "mean(y_true)", "group mean: qcut by y_pred");
    style_legend(ax, "upper left");
    style_grid(ax);
}

// Builds a legend text such as "insample top 5% (n/a)", where the brackets hold the threshold or,
// if the statistics have none, the missing mark.
std::string tail_label(const char* dataset_type, core::TailSide side, double fraction, std::optional<double> cut) {
    return std::string(dataset_type) + (side == core::TailSide::Top ? " top " : " bottom ") +
           std::to_string(core::percent_of(fraction)) + "% (" + core::cell_text(cut).value_or(kMissingThreshold) + ")";
}

// One side's six lines: a running sum over time on `ax5` and a decay curve on `ax6` per
// tail fraction, then one legend of them on each panel.
void draw_tail_side(py::handle ax5, py::handle ax6, const DatasetPass& pass, const Series& s,
                    const std::vector<double>& multipliers, core::TailSide side, const py::list& colors) {
    const bool top = side == core::TailSide::Top;
    py::list time_lines, decay_lines;
    int k = 0;
    for (double q : core::kTailFractions) {
        // The threshold is read from the statistics table, not recomputed from the sample, so the
        // label shows the same cut that the mask uses. A missing one reaches `tail_mask` as NaN.
        const std::optional<double> cut =
            stat_value(pass.stats_df, "y_pred", core::tail_threshold_column(q, side).c_str());
        const auto mask = core::tail_mask(s.y_pred, cut.value_or(NAN), side);
        core::TailCurve curve = core::tail_curve(s.ts, s.y_true, mask);
        std::vector<double> decay_means;
        // One mask serves all decay columns, so the curve follows the same rows across the
        // multipliers.
        for (const auto& column : s.decay) decay_means.push_back(core::tail_mean(column, mask));
        const std::string label = tail_label(pass.dataset_type, side, q, cut);
        // Top takes the even colours and bottom the odd ones: for the second fraction, k = 1, they
        // are 2 and 3. Both panels use the same colour for a fraction.
        py::handle colour = colors[2 * k + (top ? 0 : 1)];
        // The integers are read as nanoseconds since the epoch, which lets matplotlib draw a date
        // axis.
        py::object times = owned_array(std::move(curve.ts)).attr("astype")("datetime64[ns]");
        // `plot` returns a list of lines; its single entry is kept for this side's legend.
        time_lines.append(ax5.attr("plot")(times, as_array(std::move(curve.values)), py::arg("label") = label,
                                           py::arg("color") = colour)[py::int_(0)]);
        // Needs one mean per multiplier, as matplotlib rejects x and y of different lengths.
        decay_lines.append(ax6.attr("plot")(as_array(multipliers), as_array(std::move(decay_means)),
                                            py::arg("marker") = "o", py::arg("markersize") = kMarkerSize,
                                            py::arg("label") = label, py::arg("color") = colour)[py::int_(0)]);
        ++k;
    }
    const char* loc = top ? "upper left" : "lower left";
    // A new legend replaces the panel's own, so each is also kept as an extra artist.
    ax5.attr("add_artist")(style_legend(ax5, loc, time_lines));
    ax6.attr("add_artist")(style_legend(ax6, loc, decay_lines));
}

}  // namespace

// Expects a sample with rows; the sheet gives an empty dataset blank panels instead. The tail axes
// are created once and passed to both sides, so top and bottom lines share them, and their titles
// and grids are set after both calls.
void draw_dataset_panels(py::handle fig, py::handle gs, const DatasetPass& pass) {
    py::list colors = tab10();
    const Series s = take_series(pass.sample_df);
    draw_scatter(add_panel(fig, gs, kScatterRow, pass.column), pass, s, colors);
    draw_distribution(add_panel(fig, gs, kDistributionRow, pass.column), pass, s, colors);
    draw_group_means(add_panel(fig, gs, kGroupRow, pass.column), pass, s, colors);
    py::object ax5 = add_panel(fig, gs, kTailRow, pass.column);
    py::object ax6 = add_panel(fig, gs, kDecayRow, pass.column);
    draw_tail_side(ax5, ax6, pass, s, pass.decay_multipliers, core::TailSide::Top, colors);
    draw_tail_side(ax5, ax6, pass, s, pass.decay_multipliers, core::TailSide::Bottom, colors);
    finish_panel(ax5, "ts", "cumsum(y_true)", "signal performance: tail cumsum over time");
    style_grid(ax5);
    finish_panel(ax6, "multiplier", "mean(y_true)", "signal decay: tail mean over pred horizon");
    style_grid(ax6);
}

}  // namespace rq::bind::model
