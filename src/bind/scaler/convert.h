// Conversion at the `scaler` component's boundary: tables and series read as float64 cells,
// the symbols of their rows, limits read from the host's statistics and results rebuilt in
// the caller's form.
#pragma once

#include "bind/common.h"
#include "bind/frame.h"
#include "bind/groups.h"
#include "bind/interop.h"
#include "core/common/numeric.h"

#include <pybind11/numpy.h>

#include <cstddef>
#include <functional>
#include <vector>

namespace rq::bind::scaler {

// A table or series with its values as float64 cells in their own memory order.
struct Table {
    py::object source;  // the caller's object
    bool is_series = false;
    py::object index;
    py::list columns;  // a series' one column is its name (0 when it has none)
    HeldView cells;
};

bool is_series(py::handle data);

// Limits are matched to columns by name, so every column needs a name of its own.
py::list column_names(py::handle data);

Table as_table(py::handle data);

// Symbols of the rows: index level 1, one per row.
Groups sorted_row_symbols(py::handle index, std::size_t rows);

// A 2-d array of limits as a column-major float64 view (copies only when needed).
HeldView limits_view(py::handle limits);

// The table form of `data`: a series becomes its one-column table.
py::object table_object(const Table& t);

py::object rebuild(const Table& t, std::vector<double>&& values);

// Every axis of length one dropped from the table form: one column gives a series named by
// it, one row of several columns a series over the column names, one cell the bare number.
py::object squeeze(const Table& t, const py::object& result);

py::dict rows_to_dict(const std::vector<py::object>& rows, const py::list& columns,
                      const std::function<py::object(std::size_t, std::size_t)>& cell);

// Limits of each distinct symbol of the data, one row per symbol of `symbols` and one
// column per column of the data, matched by name. A symbol without a row, or a column
// that none of the symbols' rows has a limit for, fails the lookup; limits of a column
// the data lacks are refused; a column missing from some rows only reads NaN there (no
// limit on that side).
struct LimitTable {
    std::vector<double> values;  // row-major, symbols x columns
    std::size_t cols = 0;
};

py::dict as_dict(py::handle obj, const char* what);

// Position of each column name among the data's columns.
py::dict column_positions(const py::list& columns);

// Limits of the data's columns from one row of the statistics, by name; `has_limit`
// marks the columns the row has a limit for, `unknown` keeps a name the data lacks.
void read_limit_row(py::handle row, const py::dict& pos, double* out, std::vector<char>& has_limit,
                    py::object& unknown);

LimitTable limit_table(py::handle mapping, const Groups& symbols, const py::list& columns);

// One row of limits per row of data, picked by symbol.
py::array pick_limit_rows(py::handle mapping, const Groups& symbols, const py::list& columns);

void check_limit_shape(std::size_t rows, std::size_t cols, const Table& t);

}  // namespace rq::bind::scaler
