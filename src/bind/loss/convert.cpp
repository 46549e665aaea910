/*
 * Turns Python labels, weights and scores into typed C++ views, rejects wrong shapes, lengths and
 * NaN, and builds metric results for Python. Labels and weights travel as Floats, whose owner
 * keeps the buffer behind the raw pointer alive; visit then picks the float or double code path.
 * Failures surface as Python exceptions.
 */
#include "bind/loss/convert.h"
#include "core/loss/initial_score.h"

#include <cmath>
#include <string>
#include <utility>

namespace rq::bind::loss {

Floats read_floats(py::handle obj) {
    Floats r;
    if (py::isinstance<py::array>(obj)) {
        auto a = py::reinterpret_borrow<py::array>(obj);
        // Only a one-dimensional, C-contiguous float32 array is borrowed as it stands, because
        // readers step through the pointer without strides. A slice such as a[::2] falls through
        // to the double path.
        if (a.ndim() == 1 && a.dtype().is(py::dtype::of<float>()) && (a.flags() & py::array::c_style)) {
            r.f32 = static_cast<const float*>(a.data());
            r.n = static_cast<std::size_t>(a.shape(0));
            r.owner = std::move(a);
            return r;
        }
    }
    auto arr = c_array<double>(obj);
    r.f64 = arr.data();
    r.n = static_cast<std::size_t>(arr.size());
    // The pointer taken above stays valid after the move, since moving hands over the reference
    // and not the buffer.
    r.owner = std::move(arr);
    return r;
}
std::optional<Floats> read_weights(py::handle obj) {
    // None becomes nullopt, which stays distinct from an empty weight array.
    if (obj.is_none()) return std::nullopt;
    return read_floats(obj);
}

// Scores of a one-output loss: one per sample, as a vector or a single column.
py::array_t<double, py::array::c_style | py::array::forcecast> scores_1d(py::handle y_pred) {
    auto arr = c_array<double>(y_pred);
    // Shapes (5,) and (5, 1) pass, while (5, 2) is refused.
    if (arr.ndim() > 2 || (arr.ndim() == 2 && arr.shape(1) != 1)) {
        throw py::value_error("scores of a one-output loss must hold one value per sample, not an array of shape " +
                              py::cast<std::string>(py::str(arr.attr("shape"))));
    }
    return arr;
}

py::array_t<double, py::array::f_style | py::array::forcecast> scores_2d(py::handle y_pred) {
    // Column-major order makes each of the two score columns one contiguous run.
    auto arr = f_array<double>(y_pred);
    if (arr.ndim() != 2 || arr.shape(1) != 2) {
        throw py::index_error("scores must be an array of two columns (one row per sample)");
    }
    return arr;
}

void check_length(std::size_t got, std::size_t n, const char* what) {
    if (got != n) {
        throw py::value_error(std::string(what) + " has " + std::to_string(got) + " values for " + std::to_string(n) +
                              " samples");
    }
}

[[noreturn]] void raise_zero_weights() {
    PyErr_SetString(PyExc_ZeroDivisionError, "Weights sum to zero, can't be normalized");
    throw py::error_already_set();
}

// Weighted mean of sums as numpy's average: plain mean without weights.
double weighted_mean(double sum, double weight_sum, bool weighted) {
    // Only the weighted case raises on a zero sum; an unweighted zero goes on to the
    // floating-point division.
    if (weighted && weight_sum == 0.0) raise_zero_weights();
    return sum / weight_sum;
}

py::list metric_list(py::handle name, const core::loss::MetricSums& s, bool weighted) {
    py::list out;
    // The trailing false is LightGBM's "higher is better" flag, so both values count as losses to
    // minimise.
    out.append(py::make_tuple(name, weighted_mean(s.loss, s.weight, weighted), false));
    out.append(py::make_tuple("l2", weighted_mean(s.l2, s.weight, weighted), false));
    return out;
}
void check_numbers(const Floats& a, const char* what) {
    // The generic lambda is compiled for float and for double. Infinities pass this test.
    const bool has_nan = visit(a, [&](auto p) {
        for (std::size_t i = 0; i < a.n; ++i) {
            if (std::isnan(p[i])) return true;
        }
        return false;
    });
    if (has_nan) throw py::value_error(std::string(what) + " hold NaN: an initial score needs numbers");
}

LabelsAndWeights read_labels_and_weights(py::handle y_true, py::handle weight) {
    // Weights are mandatory here: None is not mapped to "absent" as read_weights does.
    LabelsAndWeights r{read_floats(y_true), read_floats(weight)};
    check_length(r.w.n, r.y.n, "weight");
    check_numbers(r.y, "labels");
    check_numbers(r.w, "weights");
    return r;
}
Moments label_moments(py::handle y_true, py::handle weight) {
    const auto [y, w] = read_labels_and_weights(y_true, weight);
    Moments m;
    double sw = 0.0;
    // The nested visits cover the four float and double pairings of labels and weights. The call
    // fills sw and m by reference, so sw can be tested only afterwards.
    visit(y,
          [&](auto yp) { visit(w, [&](auto wp) { core::loss::weighted_moments(yp, wp, y.n, sw, m.mean, m.var); }); });
    if (sw == 0.0) raise_zero_weights();
    return m;
}

}  // namespace rq::bind::loss
