/*
 * Computes graph operations on column-major blocks, where row i of column j sits at j * rows + i.
 * Arithmetic is one loop per scalar function over a CellSpan, shifts and fills walk one column at
 * a time, and windowed operations hand whole blocks and the time grid on. op_def looks up the
 * function and flags of an operation; a table row sets either run or cells, never both.
 */
#include "core/families/operations.h"

#include "core/common/fill.h"
#include "core/rolling/statistics.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace rq::core::families {

namespace {

using Args = std::span<const double* const>;
using Outs = std::span<double* const>;

// ---- cell by cell ----------------------------------------------------------------

double add(double x, double y) { return x + y; }
double sub(double x, double y) { return x - y; }
double mul(double x, double y) { return x * y; }
double div(double x, double y) { return x / y; }
// Operands are swapped, since this is the scalar less the cell: x 0.2 with s 1 gives 0.8.
double scalar_sub(double x, double s) { return s - x; }
double log_of(double x) { return std::log(x); }
double exp_of(double x) { return std::exp(x); }
double abs_of(double x) { return std::fabs(x); }
// NaN compares false: no sign
double positive(double x) { return x > 0 ? 1.0 : 0.0; }
double negative(double x) { return x < 0 ? 1.0 : 0.0; }

// F is a template argument, so each operation gets its own loop with the call open to inlining.
// Cell i is read before it is written, which lets out be the buffer of x or y.
template <double (*F)(double, double)>
void binary(const CellSpan& c) {
    for (std::size_t i = 0; i < c.n; ++i) c.out[i] = F(c.x[i], c.y[i]);
}

template <double (*F)(double, double)>
void with_scalar(const CellSpan& c) {
    for (std::size_t i = 0; i < c.n; ++i) c.out[i] = F(c.x[i], c.scalar);
}

template <double (*F)(double)>
void unary(const CellSpan& c) {
    for (std::size_t i = 0; i < c.n; ++i) c.out[i] = F(c.x[i]);
}

// Running sums of the open interval divided by the elapsed fraction of their interval.
void adjust(const CellSpan& c) { rolling::rescale_running(c.x, c.factors, c.n, c.out); }

// ---- column by column -------------------------------------------------------------

void row_time(const OpContext& c, Args, Outs o) {
    const std::size_t rows = c.grid.rows;
    for (std::size_t j = 0; j < c.grid.cols; ++j) {
        double* out = o[0] + j * rows;
        for (std::size_t i = 0; i < rows; ++i) out[i] = static_cast<double>(c.grid.ts[i]);
    }
}

void shift_rows(const OpContext& c, Args a, Outs o) {
    const std::size_t rows = c.grid.rows;
    // Clamped to 0..rows, so a negative shift copies the column as it is and a shift past its end
    // gives all NaN. With 5 rows and shift 2 the result is NaN, NaN, x0, x1, x2.
    const std::size_t k = std::min(rows, static_cast<std::size_t>(std::max(0L, c.node.shift)));
    for (std::size_t j = 0; j < c.grid.cols; ++j) {
        const double* x = a[0] + j * rows;
        double* out = o[0] + j * rows;
        // The head is overwritten before the tail is copied, so out must not share the buffer of
        // x; the table marks ShiftRows as not in place.
        std::fill(out, out + k, kNaN);
        std::copy(x, x + (rows - k), out + k);
    }
}

void fill_forward(const OpContext& c, Args a, Outs o) {
    const std::size_t rows = c.grid.rows;
    for (std::size_t j = 0; j < c.grid.cols; ++j) common::forward_fill(a[0] + j * rows, rows, o[0] + j * rows);
}

void rise_level(const OpContext& c, Args a, Outs o) {
    const std::size_t rows = c.grid.rows;
    for (std::size_t j = 0; j < c.grid.cols; ++j) {
        const double* x = a[0] + j * rows;
        double* out = o[0] + j * rows;
        // Holds the rounded value of the latest rise, NaN until there is one: 10.2, 10.6, 10.4,
        // 12.5 gives NaN, 11, 11, 12. Row i reads x[i - 1] after out[i - 1] is written, so this
        // cannot run in place.
        double level = kNaN;
        for (std::size_t i = 0; i < rows; ++i) {
            // a NaN on either side is no rise
            if (i > 0 && x[i] - x[i - 1] > 0) level = std::nearbyint(x[i]);  // ties to even
            out[i] = level;
        }
    }
}

// ---- whole windows -----------------------------------------------------------------

// Every windowed value of a family: over completed intervals, the open one blended in.
void statistic(const OpContext& c, Args a, Outs o) {
    const rolling::StatParams params = stat_params(c.node, c.merge_step, c.grid.nan_limit);
    const std::size_t rows = c.grid.rows, cols = c.grid.cols;
    auto view = [&](std::size_t i) {
        // An argument the node does not have becomes an empty view, null with no rows or columns.
        const double* p = i < a.size() ? a[i] : nullptr;
        return common::ConstView{p, p ? rows : 0, p ? cols : 0};
    };
    std::vector<common::OutView> outs;
    for (double* p : o) outs.emplace_back(p, rows, cols);
    rolling::calculate(params, *c.time_grid, view(0), view(1), view(2), view(3), outs.data());
}

void linear_fit(const OpContext& c, Args a, Outs o) {
    hours_fit(c.grid, *c.time_grid, c.merge_step, c.node.window, a[0], a[1], o[0], o[1], o[2]);
}

void kernel(const OpContext& c, Args a, Outs o) {
    (*c.node.kernel)(c.grid, std::vector<const double*>(a.begin(), a.end()), std::vector<double*>(o.begin(), o.end()));
}

// Relies on Pick being the last enumerator. kTable has two rows fewer, as Input and Pick have
// none; an operation added without its row would leave a blank entry at the end, not a compile
// error.
constexpr std::size_t kOps = static_cast<std::size_t>(Op::Pick) + 1;

struct OpRow {
    Op op;
    OpDef def;
};

// In place: a cell-by-cell operation or a column pass that reads a row before writing it.
constexpr std::array<OpRow, kOps - 2> kTable = {{
    {Op::RowTimeNs, {row_time, false, false, false}},
    {Op::Add, {nullptr, true, false, false, binary<add>}},
    {Op::Sub, {nullptr, true, false, false, binary<sub>}},
    {Op::Mul, {nullptr, true, false, false, binary<mul>}},
    {Op::Div, {nullptr, true, false, false, binary<div>}},
    {Op::AddScalar, {nullptr, true, false, false, with_scalar<add>}},
    {Op::MulScalar, {nullptr, true, false, false, with_scalar<mul>}},
    {Op::DivScalar, {nullptr, true, false, false, with_scalar<div>}},
    {Op::ScalarSub, {nullptr, true, false, false, with_scalar<scalar_sub>}},
    {Op::Log, {nullptr, true, false, false, unary<log_of>}},
    {Op::Exp, {nullptr, true, false, false, unary<exp_of>}},
    {Op::IsPositive, {nullptr, true, false, false, unary<positive>}},
    {Op::IsNegative, {nullptr, true, false, false, unary<negative>}},
    {Op::Abs, {nullptr, true, false, false, unary<abs_of>}},
    {Op::ShiftRows, {shift_rows, false, false, false}},
    {Op::FillForward, {fill_forward, true, false, false}},
    {Op::RiseLevel, {rise_level, false, false, false}},
    {Op::Adjust, {nullptr, true, false, true, adjust}},
    {Op::Stat, {statistic, false, true, false}},
    {Op::LinearFit, {linear_fit, false, true, false}},
    {Op::Kernel, {kernel, false, false, false}},
}};

}  // namespace

rolling::StatParams stat_params(const Node& n, long merge_step, double nan_limit) {
    rolling::StatParams params;
    params.type = n.stat;
    params.merge_step = merge_step;
    params.rolling_step = n.window;
    params.interpolate = true;
    // A NaN q means the node sets none, and the default of StatParams stays.
    if (!std::isnan(n.q)) params.q = n.q;
    params.nan_limit = nan_limit;
    rolling::validate(params);
    return params;
}

const OpDef& op_def(Op op) {
    for (const OpRow& row : kTable)
        if (row.op == op) return row.def;
    // Reached for Input and Pick, which have no row.
    throw std::logic_error("the evaluator runs this operation itself");
}

}  // namespace rq::core::families
