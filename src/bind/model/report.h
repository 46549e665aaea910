// The report writer `ModelEvaluator`: results folders, meta files, booster files and the
// three kinds of figures, drawn off-screen and written through `save_data`.
#pragma once

#include "bind/common.h"
#include "bind/frame.h"
#include "bind/folders/results_folder.h"

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace rq::bind::model {

// ---- paths (the model folder and its rule: bind/results_folder.h) -------------------

// Refuses a path part (label column, symbol, count, signal index) that would lead outside
// its folder, with ValueError.
void check_path_part(py::handle part, const char* what);
// Refuses an evaluated symbol that `check_path_part` refuses or that is "overall".
void check_symbol(py::handle symbol);
// The symbols of a table as the report names them: a numpy integer is taken as the integer it
// is (the meta files' keys must be plain values); a symbol that is neither text nor an integer
// is refused with TypeError naming it, one that `check_symbol` refuses with its ValueError.
py::list symbol_names(py::handle symbols);
// Refuses with ValueError two different symbols whose folders would have the same name
// (1 and "1"), naming both.
void check_distinct_folders(py::handle symbols);
// Which lists of a record a writer turns into paths.
struct NameLists {
    bool symbols = false;
    bool counts = false;
    bool signals = false;
    bool model_keys = false;
};
// Checks every label column of the record and the lists `which` names, before anything is
// written.
void check_record_names(py::handle model_evaluations, NameLists which);

// The report's figure files inside the model folder, each checked to lie within it.
py::str metric_figure_path(py::handle output_dir, py::handle model_name, py::handle ret_col);
py::str importance_figure_path(py::handle output_dir, py::handle model_name, py::handle ret_col,
                               py::handle num_iteration);
py::str sheet_path(py::handle output_dir, py::handle model_name, py::handle ret_col, py::handle symbol,
                   py::handle num_iteration, py::handle signal_idx);

// ---- figures ------------------------------------------------------------------------

// Styling shared by the report's figures.
inline constexpr int kLabelFontSize = 14;
inline constexpr int kTitleFontSize = 16;
inline constexpr int kMarkerSize = 5;
// Size (inches) and title height of the metric and importance figures.
inline constexpr double kWideWidth = 24.0;
inline constexpr double kWideHeight = 12.0;
inline constexpr double kWideTitleY = 0.92;

// A new figure on its own Agg canvas: never registered with pyplot, so it opens no window,
// needs no display and leaves the caller's backend and current figure alone.
py::object new_figure(double width, double height);
// The ten colours of the "tab10" list.
py::list tab10();
// The shared legend style; with `lines`, a legend of just those lines and their labels.
// Returns the legend.
py::object style_legend(py::handle ax, const char* loc, py::handle lines = py::handle());
// The shared grid style.
void style_grid(py::handle ax);
// A figure text made from names (model, label column, symbol, metric, feature): the parts
// joined, each undecodable byte of a name (the surrogate os.fsdecode makes of it) shown
// escaped, caf\xe9, since the plotting library cannot draw a lone surrogate. Paths keep the
// real bytes.
py::str drawn_text(std::initializer_list<py::handle> parts);
// The figure's bold title, drawn_text of `parts`, at height `y`.
void draw_title(py::handle fig, std::initializer_list<py::handle> parts, double y);
// Runs `draw`, then writes the figure with `save_data`; the figure is released (cleared and
// its canvas buffer dropped) whether the drawing and writing succeed or fail.
void draw_and_save(py::handle fig, const std::function<void()>& draw, py::handle content, py::handle path);

// A figure a drawing process of the report drew: its file's bytes as `save_data` would write
// them, its content name and path, for the report's own process to write.
struct DrawnFigure {
    py::object rendered;
    py::object content;
    py::object path;
};
// While in force on a thread (a drawing process's task), `draw_and_save` keeps the figure it
// drew, rendered, instead of writing it.
class FigureCapture : public Innermost<FigureCapture> {
public:
    static const FigureCapture* current() { return innermost(); }
    mutable std::optional<DrawnFigure> drawn;
};

// A number of a statistics table, or nothing when it is none or not a number.
std::optional<double> stat_value(py::handle stats_df, const char* row, const char* column);
// A column of a table as float64 values.
std::vector<double> column_values(py::handle df, py::handle column);

// ---- the writers --------------------------------------------------------------------

void make_results_dirs(py::handle self, py::handle model_evaluations);
void write_meta_files(py::handle self, py::handle model_evaluations);
void save_raw_model(py::handle self, py::handle model_evaluations);
void save_models(py::handle self, py::handle model_evaluations);
void save_plots(py::handle self, py::handle model_evaluations);

// ---- drawing processes (report_workers.cpp) -----------------------------------------

// One figure of `save_plots`: the name of the evaluator's method that draws it and its arguments.
struct FigureCall {
    const char* writer;
    py::tuple args;
};
// How many processes draw `figures` figures of a report for `self`: every core the process may
// use (its affinity, a container's CPU limit), as joblib counts them, lowered by joblib's
// configured n_jobs; 1, drawing in this process, where a figure writer, the symbol slicing or
// the file writer was replaced, the plotting library's writer was changed in this process,
// joblib's backend is not its default process one, or this process may start none.
std::size_t drawing_processes(py::handle self, std::size_t figures);
// Draws `calls` on `processes` worker processes, each figure written by this process as it
// arrives, in whatever order they finish.
void draw_in_processes(const std::vector<FigureCall>& calls, std::size_t processes);
void define_drawing_worker();

void plot_metric_over_iterations(py::handle train_df, py::handle test_df, py::handle output_dir, py::handle model_name,
                                 py::handle ret_col, py::handle num_iterations);
void plot_feature_importance(py::handle importance_df, py::handle output_dir, py::handle model_name, py::handle ret_col,
                             py::handle num_iteration);

struct SheetArgs {
    py::handle insample_df, outsample_df, insample_stats_df, outsample_stats_df;
    py::handle output_dir, model_name, ret_col, num_iteration, signal_idx, evaluated_symbol;
};
void plot_model_performance(const SheetArgs& args);

// The sheet's parts, drawn onto `fig` and its 7 x 2 grid `gs`.
void draw_statistics_table(py::handle fig, py::handle gs, py::handle insample_stats, py::handle outsample_stats);
void draw_quantile_panels(py::handle fig, py::handle gs, py::handle insample_stats, py::handle outsample_stats);
void draw_blank_column(py::handle fig, py::handle gs, int column);
struct DatasetPass {
    const char* dataset_type;
    int column;
    py::handle sample_df;
    py::handle stats_df;
    const std::vector<double>& decay_multipliers;
};
void draw_dataset_panels(py::handle fig, py::handle gs, const DatasetPass& pass);

void define_model_evaluator(Body& body);
void define_report_entry(Body& body);

}  // namespace rq::bind::model
