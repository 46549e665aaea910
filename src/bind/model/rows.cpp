// Row positions, gathered parts, index groups and per-symbol scores of long tables.
#include "bind/model/run.h"

#include "core/model/gather.h"

#include <cmath>
#include <utility>

namespace rq::bind::model {

// Splits a long table's rows by label and timestamp into row positions, then reads columns back at
// those positions. Positions from label_rows pass through check_label_rows, which refuses splits
// training cannot use, and the gather functions apply them to views from table_column, so they are
// valid only for a table with the same row order. The group helpers work on the index alone, and
// symbol_scores joins such groups to a score dictionary.
HeldView table_column(py::handle table, py::handle column) {
    py::object series = table.attr("__getitem__")(column);
    // a column holding text the number conversion refuses is named
    HeldView values = in_context(py::str(column), [&] { return strided_values(series); });
    // A repeated name makes pandas return a DataFrame, whose shape has two entries instead of one.
    if (py::len(series.attr("shape")) != 1) {
        throw py::value_error("column " + py::str(column).cast<std::string>() + " is not unique");
    }
    return values;
}

LabelRows label_rows(py::handle table, py::handle ret_col, std::int64_t last_insample_ts) {
    const HeldView label = table_column(table, ret_col);
    const auto ts = index_as_int64(table.attr("index").attr("get_level_values")(0));
    LabelRows rows;
    for (std::size_t i = 0; i < ts.size(); ++i) {
        // A row without a label joins neither part: with last_insample_ts 20, timestamps 10, 20,
        // 30 and labels 1, NaN, 3 give train {0} and test {2}.
        if (std::isnan(label.at(i, 0))) continue;
        (ts[i] <= last_insample_ts ? rows.train : rows.test).push_back(i);
    }
    return rows;
}

void raise_unfitted_symbol(py::handle symbol, py::handle ret_col) {
    throw py::value_error("symbol " + py::repr(symbol).cast<std::string>() + " has rows of " +
                          py::str(ret_col).cast<std::string>() +
                          " only out of sample, so it has no per-symbol scaler limits or initial scores; shared "
                          "limits and initial scores avoid it");
}

void check_label_rows(py::handle index, const LabelRows& rows, py::handle ret_col, bool per_symbol,
                      const std::string& split_note) {
    const std::string label = py::str(ret_col);
    if (rows.train.empty()) {
        throw py::value_error("no in-sample row carries " + label + ": nothing to train on" + split_note);
    }
    if (rows.test.empty()) {
        throw py::value_error("no out-of-sample row carries " + label +
                              ": the split date leaves no rows to validate on" + split_note);
    }
    if (!per_symbol) return;
    // Only labelled in-sample rows count as fitted, so a symbol whose in-sample labels are all NaN
    // is refused if it has a label later. The reverse, a symbol only in sample, passes.
    py::set fitted(distinct_symbols(index.attr("take")(positions_array(rows.train))));
    for (auto s : distinct_symbols(index.attr("take")(positions_array(rows.test)))) {
        if (!fitted.contains(s)) raise_unfitted_symbol(s, ret_col);
    }
}

py::object gather_frame(py::handle table, py::handle columns, const std::vector<std::size_t>& rows, py::handle index) {
    // Keeps the converted columns alive while gather_rows reads them through `views`; both lists
    // follow the order of `columns`, which the frame's header relies on.
    std::vector<HeldView> held;
    std::vector<core::common::ConstView> views;
    for (auto column : columns) {
        held.push_back(table_column(table, column));
        views.push_back(held.back());
    }
    auto out = empty_matrix(rows.size(), views.size());
    core::model::gather_rows(views, rows, out.mutable_data());
    return make_dataframe(out, index, root_global("pd").attr("Index")(columns, py::arg("dtype") = "object"));
}

py::object gather_series(py::handle table, py::handle column, const std::vector<std::size_t>& rows, py::handle index) {
    const HeldView values = table_column(table, column);
    std::vector<double> out(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) out[i] = values.at(rows[i], 0);
    return make_series(std::move(out), index, column);
}

py::array positions_array(const std::vector<std::size_t>& rows) {
    return owned_array(std::vector<std::int64_t>(rows.begin(), rows.end()));
}

Groups level_groups(py::handle index, int level) {
    return sorted_groups(index.attr("get_level_values")(level), "the index holds a missing timestamp or symbol");
}

Groups first_seen_symbols(py::handle index) { return appearance_groups(index.attr("get_level_values")(1)); }

// Rows B, A, B grouped by first appearance have uniques B, A and codes 0, 1, 0; scores {A: 0.1, B:
// 0.2} then give per_symbol [0.2, 0.1], so row i's score is per_symbol[codes[i]].
SymbolScores symbol_scores(py::handle score_dict, Groups&& symbols) {
    SymbolScores out;
    for (auto symbol : symbols.uniques) {
        // Checked before the lookup so that the error names the symbol instead of surfacing as a
        // bare KeyError.
        if (!score_dict.contains(symbol)) refuse_unseen_symbol(symbol, "initial score");
        out.per_symbol.append(score_dict[symbol]);
    }
    out.codes = std::move(symbols.codes);
    return out;
}

py::list distinct_symbols(py::handle index) {
    // pandas' unique does not sort, which is what keeps the order of first occurrence.
    return py::list(root_global("pd").attr("unique")(index.attr("get_level_values")(1)));
}

}  // namespace rq::bind::model
