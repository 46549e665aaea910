// Per-sample gradients, hessians and metric sums of the custom losses. Labels and
// weights come as float or double (LightGBM hands its own float32 copies to the
// objective); scores are double. Each routine is one pass over the samples and writes
// only into the caller's output buffers.
#pragma once

#include "core/common/fastmath.h"

#include <cmath>
#include <cstddef>

namespace rq::core::loss {

// numpy's sign, without branches (scores change sign at random, which a branch mispredicts).
inline double sign_of(double x) {
    const double s = static_cast<double>(x > 0.0) - static_cast<double>(x < 0.0);
    return std::isnan(x) ? x : s;
}

// ---- PnL losses (one output; the hessian is the caller's array of ones) ----------

struct PnlParams {
    double fee = 0.0;
    double sensitivity = 1.0;
};

struct PnlLoss {
    static double loss(double y, double f, const PnlParams& p) { return -1.0 * (y * f - p.fee * std::fabs(f)); }
    static double grad(double y, double f, const PnlParams& p) { return -1.0 * (y - p.fee * sign_of(f)); }
};

struct SoftPnlLoss {
    static double loss(double y, double f, const PnlParams& p) {
        const double pos = std::tanh(p.sensitivity * f);
        return -1.0 * (y * pos - p.fee * std::fabs(pos));
    }
    static double grad(double y, double f, const PnlParams& p) {
        const double pos = common::fast_tanh(p.sensitivity * f);
        return (-1.0 * (y - p.fee * sign_of(pos))) * (p.sensitivity * (1.0 - pos * pos));
    }
};

struct NormalizedPnlLoss {
    static double loss(double y, double f, const PnlParams& p) {
        const double sf = p.sensitivity * f;
        const double normalizer = 1.0 + sf * sf;
        return (-1.0 * (y * f - p.fee * std::fabs(f))) / normalizer;
    }
    static double grad(double y, double f, const PnlParams& p) {
        const double sf = p.sensitivity * f;
        const double normalizer = 1.0 + sf * sf;
        const double a = (y - p.fee * sign_of(f)) / normalizer;
        const double b = ((y * f - p.fee * std::fabs(f)) * 2.0) * (p.sensitivity * p.sensitivity) * f;
        return -1.0 * (a - b / (normalizer * normalizer));
    }
};

enum class PnlKind { Plain, Soft, Normalized };

// grad and hess: n values each (hess is all ones). Defined in objective_kernels.cpp.
void pnl_gradient(PnlKind kind, const float* y, const double* f, std::size_t n, PnlParams p, double* grad,
                  double* hess);
void pnl_gradient(PnlKind kind, const double* y, const double* f, std::size_t n, PnlParams p, double* grad,
                  double* hess);

// Sums for the weighted means of a metric: sum(w * loss), sum(w * r^2), sum(w).
struct MetricSums {
    double loss = 0.0;
    double l2 = 0.0;
    double weight = 0.0;
};

// `w` may be null: every weight is 1.
template <class Kind, class Y, class W>
MetricSums pnl_metric(const Y* y, const double* f, const W* w, std::size_t n, const PnlParams& p) {
    MetricSums s;
    for (std::size_t i = 0; i < n; ++i) {
        const double yi = static_cast<double>(y[i]);
        const double wi = w ? static_cast<double>(w[i]) : 1.0;
        const double r = yi - f[i];
        s.loss += wi * Kind::loss(yi, f[i], p);
        s.l2 += wi * (r * r);
        s.weight += wi;
    }
    return s;
}

// ---- Likelihood losses (two outputs: mean mu, log spread s) ----------------------

// Normal: derivatives of (s + r^2 / exp(s)) / 2 with r = y - mu.
struct NormalNll {
    void derivatives(double m1, double m2, double& g1, double& g2, double& h1, double& h2) const {
        const double inv = 1.0 / m2;  // one division per sample
        const double q = m1 * m1 * inv;
        g1 = -m1 * inv;
        g2 = (1.0 - q) * 0.5;
        h1 = inv;
        h2 = q * 0.5;
    }
    double loss(double m1, double m2) const { return (m1 * m1 / m2 + std::log(m2)) / 2.0; }
};

// Student-t with dof degrees of freedom: derivatives of
// ((dof + 1) * ln(r^2 + dof * exp(s)) - dof * s) / 2.
struct StudentTNll {
    double dof = 0.0;
    void derivatives(double m1, double m2, double& g1, double& g2, double& h1, double& h2) const {
        const double sq = m1 * m1;
        const double inv = 1.0 / (sq + dof * m2);  // one division per sample
        const double inv2 = inv * inv;
        g1 = -(dof + 1.0) * m1 * inv;
        g2 = dof * (m2 - sq) * inv * 0.5;
        h1 = (dof + 1.0) * (dof * m2 - sq) * inv2;
        h2 = dof * (dof + 1.0) * sq * m2 * inv2 * 0.5;
    }

