// Body of the `loss` component: its imports, namespace bindings and definitions, and the
// flow of each call; conversion lives in convert.cpp.
#include "bind/shapes.h"
#include "bind/calls.h"
#include "bind/common.h"
#include "bind/frame.h"
#include "bind/groups.h"
#include "bind/interop.h"
#include "bind/loss/convert.h"
#include "bind/loss/outputs.h"
#include "bind/own.h"
#include "bind/step_names.h"
#include "core/common/setting_check.h"
#include "core/loss/initial_score.h"
#include "core/loss/objectives.h"
#include "core/loss/weighted_quantile.h"
#include "core/scaler/limits.h"

#include <pybind11/numpy.h>

#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace rq::bind {

namespace {

using namespace rq::bind::loss;
namespace loss = core::loss;

// Model outputs (and signals) of the one-output losses and of the likelihood losses.
constexpr int kOneOutput = 1;
// The likelihood losses' two outputs are the location and the log spread, in the order
// nll_init_score gives their starting scores.
constexpr int kTwoOutputs = 2;

// ---- the Loss base ---------------------------------------------------------------

void init_loss(py::handle self, py::object name, py::object init_method, py::object init_score_bounds,
               py::object is_init_score_shared, py::object pred_count, py::object signal_count) {
    // The constructors of the losses below all end up here. The values are kept as plain Python
    // attributes and read back at each call, so a class derived in Python, or a later assignment,
    // can change them.
    self.attr("name") = std::move(name);
    self.attr("init_method") = std::move(init_method);
    self.attr("init_score_bounds") = std::move(init_score_bounds);
    self.attr("is_init_score_shared") = std::move(is_init_score_shared);
    self.attr("pred_count") = std::move(pred_count);
    self.attr("signal_count") = std::move(signal_count);
}

// [(None, None)] * count: no bound on any output.
py::list unbounded_pairs(int count) {
    // L-BFGS-B wants one (low, high) pair for each variable, and None leaves that side open.
    py::list out;
    for (int k = 0; k < count; ++k) out.append(py::make_tuple(py::none(), py::none()));
    return out;
}

// NaN would compare false at every step of the search and pick the first value.
double weighted_quantile(py::handle values, py::handle weight, double quantile) {
    auto v = c_array<double>(values);
    auto w = c_array<double>(weight);
    check_length(static_cast<std::size_t>(w.size()), static_cast<std::size_t>(v.size()), "weight");
    if (std::isnan(quantile)) throw py::value_error("quantile is NaN");
    // The weights are searched for NaN but the values are not: a caller whose labels may hold NaN
    // has to check them first, as builtin_init_score does.
    for (py::ssize_t i = 0; i < w.size(); ++i) {
        if (std::isnan(w.data()[i])) throw py::value_error("weights hold NaN");
    }
    return core::weighted_quantile_no_interp(v.data(), w.data(), static_cast<std::size_t>(v.size()), quantile);
}

// A constant prediction x for n samples: 1-d when there is one output, else n x outputs.
py::array constant_prediction(py::handle x, std::size_t outputs, std::size_t n) {
    // For x = (0.1, -2), two outputs and n = 3 this gives a 3 x 2 matrix with 0.1 down the first
    // column and -2 down the second. One output gives a flat array, the shape in which the
    // one-output losses read their scores.
    auto xs = c_array<double>(x);
    std::vector<double> values =
        loss::constant_prediction({xs.data(), static_cast<std::size_t>(xs.size())}, outputs, n);
    if (outputs == 1) return owned_array(std::move(values));
    return owned_matrix(std::move(values), n, outputs);
}

// The loss's model outputs, whole and at least 0 whatever a loss built on this base set.
std::size_t output_count(py::handle self) {
    const std::int64_t n = whole_number(self.attr("pred_count"), "pred_count");
    core::common::check_setting(static_cast<double>(n), "pred_count", core::common::Bound::NonNegative);
    return static_cast<std::size_t>(n);
}

// Searches for the constant prediction with the lowest metric, starting from init_guess. The value
// comes from the loss's own feval and the slope from its own objective, both looked up on the
// object, so a loss derived in Python is searched with its overrides. The two must describe the
// same loss, or the search is led astray.
py::object init_score_numerical(py::handle self, py::handle y_true, py::handle weight, py::handle init_guess) {
    const std::size_t pred_count = output_count(self);
    py::object bounds = self.attr("init_score_bounds");
    auto w = c_array<double>(weight);
    const auto n = static_cast<std::size_t>(w.size());
    // y_true is converted only to compare its length with the weights; the dataset is given the
    // original object.
    check_length(static_cast<std::size_t>(c_array<double>(y_true).size()), n, "y_true");
    // A dataset without features: it is there to carry the label and the weight that feval and
    // objective read from it.
    py::object dataset =
        root_global("lgb").attr("Dataset")(py::none(), py::arg("label") = y_true, py::arg("weight") = weight);
    // The callbacks own what they use, by reference count or by copy, since as Python objects they
    // are not tied to this call's stack.
    auto self_obj = py::reinterpret_borrow<py::object>(self);
    auto candidate = [pred_count, n](py::handle x) { return constant_prediction(x, pred_count, n); };
    py::cpp_function fun([self_obj, dataset, candidate](py::handle x) -> py::object {
        py::object metric = self_obj.attr("feval")(candidate(x), dataset);
        // feval returns a list of (name, value, higher-is-better) entries, and the minimizer needs
        // the value of the first.
        return metric[py::int_(0)][py::int_(1)];
    });
    py::cpp_function jac([self_obj, dataset, candidate, w, n, pred_count](py::handle x) -> py::object {
        py::object grad_obj = self_obj.attr("objective")(candidate(x), dataset)[py::int_(0)];
        auto grad = f_array<double>(grad_obj);
        // The core reads the gradient through a bare pointer, so its size is checked first: n = 3
        // with two outputs needs 6 entries.
        check_length(static_cast<std::size_t>(grad.size()), n * pred_count, "the objective's gradient");
        // Every sample gets the same prediction x, so the slope of the weighted mean loss is the
        // weighted mean of the samples' gradients. Gradients 1 and 3 with weights 1 and 3 give (1
        // + 9) / 4 = 2.5. Weights that add up to zero have no mean and raise.
        std::optional<std::vector<double>> avg = loss::weighted_gradient_means(grad.data(), w.data(), n, pred_count);
        if (!avg) raise_zero_weights();
        if (pred_count == 1) return py::float_((*avg)[0]);
        return owned_array(std::move(*avg));
    });
    // The bounds are the loss's init_score_bounds, one pair for each output, so the search stays
    // in the range the constructor set.
    py::object result = root_global("minimize")(fun, init_guess, py::arg("method") = "L-BFGS-B", py::arg("jac") = jac,
                                                py::arg("bounds") = bounds);
    // A search that does not converge is no error: the analytical guess is used instead.
    if (is_truthy(result.attr("success"))) {
        py::list out;
        for (auto v : result.attr("x")) out.append(py::float_(py::cast<double>(v)));
        return out;
    }
    // A new list: the caller's guess is never handed back as the same object.
    PyObject* copy = PySequence_List(init_guess.ptr());
    // Null means that the guess could not be read as a sequence, and the Python error is already
    // set.
    if (!copy) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(copy);
}

// Initial scores per symbol, symbols in ascending order.
template <class ScoreOf>
py::dict per_symbol_scores(const py::array_t<double>& y, const py::array_t<double>& w, py::handle symbol,
                           ScoreOf score_of) {
    // Splits the samples by symbol and scores each part alone, through the same score_of as the
    // shared case.
    const auto n = static_cast<std::size_t>(y.size());
    Groups groups = sorted_groups(symbol);
    check_length(groups.codes.size(), n, "symbol");
    // Lists the row numbers group by group, with start[g] to start[g + 1] marking group g. Codes
    // 1, 0, 1 give starts 0, 1, 3: group 0 holds row 1, group 1 holds rows 0 and 2.
    core::scaler::GroupIndex index = core::scaler::bucket_rows(groups.codes.data(), n, groups.count());
    py::dict out;
    // Counts along with the loop over uniques, which must therefore stand in the order of the
    // codes.
    std::size_t g = 0;
    for (auto sym : groups.uniques) {
        const std::span<const std::size_t> rows(index.order.data() + index.start[g],
                                                index.start[g + 1] - index.start[g]);
        // Copies this symbol's labels and weights, since its rows may be scattered; the copies are
        // then handed to numpy without another one.
        loss::Sample sample = loss::gather_sample(y.data(), w.data(), rows);
        // A symbol's labels can leave its score undefined (zero variance): the error names it.
        out[sym] = in_context("symbol " + py::repr(sym).cast<std::string>(), [&] {
            return score_of(owned_array(std::move(sample.y)), owned_array(std::move(sample.w)));
        });
        ++g;
    }
    return out;
}

// Gives a dictionary from key to a list with one score for each output. The key is "overall" when
// there is no init method or the score is shared, otherwise the symbol.
py::dict init_score_dict(py::handle self, py::handle y_true, py::handle symbol, py::handle weight) {
    py::object method = self.attr("init_method");
    py::object shared = self.attr("is_init_score_shared");
    py::dict out;
    // Without an init method training starts at 0 on each output, and labels, weights and symbols
    // are not looked at.
    if (!is_given(method, "init_method")) {
        py::list zeros;
        for (std::size_t k = 0, m = output_count(self); k < m; ++k) zeros.append(py::int_(0));
        out["overall"] = zeros;
        return out;
    }
    // Both words are compared before any data is read, so a misspelt method fails at once.
    const bool numerical = py::str("numerical").equal(method);
    if (!numerical && !py::str("analytical").equal(method)) {
        throw py::value_error(std::string(step_names::kInitMethodWords));
    }
    // The numerical method refines the analytical score, so a loss that uses it needs an
    // analytical method returning a usable guess; the one of the Loss base returns None. Both are
    // called through the object, so overrides apply.
    auto score_of = [&](py::handle labels, py::handle weights) {
        py::object score = self.attr("calculate_init_score_analytical")(labels, weights);
        if (numerical) score = self.attr("calculate_init_score_numerical")(labels, weights, score);
        return score;
    };
    auto y = c_array<double>(y_true);
    auto w = c_array<double>(weight);
    const auto n = static_cast<std::size_t>(y.size());
    check_length(static_cast<std::size_t>(w.size()), n, "weight");
    // per_symbol_scores compares the symbol length itself. The shared case does so on the next
    // line, although its score does not depend on the symbols, so that mismatched input is refused
    // either way.
    if (!flag_setting(shared, "is_init_score_shared")) return per_symbol_scores(y, w, symbol, score_of);
    check_length(py::len(symbol), n, "symbol");
    out["overall"] = score_of(y, w);
    return out;
}

// ---- built-in objectives -----------------------------------------------------------

std::optional<loss::BuiltinGroup> builtin_group(const std::string& name) {
    using G = loss::BuiltinGroup;
    // Whole names are compared, so "regression_l1" is not caught by "regression". The root
    // variants join the squared-error group: from here on "rmse" and "mse" have the same starting
    // score and the same metric. The name must already be in lower case, as the BuiltinLoss
    // constructor stores it.
    for (const char* n : {"regression", "regression_l2", "l2", "mean_squared_error", "mse", "l2_root",
                          "root_mean_squared_error", "rmse"}) {
        if (name == n) return G::SquaredError;
    }
    if (name == "huber") return G::Huber;
    if (name == "fair") return G::Fair;
    for (const char* n : {"regression_l1", "l1", "mean_absolute_error", "mae"}) {
        if (name == n) return G::AbsoluteError;
    }
    if (name == "quantile") return G::Pinball;
    return std::nullopt;
}

// Starts from the constant that suits the objective: the weighted median for absolute error, the
// weighted alpha quantile for pinball, and the weighted mean for the rest, Huber and Fair
// included. Labels 1, 2 and 10 with equal weights start at 2 for "l1" and at about 4.33 for "l2".
py::list builtin_init_score(py::handle self, py::handle y_true, py::handle weight) {
    const auto name = py::cast<std::string>(self.attr("name"));
    py::object alpha = self.attr("alpha");
    const auto group = builtin_group(name);
    if (!group) {
        throw py::value_error(std::string(step_names::kBuiltinObjectiveWords));
    }
    read_labels_and_weights(y_true, weight);  // the quantiles would sort a NaN label last
    double y = 0.0;
    if (*group == loss::BuiltinGroup::AbsoluteError) {
        y = weighted_quantile(y_true, weight, 0.5);
    } else if (*group == loss::BuiltinGroup::Pinball) {
        // alpha is converted in this branch alone, so the other objectives do not depend on it
        // here.
        y = weighted_quantile(y_true, weight, real_number(alpha, "alpha"));
    } else {
        y = label_moments(y_true, weight).mean;
    }
    py::list out;
    out.append(py::float_(y));
    return out;
}

// Replaces the base calculate_loss, which would call feval, and that is None on a built-in loss.
// Both alpha and fair_c are read whatever the objective, so both attributes must hold numbers.
double builtin_loss_value(py::handle self, py::handle y_pred, py::handle dataset) {
    const auto name = py::cast<std::string>(self.attr("name"));
    const double alpha = real_number(self.attr("alpha"), "alpha");
    const double fair_c = real_number(self.attr("fair_c"), "fair_c");
    Floats y = read_floats(dataset.attr("label"));
    std::optional<Floats> w = read_weights(dataset.attr("weight"));
    auto f = scores_1d(y_pred);
    check_length(static_cast<std::size_t>(f.size()), y.n, "y_pred");
    if (w) check_length(w->n, y.n, "weight");
    // A name outside the groups is measured as pinball loss with alpha, whereas builtin_init_score
    // refuses it.
    const auto group = builtin_group(name).value_or(loss::BuiltinGroup::Pinball);
    // Labels and weights can be stored in different float types. The nested visits pick the types
    // once, outside the loop, and pass typed pointers to the core.
    loss::MetricSums s = visit(y, [&](auto yp) {
        return visit_weights(
            w, [&](auto wp) { return loss::builtin_metric(group, yp, f.data(), wp, y.n, alpha, fair_c); });
    });
    // The core returns sums; the division into a mean is done once, here, and is told whether
    // weights were given.
    return weighted_mean(s.loss, s.weight, w.has_value());
}

// ---- likelihood losses -------------------------------------------------------------

py::tuple nll_objective(loss::NllKind kind, double dof, py::handle y_pred, py::handle dataset) {
    // The weights are not read here. The jac callback of init_score_numerical weights this
    // gradient itself, so applying them here as well would count them twice in the search.
    Floats y = read_floats(dataset.attr("label"));
    // The two outputs lie one after the other in memory: with n = 3, entries 0 to 2 are the first
    // output and 3 to 5 the second. Hence f.data() + n below, and the label count is checked
    // against the rows, not the size.
    auto f = scores_2d(y_pred);
    const auto n = static_cast<std::size_t>(f.shape(0));
    check_length(y.n, n, "label");
    auto grad = recycled_matrix(n, 2);
    auto hess = recycled_matrix(n, 2);
    visit(y, [&](auto yp) {
        loss::nll_gradient(kind, dof, yp, f.data(), f.data() + n, n, grad.mutable_data(), hess.mutable_data());
    });
    return py::make_tuple(grad, hess);
}

// The distribution comes as a type that carries its own parameter, NormalNll with none and
// StudentTNll with dof, so one body serves both. nll_objective takes an enum and a separate dof
// instead.
template <class Kind>
py::list nll_feval(py::handle self, const Kind& kind, py::handle y_pred, py::handle dataset) {
    Floats y = read_floats(dataset.attr("label"));
    std::optional<Floats> w = read_weights(dataset.attr("weight"));
    auto f = scores_2d(y_pred);
    const auto n = static_cast<std::size_t>(f.shape(0));
    check_length(y.n, n, "label");
    if (w) check_length(w->n, n, "weight");
    loss::MetricSums s = visit(y, [&](auto yp) {
        return visit_weights(w, [&](auto wp) { return loss::nll_metric(kind, yp, f.data(), f.data() + n, wp, n); });
    });
    // The entry must keep its value in second place, where calculate_loss and the numerical search
    // look for it.
    return metric_list(self.attr("name"), s, w.has_value());
}

// Writes the signals into a new n x 2 matrix, so the model's raw outputs stay as they were. Both
// likelihood classes use it, and no distribution parameter enters.
py::array nll_signals(py::handle y_preds_raw) {
    auto f = scores_2d(y_preds_raw);
    const auto n = static_cast<std::size_t>(f.shape(0));
    auto out = empty_matrix(n, 2);
    loss::nll_signals(f.data(), f.data() + n, n, out.mutable_data());
    return out;
}

// dof: the t loss's, none for the normal loss.
py::list nll_init_score(py::handle y_true, py::handle weight, std::optional<double> dof) {
    // The first score is the weighted mean of the labels, the second the log of a spread derived
    // from their weighted variance. The factor adapts that variance to the distribution.
    Moments m = label_moments(y_true, weight);
    py::list out;
    out.append(py::float_(m.mean));
    const std::optional<double> factor = loss::spread_factor(dof);
    // Where spread_factor gives nothing for this dof, the log spread starts at 0, which is a
    // spread of 1, and the variance is not used.
    if (!factor) {
        out.append(py::int_(0));
        return out;
    }
    // Constant labels have variance 0 and thus no finite log; that raises instead of starting
    // training at -inf.
    const std::optional<double> spread = loss::log_spread(m.var, *factor);
    if (!spread) {
        throw py::value_error(std::string(dof ? "t_nll" : "normal_nll") +
                              " initial score: the labels have zero weighted variance, so the log spread is -inf");
    }
    out.append(py::float_(*spread));
    return out;
}

// ---- PnL losses --------------------------------------------------------------------

loss::PnlParams pnl_params(py::handle self, bool with_sensitivity) {
    // Read from the object at each call, so a changed fee takes effect at once. The plain loss has
    // no sensitivity attribute, and its callers must pass false or the lookup would fail.
    loss::PnlParams p;
    p.fee = real_number(self.attr("fee"), "fee");
    if (with_sensitivity) p.sensitivity = real_number(self.attr("sensitivity"), "sensitivity");
    return p;
}

// One flat score for each sample, and a gradient and a hessian of the same length. As with the
// likelihood losses, the dataset's weights are not read here.
py::tuple pnl_objective(loss::PnlKind kind, const loss::PnlParams& p, py::handle y_pred, py::handle dataset) {
    Floats y = read_floats(dataset.attr("label"));
    auto f = scores_1d(y_pred);
    const auto n = static_cast<std::size_t>(f.size());
    check_length(y.n, n, "label");
    auto grad = recycled_vector(n);
    auto hess = recycled_vector(n);
    visit(y, [&](auto yp) { loss::pnl_gradient(kind, yp, f.data(), n, p, grad.mutable_data(), hess.mutable_data()); });
    return py::make_tuple(grad, hess);
}

// Kind appears in no argument, so a caller has to name it. It must be the metric that belongs to
// the PnlKind given to pnl_objective.
template <class Kind>
py::list pnl_feval(py::handle self, const loss::PnlParams& p, py::handle y_pred, py::handle dataset) {
    Floats y = read_floats(dataset.attr("label"));
    std::optional<Floats> w = read_weights(dataset.attr("weight"));
    auto f = scores_1d(y_pred);
    const auto n = static_cast<std::size_t>(f.size());
    check_length(y.n, n, "label");
    if (w) check_length(w->n, n, "weight");
    loss::MetricSums s = visit(y, [&](auto yp) {
        return visit_weights(w, [&](auto wp) { return loss::pnl_metric<Kind>(yp, f.data(), wp, n, p); });
    });
    return metric_list(self.attr("name"), s, w.has_value());
}

// The PnL losses' closed-form ratio; none when the weighted mean label does not clear the fee.
std::optional<double> pnl_ratio(py::handle y_true, py::handle weight, double fee) {
    const auto [y, w] = read_labels_and_weights(y_true, weight);
    // Reduces labels and weights to a few sums in one pass, whichever float types the two arrays
    // have.
    const loss::LabelSums sums =
        visit(y, [&](auto yp) { return visit(w, [&](auto wp) { return loss::label_sums(yp, wp, y.n); }); });
    // Checked before the ratio is formed, since weights that add up to zero give no mean label.
    if (sums.weight == 0.0) raise_zero_weights();
    return loss::pnl_ratio(sums, fee);
}

// Turns the closed-form ratio into a raw score for the given kind. For the plain kind the
// sensitivity is not read from the object, and PnlParams keeps its default.
py::list pnl_init_score(py::handle self, py::handle y_true, py::handle weight, loss::PnlKind kind) {
    const loss::PnlParams p = pnl_params(self, kind != loss::PnlKind::Plain);
    const std::optional<double> ratio = pnl_ratio(y_true, weight, p.fee);
    py::list out;
    // When no trade is worth its fee on average, the score starts at 0, the neutral middle of the
    // symmetric bounds.
    if (!ratio) {
        out.append(py::int_(0));
        return out;
    }
    out.append(py::float_(loss::pnl_score(kind, *ratio, p.sensitivity)));
    return out;
}

// The bounds of the loss settings, refused before any training when no sound model could come of
// them: the degrees of freedom and the sensitivity must be positive, the fee at least zero. Text
// or another value that is no real number would fail only inside the objective.
constexpr core::common::Bound kDofBound = core::common::Bound::Positive;
// A fee of exactly 0 is accepted.
constexpr core::common::Bound kFeeBound = core::common::Bound::NonNegative;
constexpr core::common::Bound kSensitivityBound = core::common::Bound::Positive;

// [(-limit / sensitivity, limit / sensitivity)], computed as the interpreter divides.
py::list sensitivity_bounds(int limit, py::handle sensitivity) {
    // Divides the Python objects themselves: a limit of 10 and a sensitivity of 2 would give
    // (-5.0, 5.0). A larger sensitivity narrows the range, so that score times sensitivity stays
    // within the limit.
    py::object lo = true_divide(py::int_(-limit), sensitivity);
    py::object hi = true_divide(py::int_(limit), sensitivity);
    py::list out;
    out.append(py::make_tuple(lo, hi));
    return out;
}

// The fee and the sensitivity of a loss with a sensitivity, read as it is built, named in `where`:
// the sensitivity a real number before the bounds divide by it (0 fails there, with the
// interpreter's ZeroDivisionError), then the fee and the sensitivity in their bounds. Gives the
// bounds.
py::list sensitivity_settings(py::handle fee, py::handle sensitivity, int limit, const std::string& where) {
    const Named named{"sensitivity", where};
    // The conversion runs inside read_setting so that text or another non-number is refused with
    // the setting's name and rule, before it gets to the division.
    read_setting(sensitivity, named, core::common::bound_rule(kSensitivityBound),
                 [&] { real_number(sensitivity, "sensitivity"); });
    py::list bounds = sensitivity_bounds(limit, sensitivity);
    read_number(fee, {"fee", where}, kFeeBound);
    read_number(sensitivity, named, kSensitivityBound);
    return bounds;
}

// The losses with a sensitivity differ only in their kind, metric and bound.
template <class Metric>
void define_sensitivity_pnl(Body& body, const char* cls, loss::PnlKind kind, int limit) {
    // Metric and kind must stand for the same loss: feval uses the first, the objective and the
    // starting score use the second, and nothing checks that they agree. The lambdas capture limit
    // and kind by value because they are called long after this function has returned.
    const std::string c = cls;
    body.class_(cls, "Loss")
        .method(c + ".__init__(self, name, init_method, is_init_score_shared, fee, sensitivity)",
                [limit](py::handle self, py::object name, py::object init_method, py::object shared, py::object fee,
                        py::object sensitivity) {
                    // Done before an attribute is set, so a refused number leaves no half-built
                    // loss. The empty `where` makes the message name the setting by its key alone.
                    py::list bounds = sensitivity_settings(fee, sensitivity, limit, {});
                    init_loss(self, std::move(name), std::move(init_method), bounds, std::move(shared),
                              py::int_(kOneOutput), py::int_(kOneOutput));
                    self.attr("fee") = std::move(fee);
                    self.attr("sensitivity") = std::move(sensitivity);
                })
        .method(c + ".calculate_init_score_analytical(self, y_true, weight)",
                [kind](py::handle self, py::handle y_true, py::handle weight) {
                    return pnl_init_score(self, y_true, weight, kind);
                })
        .method(c + ".objective(self, y_pred, dataset)",
                [kind](py::handle self, py::handle y_pred, py::handle dataset) {
                    return pnl_objective(kind, pnl_params(self, true), y_pred, dataset);
                })
        .method(c + ".feval(self, y_pred, dataset)",
                [](py::handle self, py::handle y_pred, py::handle dataset) {
                    return pnl_feval<Metric>(self, pnl_params(self, true), y_pred, dataset);
                })
        .done();
}

// ---- definitions -------------------------------------------------------------------

void define_loss_base(Body& body) {
    // The analytical score, objective and feval return None here and are meant to be replaced. The
    // numerical search, calculate_init_score and calculate_loss are built on them through the
    // object, so a subclass that supplies those three gets the rest from this class.
    body.class_("Loss")
        .method(
            "Loss.__init__(self, name, init_method, init_score_bounds, is_init_score_shared, pred_count, "
            "signal_count)",
            &init_loss)
        .static_method("Loss.calculate_weighted_quantile(values, weight, quantile)", &weighted_quantile)
        .method("Loss.calculate_init_score_analytical(self, y_true, weight)",
                [](py::handle, py::handle, py::handle) { return py::none(); })
        .method("Loss.calculate_init_score_numerical(self, y_true, weight, init_guess)", &init_score_numerical)
        .method("Loss.calculate_init_score(self, y_true, symbol, weight)", &init_score_dict)
        .method("Loss.objective(self, y_pred, dataset)", [](py::handle, py::handle, py::handle) { return py::none(); })
        .method("Loss.feval(self, y_pred, dataset)", [](py::handle, py::handle, py::handle) { return py::none(); })
        .method("Loss.calculate_loss(self, y_pred, dataset)",
                [](py::handle self, py::handle y_pred, py::handle dataset) -> py::object {
                    // The value of the first metric entry, without its name and direction.
                    return self.attr("feval")(y_pred, dataset)[py::int_(0)][py::int_(1)];
                })
        .method("Loss.calculate_signals(self, y_preds_raw)",
                [](py::handle, py::handle y_preds_raw) -> py::object {
                    // Copied, so a change to the signals does not reach the raw predictions. This
                    // suits losses whose output is already the signal; the likelihood losses
                    // replace it.
                    return root_global("np").attr("array")(y_preds_raw, py::arg("copy") = true);
                })
        .done();
}

void define_builtin_loss(Body& body) {
    // Stands for an objective that LightGBM computes itself, so this class adds only the starting
    // score and the loss value.
    body.class_("BuiltinLoss", "Loss")
        .method("BuiltinLoss.__init__(self, training_params, is_init_score_shared)",
                [](py::handle self, py::handle training_params, py::object shared) {
                    auto setting = [&](const char* key) {
                        return param_value(training_params, key, "training_params");
                    };
                    // Lower case is for matching in builtin_group; the objective attribute below
                    // keeps the spelling given. "MSE" is thus stored as the name "mse" and the
                    // objective "MSE".
                    py::object name = setting("objective").attr("lower")();
                    init_loss(self, name, py::str("analytical"), unbounded_pairs(kOneOutput), std::move(shared),
                              py::int_(kOneOutput), py::int_(kOneOutput));
                    self.attr("alpha") = setting("alpha");
                    self.attr("fair_c") = setting("fair_c");
                    // Set on the instance, the next two attributes hide the base methods of the
                    // same names. setup_loss passes them on, so LightGBM receives the objective's
                    // name as text and no custom metric.
                    self.attr("objective") = setting("objective");
                    self.attr("feval") = py::none();
                })
        .method("BuiltinLoss.calculate_init_score_analytical(self, y_true, weight)", &builtin_init_score)
        .method("BuiltinLoss.calculate_loss(self, y_pred, dataset)", &builtin_loss_value)
        .done();
}

// Shared by both likelihood constructors. Neither output is bounded: the second is a log spread,
// which may be negative.
void init_likelihood_loss(py::handle self, py::object name, py::object init_method, py::object shared) {
    init_loss(self, std::move(name), std::move(init_method), unbounded_pairs(kTwoOutputs), std::move(shared),
              py::int_(kTwoOutputs), py::int_(kTwoOutputs));
}

void define_normal_nll_loss(Body& body) {
    body.class_("NormalDistributionNLLLoss", "Loss")
        .method("NormalDistributionNLLLoss.__init__(self, name, init_method, is_init_score_shared)",
                &init_likelihood_loss)
        .method("NormalDistributionNLLLoss.calculate_init_score_analytical(self, y_true, weight)",
                [](py::handle, py::handle y_true, py::handle weight) {
                    // No dof: spread_factor then works for the normal distribution, and an error
                    // message names normal_nll.
                    return nll_init_score(y_true, weight, std::nullopt);
                })
        .method("NormalDistributionNLLLoss.objective(self, y_pred, dataset)",
                [](py::handle, py::handle y_pred, py::handle dataset) {
                    // The normal distribution has no degrees of freedom; 0.0 only fills the
                    // argument.
                    return nll_objective(loss::NllKind::Normal, 0.0, y_pred, dataset);
                })
        .method("NormalDistributionNLLLoss.feval(self, y_pred, dataset)",
                [](py::handle self, py::handle y_pred, py::handle dataset) {
                    return nll_feval(self, loss::NormalNll{}, y_pred, dataset);
                })
        .method("NormalDistributionNLLLoss.calculate_signals(self, y_preds_raw)",
                [](py::handle, py::handle y_preds_raw) { return nll_signals(y_preds_raw); })
        .done();
}

// Read again at each call, so a reassigned dof takes effect. Only its conversion to a number is
// repeated, not the constructor's test that it is positive.
double dof_of(py::handle self) { return real_number(self.attr("dof"), "dof"); }

loss::StudentTNll t_kind(py::handle self) { return loss::StudentTNll{dof_of(self)}; }

void define_t_nll_loss(Body& body) {
    body.class_("TDistributionNLLLoss", "Loss")
        .method("TDistributionNLLLoss.__init__(self, name, init_method, is_init_score_shared, dof)",
                [](py::handle self, py::object name, py::object init_method, py::object shared, py::object dof) {
                    // Tested before init_likelihood_loss, so a bad dof is refused before the
                    // object has any attribute.
                    read_number(dof, {"dof", ""}, kDofBound);
                    init_likelihood_loss(self, std::move(name), std::move(init_method), std::move(shared));
                    self.attr("dof") = std::move(dof);
                })
        .method("TDistributionNLLLoss.calculate_init_score_analytical(self, y_true, weight)",
                [](py::handle self, py::handle y_true, py::handle weight) {
                    return nll_init_score(y_true, weight, dof_of(self));
                })
        .method("TDistributionNLLLoss.objective(self, y_pred, dataset)",
                [](py::handle self, py::handle y_pred, py::handle dataset) {
                    return nll_objective(loss::NllKind::StudentT, t_kind(self).dof, y_pred, dataset);
                })
        .method("TDistributionNLLLoss.feval(self, y_pred, dataset)",
                [](py::handle self, py::handle y_pred, py::handle dataset) {
                    return nll_feval(self, t_kind(self), y_pred, dataset);
                })
        .method("TDistributionNLLLoss.calculate_signals(self, y_preds_raw)",
                [](py::handle, py::handle y_preds_raw) { return nll_signals(y_preds_raw); })
        .done();
}

// PNLLoss is written out because it has no sensitivity; the other two come from the shared
// template.
void define_pnl_losses(Body& body) {
    body.class_("PNLLoss", "Loss")
        .method("PNLLoss.__init__(self, name, init_method, is_init_score_shared, fee)",
                [](py::handle self, py::object name, py::object init_method, py::object shared, py::object fee) {
                    py::list bounds;
                    // The raw score is bounded by the limit itself, with no sensitivity to divide
                    // by.
                    bounds.append(py::make_tuple(-loss::kPnlPositionLimit, loss::kPnlPositionLimit));
                    read_number(fee, {"fee", ""}, kFeeBound);
                    init_loss(self, std::move(name), std::move(init_method), bounds, std::move(shared),
                              py::int_(kOneOutput), py::int_(kOneOutput));
                    self.attr("fee") = std::move(fee);
                })
        .method("PNLLoss.calculate_init_score_analytical(self, y_true, weight)",
                [](py::handle self, py::handle y_true, py::handle weight) {
                    return pnl_init_score(self, y_true, weight, loss::PnlKind::Plain);
                })
        .method("PNLLoss.objective(self, y_pred, dataset)",
                [](py::handle self, py::handle y_pred, py::handle dataset) {
                    return pnl_objective(loss::PnlKind::Plain, pnl_params(self, false), y_pred, dataset);
                })
        .method("PNLLoss.feval(self, y_pred, dataset)",
                [](py::handle self, py::handle y_pred, py::handle dataset) {
                    return pnl_feval<loss::PnlLoss>(self, pnl_params(self, false), y_pred, dataset);
                })
        .done();

    // Type, class name, kind and limit must belong together in each call. check_loss_numbers
    // repeats the class names and limits and has to follow a change here.
    define_sensitivity_pnl<loss::SoftPnlLoss>(body, "SoftPNLLoss", loss::PnlKind::Soft, loss::kSoftPnlScoreLimit);
    define_sensitivity_pnl<loss::NormalizedPnlLoss>(body, "NormalizedPNLLoss", loss::PnlKind::Normalized,
                                                    loss::kNormalizedPnlScoreLimit);
}

// The dictionary's name as error messages quote it, both for a missing key and for a refused
// number.
constexpr const char* kLossParams = "loss_sub_params";

// The loss settings, read by subscript in this order (a missing key is named with the dictionary).
struct LossSettings {
    // C++ initializes members in the order declared here, whatever the order of the initializer
    // list. This line therefore decides which of several missing keys is reported first.
    py::object name, init_method, shared, dof, fee, sensitivity;

