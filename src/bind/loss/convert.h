// Conversion at the `loss` component's boundary: labels, weights and scores read as arrays
// of floats and checked, and metric sums given back as the host's list.
#pragma once

#include "bind/common.h"
#include "bind/interop.h"
#include "core/loss/objectives.h"

#include <pybind11/numpy.h>

#include <cstddef>
#include <optional>

namespace rq::bind::loss {

// A 1-d run of floats read without copying when it is already float32 or float64
// (LightGBM hands float32 labels and weights to the objective and the metric). Not a
// HeldView: that view holds float64 only, so it would copy every float32 label.
struct Floats {
    const float* f32 = nullptr;
    const double* f64 = nullptr;
    std::size_t n = 0;
    py::object owner;
};

Floats read_floats(py::handle obj);

template <class Fn>
auto visit(const Floats& a, Fn&& fn) {
    return a.f32 ? fn(a.f32) : fn(a.f64);
}

// Weights that may be absent (none): the visitor then sees a null double pointer.
template <class Fn>
auto visit_weights(const std::optional<Floats>& w, Fn&& fn) {
    if (!w) return fn(static_cast<const double*>(nullptr));
    return visit(*w, fn);
}

std::optional<Floats> read_weights(py::handle obj);

// Scores of a one-output loss: one per sample, as a vector or a single column.
py::array_t<double, py::array::c_style | py::array::forcecast> scores_1d(py::handle y_pred);

py::array_t<double, py::array::f_style | py::array::forcecast> scores_2d(py::handle y_pred);

void check_length(std::size_t got, std::size_t n, const char* what);

[[noreturn]] void raise_zero_weights();

// Weighted mean of sums as numpy's average: plain mean without weights.
double weighted_mean(double sum, double weight_sum, bool weighted);

py::list metric_list(py::handle name, const core::loss::MetricSums& s, bool weighted);

// Labels and weights of an initial score: equal in length and all numbers (a NaN would
// turn the score into NaN, or into 0 for the PnL losses, without a word).
struct LabelsAndWeights {
    Floats y, w;
};

void check_numbers(const Floats& a, const char* what);

LabelsAndWeights read_labels_and_weights(py::handle y_true, py::handle weight);

// Weighted mean (numpy average) and weighted population variance of the labels.
struct Moments {
    double mean = 0.0;
    double var = 0.0;
};

Moments label_moments(py::handle y_true, py::handle weight);

}  // namespace rq::bind::loss
