// The join of a run's daily tables: stacked in date order, then sorted by timestamp and symbol.
#include "bind/interop.h"
#include "bind/parallel/parallel.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace rq::bind::parallel {

namespace {

// Whether pandas' sort_index finds `index` in order before it sorts anything: in order by its
// values and, for a MultiIndex, with levels in order too (it reorders the levels first).
bool sort_finds_in_order(py::handle index) {
    if (!is_truthy(index.attr("is_monotonic_increasing"))) return false;
    if (!py::isinstance(index, root_global("pd").attr("MultiIndex"))) return true;
    for (py::handle level : index.attr("levels"))
        if (!is_truthy(level.attr("is_monotonic_increasing"))) return false;
    return true;
}

// Whether the stacked table is as sort_index's copy of a table in order would be: tables
// stacked, one block per dtype, each a C-ordered numpy array viewing no part's arrays (the
// stack of a single non-empty table views that table's).
bool stacked_as_copied(py::handle stacked, const py::list& parts) {
    py::object pd = root_global("pd");
    py::object ndarray = root_global("np").attr("ndarray");
    py::object may_share_memory = root_global("np").attr("may_share_memory");
    if (!py::isinstance(stacked, pd.attr("DataFrame"))) return false;
    for (py::handle part : parts)
        if (!py::isinstance(part, pd.attr("DataFrame"))) return false;
    py::object manager = stacked.attr("_mgr");
    if (!is_truthy(manager.attr("is_consolidated")())) return false;
    for (py::handle block : manager.attr("blocks")) {
        py::object values = block.attr("values");
        if (!py::isinstance(values, ndarray) || !is_truthy(values.attr("flags").attr("c_contiguous"))) return false;
        for (py::handle part : parts) {
            for (py::handle its : part.attr("_mgr").attr("blocks")) {
                py::object its_values = its.attr("values");
                if (py::isinstance(its_values, ndarray) && is_truthy(may_share_memory(values, its_values)))
                    return false;
            }
        }
    }
    return true;
}

// Whether `part` stacks row by row under `columns`: a plain float64 table with exactly these
// columns, so that concat would give its rows, value for value, in one float64 block beside the
// others'.
bool stacks_by_rows(py::handle part, py::handle columns) {
    return is_plain_float_table(part) && is_truthy(part.attr("columns").attr("identical")(columns));
}

// A part's rows, row labels and columns, and where it was handed over, what the run's file holds
// of it (none for a part the result held).
struct Part {
    std::size_t rows = 0;
    py::object index, columns;
    std::optional<HandedTable> handed;
};

Part part_of(py::handle part, const Handover& handover) {
    if (std::optional<HandedTable> handed = handover.handed(part))
        return {handed->rows, handed->index, handed->columns, std::move(handed)};
    return {static_cast<std::size_t>(py::len(part)), part.attr("index"), part.attr("columns"), std::nullopt};
}

// The stack of `parts` as concat makes it, built a part at a time: each part's values are copied
// (or read from the run's file) into their rows of the stack's one block and the part is let go,
// so that the run's process does not hold the dates' tables twice. None where the parts are fewer
// than two, have no row or column, or some part does not stack row by row.
py::object stack_by_rows(py::list& parts, const Handover& handover) {
    if (parts.size() < 2) return py::none();
    std::vector<Part> shapes;
    for (py::handle part : parts) shapes.push_back(part_of(part, handover));
    py::object columns = shapes[0].columns;
    if (py::len(columns) == 0) return py::none();
    std::size_t rows = 0;
    py::list later_indexes;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // a handed table was checked plain where it was handed
        const bool stacks = shapes[i].handed ? is_truthy(shapes[i].columns.attr("identical")(columns))
                                             : stacks_by_rows(parts[i], columns);
        if (!stacks) return py::none();
        rows += shapes[i].rows;
        if (i > 0) later_indexes.append(shapes[i].index);
    }
    if (rows == 0) return py::none();
    // the row labels as concat joins them
    py::object index = shapes[0].index.attr("append")(later_indexes);
    // its pages faulted in as the parts are copied in, not zeroed ahead in huge pages, which a
    // busy machine compacts its memory to find
    const std::size_t cols = py::len(columns);
    auto block = std::make_unique_for_overwrite<double[]>(rows * cols);
    double* values = block.get();
    py::array by_row = owned_matrix(std::move(block), rows, cols);
    std::size_t at = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::size_t n = shapes[i].rows;
        if (const std::optional<HandedTable>& handed = shapes[i].handed) {
            handover.read(*handed, values + at, rows);
            handover.release(*handed);
        } else {
            by_row.attr("__setitem__")(py::slice(at, at + n, 1), parts[i].attr("to_numpy")(py::arg("copy") = false));
        }
        parts[i] = py::none();
        at += n;
    }
    parts.attr("clear")();
    return root_global("pd").attr("DataFrame")(by_row, py::arg("index") = index, py::arg("columns") = columns,
                                               py::arg("copy") = false);
}

}  // namespace

bool is_plain_float_table(py::handle table) {
    if (!py::type::of(table).is(root_global("pd").attr("DataFrame"))) return false;
    if (py::len(table.attr("attrs")) != 0 || !is_truthy(table.attr("flags").attr("allows_duplicate_labels")))
        return false;
    py::object manager = table.attr("_mgr");
    if (!is_truthy(manager.attr("is_single_block"))) return false;
    py::object dtype = manager.attr("blocks")[py::int_(0)].attr("dtype");
    return dtype.equal(root_global("np").attr("dtype")("float64"));
}

py::object stack_sorted(py::list& parts, const Handover& handover) {
    py::object stacked = stack_by_rows(parts, handover);
    bool as_copied = !stacked.is_none();
    if (!as_copied) {
        // concat takes the handed tables as the DataFrames they were
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (std::optional<HandedTable> handed = handover.handed(parts[i])) parts[i] = handover.frame(*handed);
        }
        stacked = root_global("pd").attr("concat")(parts, py::arg("axis") = 0);
        as_copied = stacked_as_copied(stacked, parts);
    }
    // Where the stack is in order already, sort_index would return a whole copy of it, and the
    // stack, new and held by no one else, is that copy. The parts are let go once stacked.
    const bool in_order = as_copied && sort_finds_in_order(stacked.attr("index"));
    parts.attr("clear")();
    return in_order ? stacked : stacked.attr("sort_index")();
}

}  // namespace rq::bind::parallel
