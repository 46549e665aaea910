// The model-performance sheet: its frame and grid, the statistics table, the two quantile
// panels, the blank column of a dataset without rows, and its title and file.
#include "bind/interop.h"
#include "bind/model/model.h"
#include "bind/model/report.h"

#include "core/model/figure_data.h"

#include <algorithm>
#include <cmath>

namespace rq::bind::model {

namespace core = rq::core::model;

namespace {

// Lays out the performance sheet on a grid of seven rows and two columns: a statistics table
// across the top, two quantile panels below it, then one column of panels per dataset, insample
// left and outsample right. `plot_model_performance` checks the path parts, prepares the
// statistics and passes a closure to `draw_and_save`, which draws, captures or saves the sheet and
// releases it. A dataset without rows gets empty frames, so the layout stays the same.
constexpr double kWidth = 24.0;
constexpr double kHeight = 72.0;
constexpr int kGridRows = 7;
constexpr int kGridColumns = 2;
// One ratio per grid row; the table row gets a quarter of a panel's height.
constexpr double kHeightRatios[kGridRows] = {0.25, 1, 1, 1, 1, 1, 1};
constexpr double kRowSpace = 0.2;
constexpr double kTitleY = 0.9;

constexpr int kTableFontSize = 10;
constexpr int kHeaderColour = 2;
constexpr const char* kRowFace = "#eaf7ea";
constexpr const char* kMissingCell = "n/a";
// Column names of the statistics tables, also used as headers. "median" exists there only once
// `plot_model_performance` has copied it from "50%".
constexpr const char* kTableStats[] = {"min",  "max",  "mean", "median", "std",  "skew",
                                       "kurt", "loss", "mse",  "mae",    "corr", "cos"};

// Ordered from lowest to highest, so the plotted line runs through the quantiles in sequence; the
// names also serve as point labels by the same position.
constexpr const char* kQuantileStats[] = {"min", "1%", "5%", "10%", "90%", "95%", "99%", "max"};
constexpr int kAnnotationOffset = 8;
constexpr int kAnnotationFontSize = 7;
constexpr double kAnnotationAlpha = 0.8;
constexpr std::size_t kIdentityPoints = 50;
// Rows 0 and 1 are drawn for both datasets together, so blanks start below them.
constexpr int kBlankRowsFrom = 2;

py::object cell(py::handle gs, int row, py::handle column) { return gs[py::make_tuple(row, column)]; }

// `slice(None)` selects all columns, which makes the cell span the full width.
py::object whole_row(py::handle gs, int row) { return cell(gs, row, builtin("slice")(py::none())); }

// Multipliers of a table's decay columns, ascending.
std::vector<double> decay_multipliers(py::handle sample_df) {
    std::vector<double> out;
    for (py::handle column : sample_df.attr("columns")) {
        const std::string name = py::cast<std::string>(py::str(column));
        if (core::is_decay_column(name)) out.push_back(core::decay_multiplier(name));
    }
    // Must be the ascending order in which the panels arrange their decay columns, or means would
    // be drawn at the wrong multiplier.
    std::sort(out.begin(), out.end());
    return out;
}

// One row of the table, taken from the "y_pred" statistics. Its cells must match the header in
// number and order: dataset, size, then `kTableStats`. A missing value becomes "n/a".
py::list table_row(const char* dataset, py::handle stats_df) {
    py::list row;
    row.append(py::str(dataset));
    row.append(py::str(core::size_text(stat_value(stats_df, "y_pred", "count")).value_or(kMissingCell)));
    for (const char* stat : kTableStats) {
        row.append(py::str(core::cell_text(stat_value(stats_df, "y_pred", stat)).value_or(kMissingCell)));
    }
    return row;
}

// NaN holds the place of a missing statistic, so positions still line up with `kQuantileStats` and
// matplotlib leaves a gap there.
double or_nan(std::optional<double> v) { return v.value_or(NAN); }

// Plots each quantile as a point, insample value on x and outsample value on y. Equal
// distributions would put the points on the identity line; `row` selects the label or the signal.
void draw_quantile_panel(py::handle fig, py::handle gs, int column, const char* row, const char* title,
                         py::handle insample_stats, py::handle outsample_stats, const py::list& colors) {
    py::object ax = fig.attr("add_subplot")(cell(gs, 1, py::int_(column)));
    std::vector<double> xs, ys;
    for (const char* stat : kQuantileStats) {
        xs.push_back(or_nan(stat_value(insample_stats, row, stat)));
        ys.push_back(or_nan(stat_value(outsample_stats, row, stat)));
    }
    // The identity line spans the present extremes of both samples.
    const double lo =
        std::fmin(or_nan(stat_value(insample_stats, row, "min")), or_nan(stat_value(outsample_stats, row, "min")));
    // `fmin` and `fmax` ignore a NaN operand: with the insample maximum missing and 3.0 outsample,
    // `hi` is 3.0. The result is NaN only if both are missing.
    const double hi =
        std::fmax(or_nan(stat_value(insample_stats, row, "max")), or_nan(stat_value(outsample_stats, row, "max")));
    std::vector<double> line;
    // Without both ends the line stays empty; the plot call still runs and keeps its legend entry.
    if (!std::isnan(lo) && !std::isnan(hi)) line = core::evenly_spaced(lo, hi, kIdentityPoints);
    // Copies are handed over here because `xs` and `ys` are read again for the annotations.
    py::array xa = owned_array(std::vector<double>(xs)), ya = owned_array(std::vector<double>(ys));
    py::array la = owned_array(std::move(line));
    ax.attr("plot")(xa, ya, py::arg("marker") = "o", py::arg("markersize") = kMarkerSize,
                    py::arg("label") = "quantiles", py::arg("color") = colors[0]);
    ax.attr("plot")(la, la, py::arg("linestyle") = "--", py::arg("label") = "identity line",
                    py::arg("color") = colors[1]);
    style_legend(ax, "upper left");
    int sign = -1;
    // The sign flips in the loop header, so a skipped point flips it too. "min" is named 8 points
    // below its marker, "1%" 8 above, "5%" below again, which keeps the names of close neighbours
    // apart.
    for (std::size_t k = 0; k < xs.size(); ++k, sign = -sign) {
        if (std::isnan(xs[k]) || std::isnan(ys[k])) continue;  // a point without a value gets no name
        ax.attr("annotate")(kQuantileStats[k], py::make_tuple(xs[k], ys[k]),
                            py::arg("xytext") = py::make_tuple(0, kAnnotationOffset * sign),
                            py::arg("textcoords") = "offset points", py::arg("fontsize") = kAnnotationFontSize,
                            py::arg("alpha") = kAnnotationAlpha, py::arg("ha") = "center", py::arg("va") = "center");
    }
    ax.attr("set_xlabel")("insample quantiles", py::arg("fontsize") = kLabelFontSize);
    ax.attr("set_ylabel")("outsample quantiles", py::arg("fontsize") = kLabelFontSize);
    ax.attr("set_title")(title);
    style_grid(ax);
}

}  // namespace

void draw_statistics_table(py::handle fig, py::handle gs, py::handle insample_stats, py::handle outsample_stats) {
    py::list colors = tab10();
    py::object ax = fig.attr("add_subplot")(whole_row(gs, 0));
    ax.attr("axis")("off");
    py::list header;
    header.append("dataset");
    header.append("size");
    for (const char* stat : kTableStats) header.append(stat);
    py::list rows;
    rows.append(table_row("insample", insample_stats));
    rows.append(table_row("outsample", outsample_stats));
    // The box from (0, 0) to (1, 1) stretches the table over the whole axes.
    py::object table =
        ax.attr("table")(py::arg("cellText") = rows, py::arg("colLabels") = header, py::arg("loc") = "center",
                         py::arg("cellLoc") = "center", py::arg("bbox") = py::make_tuple(0, 0, 1, 1));
    // Automatic sizing must be off, or matplotlib would replace the font size when it draws.
    table.attr("auto_set_font_size")(false);
    table.attr("set_fontsize")(kTableFontSize);
    for (std::size_t j = 0; j < header.size(); ++j) {
        // Row 0 is the header because column labels were given; the datasets are rows 1 and 2.
        py::object head = table[py::make_tuple(0, j)];
        head.attr("set_facecolor")(colors[kHeaderColour]);
        head.attr("set_text_props")(py::arg("weight") = "bold", py::arg("color") = "white");
        for (int r = 1; r <= 2; ++r) table[py::make_tuple(r, j)].attr("set_facecolor")(kRowFace);
    }
}

void draw_quantile_panels(py::handle fig, py::handle gs, py::handle insample_stats, py::handle outsample_stats) {
    py::list colors = tab10();
    draw_quantile_panel(fig, gs, 0, "y_true", "label quantiles: insample vs outsample", insample_stats, outsample_stats,
                        colors);
    draw_quantile_panel(fig, gs, 1, "y_pred", "signal quantiles: insample vs outsample", insample_stats,
                        outsample_stats, colors);
}

// Adds empty axes without ticks in rows 2 to 6 of the column, so only their frames show.
void draw_blank_column(py::handle fig, py::handle gs, int column) {
    for (int row = kBlankRowsFrom; row < kGridRows; ++row) {
        py::object ax = fig.attr("add_subplot")(cell(gs, row, py::int_(column)));
        ax.attr("set_xticks")(py::list());
        ax.attr("set_yticks")(py::list());
    }
}

void plot_model_performance(const SheetArgs& a) {
    check_path_part(a.ret_col, "label column");
    check_path_part(a.num_iteration, "iteration count");
    check_path_part(a.signal_idx, "signal index");
    check_path_part(a.evaluated_symbol, "symbol");
    // Taken from the outsample table and used for both datasets, so the insample table needs the
    // same decay columns.
    const std::vector<double> multipliers = decay_multipliers(a.outsample_df);
    // Adds the column to the tables passed in, not to copies, and has to happen before the
    // statistics table reads "median".
    for (py::handle stats : {a.insample_stats_df, a.outsample_stats_df}) stats["median"] = stats["50%"];
    py::object fig = new_figure(kWidth, kHeight);
    // Starts with a space because it follows the label column in both the title and the content
    // text, as in " ni100 s0 X".
    const py::str key =
        join_text({py::str(" ni"), a.num_iteration, py::str(" s"), a.signal_idx, py::str(" "), a.evaluated_symbol});
    draw_and_save(
        fig,
        [&] {
            py::list ratios;
            for (double r : kHeightRatios) ratios.append(r);
            py::object gs = py::module_::import("matplotlib.gridspec")
                                .attr("GridSpec")(kGridRows, kGridColumns, py::arg("figure") = fig,
                                                  py::arg("height_ratios") = ratios, py::arg("hspace") = kRowSpace);
            draw_statistics_table(fig, gs, a.insample_stats_df, a.outsample_stats_df);
            draw_quantile_panels(fig, gs, a.insample_stats_df, a.outsample_stats_df);
            const DatasetPass passes[] = {{"insample", 0, a.insample_df, a.insample_stats_df, multipliers},
                                          {"outsample", 1, a.outsample_df, a.outsample_stats_df, multipliers}};
            for (const DatasetPass& pass : passes) {
                if (py::len(pass.sample_df) == 0) {
                    draw_blank_column(fig, gs, pass.column);
                } else {
                    draw_dataset_panels(fig, gs, pass);
                }
            }
            draw_title(fig, {a.model_name, py::str(" "), a.ret_col, key, py::str(": model performance")}, kTitleY);
        },
        join_text({a.ret_col, key, py::str(" model performance")}),
        sheet_path(a.output_dir, a.model_name, a.ret_col, a.evaluated_symbol, a.num_iteration, a.signal_idx));
}

}  // namespace rq::bind::model
