// The objectives' per-sample loops, compiled so that they vectorize: the selects that
// keep IEEE special values in fast_exp are only if-converted when floating-point
// comparisons are known not to trap, which holds here (no trap is ever enabled).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-trapping-math")
#endif

#include "core/loss/objectives.h"

namespace rq::core::loss {

namespace {

// `Kind` is a template parameter with static functions, so the loop body carries no choice of
// loss. The __restrict qualifiers are a promise by the caller: grad and hess must not overlap each
// other or the inputs.
template <class Kind, class Y>
void pnl_loop(const Y* y, const double* f, std::size_t n, PnlParams p, double* __restrict grad,
              double* __restrict hess) {
    for (std::size_t i = 0; i < n; ++i) {
        grad[i] = Kind::grad(static_cast<double>(y[i]), f[i], p);
        // The plain loss's gradient depends on the score only through its sign, so its true second
        // derivative is 0 away from zero. A constant 1 gives a usable positive hessian instead.
        hess[i] = 1.0;
    }
}

// Chooses the loss once per call, outside the loop. For the plain loss with y = 0.5, fee 0.1 and a
// positive score, the gradient is -(0.5 - 0.1) = -0.4.
template <class Y>
void pnl_dispatch(PnlKind kind, const Y* y, const double* f, std::size_t n, PnlParams p, double* grad, double* hess) {
    switch (kind) {
        case PnlKind::Plain: pnl_loop<PnlLoss>(y, f, n, p, grad, hess); break;
        case PnlKind::Soft: pnl_loop<SoftPnlLoss>(y, f, n, p, grad, hess); break;
        case PnlKind::Normalized: pnl_loop<NormalizedPnlLoss>(y, f, n, p, grad, hess); break;
    }
}

// Four separate output columns, so that the compiler sees they cannot overlap.
template <class Kind, class Y>
void nll_loop(const Kind k, const Y* __restrict y, const double* __restrict f0, const double* __restrict f1,
              std::size_t n, double* __restrict g0, double* __restrict g1, double* __restrict h0,
              double* __restrict h1) {
#pragma GCC ivdep
    // The derivatives go to locals first and are stored afterwards, which keeps the reference
    // parameters apart from the output columns. For the normal loss with y = 3, f0 = 1 and f1 = 0,
    // m1 is 2 and m2 about 1, so the gradients are about -2 and -1.5 and the hessians about 1 and
    // 2.
    for (std::size_t i = 0; i < n; ++i) {
        const double m1 = static_cast<double>(y[i]) - f0[i];
        const double m2 = common::fast_exp(f1[i]);
        double a, b, c, d;
        k.derivatives(m1, m2, a, b, c, d);
        g0[i] = a;
        g1[i] = b;
        h0[i] = c;
        h1[i] = d;
    }
}

// Splits each column-major buffer at n into the mean's column and the log spread's, so grad and
// hess must each hold 2n values.
template <class Y>
void nll_dispatch(NllKind kind, double dof, const Y* y, const double* f0, const double* f1, std::size_t n, double* grad,
                  double* hess) {
    if (kind == NllKind::Normal) nll_loop(NormalNll{}, y, f0, f1, n, grad, grad + n, hess, hess + n);
    else nll_loop(StudentTNll{dof}, y, f0, f1, n, grad, grad + n, hess, hess + n);
}

}  // namespace

RQ_VECTOR_KERNEL void pnl_gradient(PnlKind kind, const float* y, const double* f, std::size_t n, PnlParams p,
                                   double* grad, double* hess) {
    pnl_dispatch(kind, y, f, n, p, grad, hess);
}
RQ_VECTOR_KERNEL void pnl_gradient(PnlKind kind, const double* y, const double* f, std::size_t n, PnlParams p,
                                   double* grad, double* hess) {
    pnl_dispatch(kind, y, f, n, p, grad, hess);
}

RQ_VECTOR_KERNEL void nll_gradient(NllKind kind, double dof, const float* y, const double* f0, const double* f1,
                                   std::size_t n, double* grad, double* hess) {
    nll_dispatch(kind, dof, y, f0, f1, n, grad, hess);
}
RQ_VECTOR_KERNEL void nll_gradient(NllKind kind, double dof, const double* y, const double* f0, const double* f1,
                                   std::size_t n, double* grad, double* hess) {
    nll_dispatch(kind, dof, y, f0, f1, n, grad, hess);
}

void nll_signals(const double* f0, const double* f1, std::size_t n, double* out) {
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = f0[i];
        // f1 is the log of the squared scale, hence the root: f0 = 1 with f1 = ln 4 gives 1 / 2 =
        // 0.5.
        out[n + i] = f0[i] / std::sqrt(std::exp(f1[i]));
    }
}

}  // namespace rq::core::loss