    double loss(double m1, double m2) const {
        return ((dof + 1.0) * std::log(m1 * m1 + dof * m2) - dof * std::log(m2)) / 2.0;
    }
};

enum class NllKind { Normal, StudentT };

// f0, f1: the two score columns; grad and hess: column-major n x 2 buffers. `dof` is
// read by the t loss only. Defined in objective_kernels.cpp.
void nll_gradient(NllKind kind, double dof, const float* y, const double* f0, const double* f1, std::size_t n,
                  double* grad, double* hess);
void nll_gradient(NllKind kind, double dof, const double* y, const double* f0, const double* f1, std::size_t n,
                  double* grad, double* hess);

// The likelihood losses' signals from their scores f0 (mean) and f1 (log spread): the mean,
// and the mean per unit of spread, f0 / sqrt(exp(f1)). `out` is column-major n x 2.
void nll_signals(const double* f0, const double* f1, std::size_t n, double* out);

template <class Kind, class Y, class W>
MetricSums nll_metric(const Kind& k, const Y* y, const double* f0, const double* f1, const W* w, std::size_t n) {
    MetricSums s;
    for (std::size_t i = 0; i < n; ++i) {
        const double wi = w ? static_cast<double>(w[i]) : 1.0;
        const double m1 = static_cast<double>(y[i]) - f0[i];
        const double m2 = std::exp(f1[i]);
        s.loss += wi * k.loss(m1, m2);
        s.l2 += wi * (m1 * m1);
        s.weight += wi;
    }
    return s;
}

// ---- LightGBM's built-in regression objectives: per-sample loss values -----------

enum class BuiltinGroup { SquaredError, Huber, Fair, AbsoluteError, Pinball };

inline double builtin_sample_loss(BuiltinGroup g, double r, double alpha, double fair_c) {
    switch (g) {
        case BuiltinGroup::SquaredError: return r * r;
        case BuiltinGroup::Huber: {
            const double a = std::fabs(r);
            return a <= alpha ? r * r / 2.0 : alpha * a - alpha * alpha / 2.0;
        }
        case BuiltinGroup::Fair: {
            const double x = std::fabs(r) / fair_c;
            return fair_c * fair_c * (x - std::log(1.0 + x));
        }
        case BuiltinGroup::AbsoluteError: return std::fabs(r);
        case BuiltinGroup::Pinball: return r <= 0.0 ? (alpha - 1.0) * r : alpha * r;
    }
    return 0.0;
}

template <class Y, class W>
MetricSums builtin_metric(BuiltinGroup g, const Y* y, const double* f, const W* w, std::size_t n, double alpha,
                          double fair_c) {
    MetricSums s;
    for (std::size_t i = 0; i < n; ++i) {
        const double wi = w ? static_cast<double>(w[i]) : 1.0;
        s.loss += wi * builtin_sample_loss(g, static_cast<double>(y[i]) - f[i], alpha, fair_c);
        s.weight += wi;
    }
    return s;
}

}  // namespace rq::core::loss
