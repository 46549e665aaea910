// The figure step of a report: the tables each figure is drawn from, built from the record,
// and the figure writers called in the order label column, iteration count, signal index,
// symbol ("overall" first), in this process or on drawing processes (report_workers.cpp).
#include "bind/calls.h"
#include "bind/model/report.h"
#include "bind/own.h"

namespace rq::bind::model {

namespace {

py::object pandas() { return py::module_::import("pandas"); }

py::object table_of_lists(py::handle lists) { return pandas().attr("DataFrame")(lists); }

// One row per feature with its "gain" and "split", largest gain first; features of equal
// gain keep the record's order.
py::object importance_table(py::handle by_feature) {
    py::list columns;
    columns.append("gain");
    columns.append("split");
    py::object df = pandas()
                        .attr("DataFrame")
                        .attr("from_dict")(by_feature, py::arg("orient") = "index", py::arg("columns") = columns);
    return df.attr("sort_values")("gain", py::arg("ascending") = false, py::arg("kind") = "stable");
}

py::object sample_table(py::handle sample, py::handle ni, py::handle s) {
    py::list parts;
    parts.append(sample["y_true"]);
    parts.append(sample["y_true_decay"]);
    parts.append(sample["y_pred"][ni][s]);
    return pandas().attr("concat")(parts, py::arg("axis") = 1);
}

py::object stats_table(py::handle sample, py::handle ni, py::handle s, py::handle key) {
    py::dict rows;
    rows["y_true"] = sample["y_true_stats"][key];
    rows["y_pred"] = sample["y_pred_stats"][ni][s][key];
    return pandas().attr("DataFrame").attr("from_dict")(rows, py::arg("orient") = "index");
}

// The rows of one symbol, always as a table: a symbol with a single row still gets a sheet.
py::object symbol_rows(py::handle df, py::handle symbol) {
    py::object level = df.attr("index").attr("get_level_values")(1);
    return df.attr("loc")[level.attr("__eq__")(symbol)];
}

// The rows of one symbol through the model namespace once a driver replaced its slicing.
py::object symbol_slice(py::handle df, py::handle symbol) {
    if (own_function("_model", "slice_symbol_data")) return symbol_rows(df, symbol);
    return calls::slice_symbol_data(df, symbol);
}

}  // namespace

namespace {

// Every figure of the report, in the order label column, iteration count, signal index, symbol
// ("overall" first), each handed to `each` with its tables built as it comes.
void for_each_figure(py::handle self, py::handle model_evaluations, const std::function<void(FigureCall)>& each) {
    py::object output_dir = self.attr("output_dir");
    py::object model_name = self.attr("model_name");
    py::object basic = model_evaluations["basic"];
    py::object ret_cols = basic["ret_cols"];
    py::object counts = basic["num_iterations"];
    py::object signals = basic["signal_idxs"];
    py::object symbols = basic["evaluated_symbols"];
    for (py::handle ret_col : ret_cols) {
        py::object details = model_evaluations["details"][ret_col];
        py::object metric = details["metric_over_iterations"];
        each({"plot_metric_over_iterations",
              py::make_tuple(table_of_lists(metric["train"]), table_of_lists(metric["test"]), output_dir, model_name,
                             ret_col, counts)});
        for (py::handle n : counts) {
            const py::str ni = join_text({py::str("ni"), n});
            each({"plot_feature_importance",
                  py::make_tuple(importance_table(details["importance"][ni]), output_dir, model_name, ret_col, n)});
            for (py::handle i : signals) {
                const py::str s = join_text({py::str("s"), i});
                py::object insample = details["insample"], outsample = details["outsample"];
                py::object insample_df = sample_table(insample, ni, s);
                py::object outsample_df = sample_table(outsample, ni, s);
                each({"plot_model_performance",
                      py::make_tuple(insample_df, outsample_df, stats_table(insample, ni, s, py::str("overall")),
                                     stats_table(outsample, ni, s, py::str("overall")), output_dir, model_name, ret_col,
                                     n, i, "overall")});
                for (py::handle symbol : symbols) {
                    py::object insample_symbol = symbol_slice(insample_df, symbol);
                    py::object outsample_symbol = symbol_slice(outsample_df, symbol);
                    py::object insample_stats = stats_table(insample, ni, s, symbol);
                    py::object outsample_stats = stats_table(outsample, ni, s, symbol);
                    each({"plot_model_performance",
                          py::make_tuple(insample_symbol, outsample_symbol, insample_stats, outsample_stats, output_dir,
                                         model_name, ret_col, n, i, symbol)});
                }
            }
        }
    }
}

// The number of figures `for_each_figure` hands over, from the record's lists alone.
std::size_t figure_count(py::handle model_evaluations) {
    py::object basic = model_evaluations["basic"];
    const std::size_t sheets = py::len(basic["signal_idxs"]) * (1 + py::len(basic["evaluated_symbols"]));
    return py::len(basic["ret_cols"]) * (1 + py::len(basic["num_iterations"]) * (1 + sheets));
}

}  // namespace

void save_plots(py::handle self, py::handle model_evaluations) {
    check_record_names(model_evaluations, {.symbols = true, .counts = true, .signals = true});
    const std::size_t processes = drawing_processes(self, figure_count(model_evaluations));
    if (processes <= 1) {
        for_each_figure(self, model_evaluations, [&](const FigureCall& call) { self.attr(call.writer)(*call.args); });
        return;
    }
    std::vector<FigureCall> calls;
    for_each_figure(self, model_evaluations, [&](FigureCall call) { calls.push_back(std::move(call)); });
    draw_in_processes(calls, processes);
}

}  // namespace rq::bind::model