    // All six keys are looked up whichever loss is chosen, so a normal_nll setup must still have
    // dof, fee and sensitivity in its dictionary, though their values are not used.
    explicit LossSettings(py::handle p)
        : name(param_value(p, "name", kLossParams)), init_method(param_value(p, "init_method", kLossParams)),
          shared(param_value(p, "is_init_score_shared", kLossParams)), dof(param_value(p, "dof", kLossParams)),
          fee(param_value(p, "fee", kLossParams)), sensitivity(param_value(p, "sensitivity", kLossParams)) {}
};

// The custom loss of a truthy name.
py::object custom_loss(const LossSettings& s) {
    // Compared with Python equality, so a name that is not text simply matches nothing and ends in
    // the error below.
    auto is = [&s](const char* name) { return py::str(name).equal(s.name); };
    if (is("normal_nll")) return calls::normal_nll_loss(s.name, s.init_method, s.shared);
    if (is("t_nll")) return calls::t_nll_loss(s.name, s.init_method, s.shared, s.dof);
    if (is("pnl")) return calls::pnl_loss(s.name, s.init_method, s.shared, s.fee);
    if (is("soft_pnl")) return calls::soft_pnl_loss(s.name, s.init_method, s.shared, s.fee, s.sensitivity);
    if (is("normalized_pnl")) return calls::normalized_pnl_loss(s.name, s.init_method, s.shared, s.fee, s.sensitivity);
    throw py::value_error(std::string(step_names::kLossWords));
}

// The numbers the custom loss named in `loss_sub_params` reads when it is built, where its class is
// the library's own, each refused named in loss_sub_params: dof of t_nll, the fee of the PnL
// losses and the sensitivity of the last two (0 keeps its ZeroDivisionError). Its name is the
// training run's to refuse.
void check_loss_numbers(py::handle loss_sub_params) {
    // Reads the settings as setup_loss does, so a missing key is reported here in the same way.
    const LossSettings s(loss_sub_params);
    // The class is looked up only once the name matches. One that was replaced may accept other
    // numbers, so its settings are left for it to judge.
    auto is = [&s](const char* name, const char* cls) {
        return py::str(name).equal(s.name) && own_class(calls::current("_loss", cls), cls);
    };
    if (is("t_nll", "TDistributionNLLLoss")) read_number(s.dof, {"dof", kLossParams}, kDofBound);
    if (is("pnl", "PNLLoss")) read_number(s.fee, {"fee", kLossParams}, kFeeBound);
    // Called for its checks; the bounds it returns are dropped.
    if (is("soft_pnl", "SoftPNLLoss"))
        sensitivity_settings(s.fee, s.sensitivity, loss::kSoftPnlScoreLimit, kLossParams);
    if (is("normalized_pnl", "NormalizedPNLLoss"))
        sensitivity_settings(s.fee, s.sensitivity, loss::kNormalizedPnlScoreLimit, kLossParams);
}

constexpr const char* kTrainingParams = "training_sub_params";

// The built-in loss is built first for every loss and reads these three: looked up here so that
// a missing one is named with the dictionary the caller gave, not the built-in loss's copy.
void require_builtin_keys(py::handle training_sub_params) {
    // The values are thrown away: the lookup is made for the error it raises on a missing key.
    for (const char* key : {"objective", "alpha", "fair_c"}) param_value(training_sub_params, key, kTrainingParams);
}

// LightGBM reads alpha and fair_c whatever the loss, and the built-in loss's evaluation reads them
// too: checked here, before any training, so that a bad value is refused naming its dictionary
// rather than by LightGBM's parser. LightGBM is handed the number read, which it parses as given.
void check_lightgbm_numbers(py::handle training_params) {
    // Writes into the dictionary it is given, which is why setup_loss passes its copy.
    for (const char* name : {"alpha", "fair_c"}) {
        const std::string what = std::string(name) + " in " + kTrainingParams;
        const double value = real_number(param_value(training_params, name, kTrainingParams), what);
        // Zero is refused as well as negative values, for both settings and for every loss.
        core::common::check_setting(value, what, core::common::Bound::Positive);
        training_params[py::str(name)] = py::float_(value);
    }
}

// Turns the two settings dictionaries into training parameters and the callables a training run
// needs. Keys are checked first, then numbers, and only then are losses built, so bad settings
// fail before a loss is constructed from them.
void define_setup_loss(Body& body) {
    body.def("setup_loss(training_sub_params, loss_sub_params)", [](py::handle training_sub_params,
                                                                    py::handle loss_sub_params) {
        const LossSettings settings(loss_sub_params);
        require_builtin_keys(training_sub_params);
        // The checked numbers, the objective and num_class go into this copy, so the caller's
        // dictionary keeps its entries.
        py::object training_params = training_sub_params.attr("copy")();
        check_lightgbm_numbers(training_params);
        // Built even when a custom loss follows, so its settings have to be valid in either case.
        // A name that is not given keeps this one.
        py::object chosen = calls::builtin_loss(training_params, settings.shared);
        if (is_given(settings.name, "name in loss_sub_params")) chosen = custom_loss(settings);
        // For a custom loss this is its bound objective method, for the built-in one the objective
        // as given.
        training_params[py::str("objective")] = chosen.attr("objective");
        // LightGBM produces one raw score for each class, so a loss with two outputs needs
        // num_class 2.
        training_params[py::str("num_class")] = chosen.attr("pred_count");
        // Callers unpack by position, so the order is part of the interface. The bound methods
        // keep the chosen loss alive after this call returns.
        return py::make_tuple(training_params, chosen.attr("signal_count"), chosen.attr("calculate_init_score"),
                              chosen.attr("feval"), chosen.attr("calculate_loss"), chosen.attr("calculate_signals"));
    });
}

}  // namespace

// The imports bind np, lgb and minimize, which the functions above look up by name when they are
// called. The Loss base is defined before the classes that name it as their parent.
void body_loss(Body& body) {
    body.import_module("np", "numpy");
    body.import_module("pd", "pandas");
    body.import_module("lgb", "lightgbm");
    body.import_from("scipy.optimize", {"minimize"});
    body.bind_namespace("loss");
    define_loss_base(body);
    define_builtin_loss(body);
    define_normal_nll_loss(body);
    define_t_nll_loss(body);
    define_pnl_losses(body);
    define_setup_loss(body);
    // Private, at the root: the training run checks the custom loss's numbers with it before training.
    Body root("");
    root.def("_check_loss_numbers(loss_sub_params)", &check_loss_numbers);
}

}  // namespace rq::bind
