// The engine kernels, defined at the head of loading before any component body.
#include "bind/engine/args.h"
#include "bind/frame.h"
#include "bind/interop.h"
#include "core/engine/first_hitting_time.h"
#include "core/engine/rolling_weighted_quantile.h"
#include "core/common/weighted_quantile.h"

#include <stdexcept>
#include <string>

namespace rq::bind {

namespace {

using engine::Buffer;
using engine::double_arg;
using engine::Elem;
using engine::int32_arg;

[[noreturn]] void invalid(const std::string& message) { throw py::value_error(message); }

double weighted_quantile(py::handle values, py::handle weights, py::handle n_total, py::handle q) {
    Buffer vb(values, "values", Elem::Float64, 1);
    Buffer wb(weights, "weights", Elem::Float64, 1);
    const std::int32_t n = int32_arg(n_total);
    const double level = double_arg(q);
    const auto v = vb.view<double>();
    const auto w = wb.view<double>();
    if (n < 0) invalid("n_total must not be negative, got " + std::to_string(n));
    const auto count = static_cast<std::size_t>(n);
    if (count > v.rows || count > w.rows) {
        invalid("n_total (" + std::to_string(n) + ") exceeds the length of values (" + std::to_string(v.rows) +
                ") or weights (" + std::to_string(w.rows) + ")");
    }
    core::common::WeightedQuantile wq;
    return wq([&](std::size_t k) { return v.at(k, 0); }, [&](std::size_t k) { return w.at(k, 0); }, count, level);
}

py::object rolling_weighted_quantile(py::handle df_values, py::handle cdf_values, py::handle merge_step,
                                     py::handle rolling_step, py::handle q, py::handle min_periods,
                                     py::handle start_idx) {
    Buffer db(df_values, "df_values", Elem::Float64, 2);
    Buffer cb(cdf_values, "cdf_values", Elem::Float64, 2);
    core::engine::RollingQuantileParams p{int32_arg(merge_step), int32_arg(rolling_step), double_arg(q),
                                          int32_arg(min_periods), int32_arg(start_idx)};
    const auto df = db.view<double>();
    const auto cdf = cb.view<double>();
    if (p.merge_step == 0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "integer division or modulo by zero");
        throw py::error_already_set();
    }
    if (p.merge_step < 0) invalid("merge_step must be at least 1, got " + std::to_string(p.merge_step));
    if (p.rolling_step < 0) invalid("rolling_step must not be negative, got " + std::to_string(p.rolling_step));
    if (p.min_periods < 1) invalid("min_periods must be at least 1, got " + std::to_string(p.min_periods));
    if (p.start_idx < 0) invalid("start_idx must not be negative, got " + std::to_string(p.start_idx));
    if (cdf.rows < df.rows || cdf.cols < df.cols) {
        invalid("cdf_values (" + std::to_string(cdf.rows) + " x " + std::to_string(cdf.cols) +
                ") is smaller than df_values (" + std::to_string(df.rows) + " x " + std::to_string(df.cols) + ")");
    }
    auto result = core::engine::rolling_weighted_quantile(df, cdf, p);
    return owned_matrix(std::move(result), df.rows, df.cols);
}

py::object first_hitting_time(py::handle tvalues, py::handle log_pvalues, py::handle threshold, py::handle sign) {
    Buffer tb(tvalues, "tvalues", Elem::Int64, 1);
    Buffer pb(log_pvalues, "log_pvalues", Elem::Float64, 2);
    const double thr = double_arg(threshold);
    const std::int32_t sgn = int32_arg(sign);
    const auto t = tb.view<std::int64_t>();
    const auto lp = pb.view<double>();
    if (t.rows < lp.rows) {
        invalid("tvalues holds " + std::to_string(t.rows) + " times for " + std::to_string(lp.rows) +
                " rows of log_pvalues");
    }
    auto result = core::engine::first_hitting_time(t, lp, thr, sgn);
    return owned_matrix(std::move(result), lp.rows, lp.cols);
}

}  // namespace

void define_engine_kernels(Body& body) {
    body.def("calculate_weighted_quantile(double[:] values, double[:] weights, int n_total, double q) -> double",
             weighted_quantile);
    body.def(
        "calculate_rolling_weighted_quantile(double[:, :] df_values, double[:, :] cdf_values, int merge_step, "
        "int rolling_step, double q, int min_periods, int start_idx) -> double[:, :]",
        rolling_weighted_quantile);
    body.def(
        "find_first_hitting_time(long[:] tvalues, double[:, :] log_pvalues, double threshold, int sign) -> "
        "long[:, :]",
        first_hitting_time);
}

}  // namespace rq::bind
