// MergedIntervalFeatureCalculator and RollingStatisticsCalculator: thin wrappers that
// read the instance attributes and the run constants at call time and hand the tables
// to the rolling core.
#include "bind/feature/feature.h"
#include "core/rolling/merged.h"
#include "core/rolling/sliding.h"
#include "core/rolling/stat_names.h"
#include "core/rolling/statistics.h"

#include <limits>
#include <string>

namespace rq::bind {

namespace {

using core::rolling::StatType;

// A value that is not a str, None included, reads as an empty string, so the name parsers always
// receive text and decide themselves what to do with it, where a direct cast would throw on such a
// value.
std::string text_or_empty(py::handle v) { return py::isinstance<py::str>(v) ? py::cast<std::string>(v) : ""; }

// Reads the attribute afresh on each call, so a merge_step reassigned from Python takes effect at
// the next calculation. The positivity check runs here because __init__ stores whatever it is
// given.
long merge_step_of(py::handle self) {
    long m = whole_number(self.attr("merge_step"), "merge_step");
    core::rolling::check_merge_step_positive(m);
    return m;
}

// The callers parse the name inside their fill step, so a bad merge_step or table is reported
// before a bad agg_type.
core::rolling::AggType agg_of(py::handle self) {
    return core::rolling::parse_agg_type(text_or_empty(self.attr("agg_type")));
}

// Parameters of a calculator with the given type; constants read now.
core::rolling::StatParams params_of(py::handle self, StatType type) {
    core::rolling::StatParams s;
    s.type = type;
    s.merge_step = whole_number(self.attr("merge_step"), "merge_step");
    s.rolling_step = whole_number(self.attr("rolling_step"), "rolling_step");
    // Taken by Python truth value, so 1 counts as True and 0 or None as False.
    s.interpolate = py::bool_(self.attr("interpolate"));
    py::object q = self.attr("q");
    // None is carried as NaN because the field is a plain double with no empty state of its own;
    // any other value has to pass real_number.
    s.q = q.is_none() ? std::numeric_limits<double>::quiet_NaN() : real_number(q, "q");
    s.nan_limit = nan_limit();
    // Runs once every field is set. The calculators build their parameters before they read a
    // table, so bad settings are reported ahead of bad data.
    core::rolling::validate(s);
    return s;
}

std::string stat_name(py::handle self) { return text_or_empty(self.attr("stat_type")); }

// Called by each statistic after its time grid is built and before result buffers are allocated,
// so the rolling core is not entered with a table of zero rows.
void require_rows(const InTable& x) {
    if (x.values.rows == 0) throw py::value_error("a rolling statistic needs a table with rows");
}

// One result is returned as a bare frame, several as a tuple in buffer order: a count of 1 gives a
// frame, a count of 2 a pair. Callers in Python see this difference in type.
py::object frames_result(const std::vector<OutFrame>& outs, const InTable& like) {
    if (outs.size() == 1) return output_frame(outs[0], like);
    py::tuple result(outs.size());
    for (std::size_t i = 0; i < outs.size(); ++i) result[i] = output_frame(outs[i], like);
    return result;
}

// Runs `fill` over freshly allocated result buffers shaped like `like`.
template <class Fill>
py::object compute(const InTable& like, std::size_t count, Fill fill) {
    std::vector<OutFrame> outs;
    std::vector<core::common::OutView> views;
    for (std::size_t i = 0; i < count; ++i) {
        outs.push_back(new_output(like.values.rows, like.values.cols));
        // The view is copied out of the frame, and outs may still grow and move its elements
        // afterwards. The view must therefore refer to storage that stays put when an OutFrame
        // moves.
        views.push_back(outs.back().table);
    }
    // The core gets a pointer to the first view and may write as many tables as were asked for. If
    // it throws, the buffers are released on unwinding and no partial result reaches Python.
    fill(views.data());
    return frames_result(outs, like);
}

// Two-table statistics, plus Std, which shares this entry point but works from df and cdf alone.
// The reference tables are read after the Std branch has returned, so a reference passed along
// with Std is neither read nor checked.
py::object derived(py::handle self, StatType type, py::handle df, py::handle ref_df, py::handle cdf,
                   py::handle ref_cdf) {
    // Tested before anything is read, so a missing reference is reported by the statistic's name
    // and not as a failed table conversion.
    if (ref_df.is_none() && type != StatType::Std) {
        throw py::value_error(stat_name(self) + " needs ref_df");
    }
    core::rolling::StatParams params = params_of(self, type);
    InTable x = read_input(df), cx = read_input(cdf);
    require_same_labels(x, cx, "cdf");
    // One grid, built from df, serves the other tables as well, which is why their labels have to
    // match those of df.
    core::rolling::TimeGrid grid = grid_of(x);
    require_rows(x);
    if (type == StatType::Std) {
        return compute(x, 1, [&](const core::common::OutView* o) {
            core::rolling::calculate_derived(params, grid, x.view(), {}, cx.view(), {}, o);
        });
    }
    // Without a current reference table the completed one stands in for it. The fallback is
    // repeated here because calculate_derived_statistics calls in directly, without the defaults
    // that calculate applies.
    InTable y = read_input(ref_df), cy = read_input(ref_cdf.is_none() ? ref_df : ref_cdf);
    require_same_labels(x, y, "ref_df");
    require_same_labels(x, cy, "ref_cdf");
    // The number of result tables depends on the statistic, so the return value may be a frame or
    // a tuple.
    return compute(x, core::rolling::result_count(type), [&](const core::common::OutView* o) {
        core::rolling::calculate_derived(params, grid, x.view(), y.view(), cx.view(), cy.view(), o);
    });
}

// Single-table statistics: the same sequence as the derived path, with always one result and no
// reference.
py::object basic(py::handle self, StatType type, py::handle df, py::handle cdf) {
    core::rolling::StatParams params = params_of(self, type);
    InTable x = read_input(df), cx = read_input(cdf);
    require_same_labels(x, cx, "cdf");
    core::rolling::TimeGrid grid = grid_of(x);
    require_rows(x);
    return compute(x, 1, [&](const core::common::OutView* o) {
        core::rolling::calculate_basic(params, grid, x.view(), cx.view(), o[0]);
    });
}

}  // namespace

// Registers a calculator whose whole state is two Python attributes. The constructor checks
// nothing; errors in them surface when a calculation reads them. The current features are computed
// from the non-current ones, so that table has to be made first and passed in.
void define_merged_interval_feature_calculator(Body& body) {
    body.class_("MergedIntervalFeatureCalculator")
        .method("MergedIntervalFeatureCalculator.__init__(self, agg_type, merge_step)",
                [](py::handle self, py::object agg_type, py::object merge_step) {
                    self.attr("agg_type") = agg_type;
                    self.attr("merge_step") = merge_step;
                })
        .method("MergedIntervalFeatureCalculator.calculate_non_current_features(self, cdf)",
                [](py::handle self, py::handle cdf) -> py::object {
                    long m = merge_step_of(self);
                    InTable t = read_table(cdf);
                    core::rolling::TimeGrid grid = grid_of(t);
                    return compute(t, 1, [&](const core::common::OutView* o) {
                        core::rolling::calculate_non_current(agg_of(self), m, grid, t.view(), o[0]);
                    });
                })
        .method("MergedIntervalFeatureCalculator.calculate_current_features(self, cdf, new_df)",
                [](py::handle self, py::handle cdf, py::handle new_df) -> py::object {
                    long m = merge_step_of(self);
                    InTable t = read_table(cdf);
                    // Only the current features refuse a table without rows at this level, and
                    // with an IndexError where the rolling statistics raise a ValueError.
                    if (t.values.rows == 0) throw py::index_error("the current table needs a first row");
                    InTable nc = read_table(new_df);
                    // Shape is compared but labels are not, so the two tables are paired by
                    // position: a 100 by 3 cdf needs a 100 by 3 new_df with its rows in the same
                    // order.
                    if (nc.values.rows != t.values.rows || nc.values.cols != t.values.cols) {
                        throw py::value_error("new_df must have the shape of cdf");
                    }
                    core::rolling::TimeGrid grid = grid_of(t);
                    return compute(t, 1, [&](const core::common::OutView* o) {
                        core::rolling::calculate_current(agg_of(self), m, grid, t.view(), nc.view(), o[0]);
                    });
                })
        .method("MergedIntervalFeatureCalculator.calculate(self, cdf)",
                [](py::handle self, py::handle cdf) -> py::object {
                    // Both steps go through attribute lookup on the instance, so a Python subclass
                    // overriding either one is honoured. The second step needs the first one's
                    // table, which fixes the order.
                    py::object new_df = self.attr("calculate_non_current_features")(cdf);
                    py::object new_cdf = self.attr("calculate_current_features")(cdf, new_df);
                    return py::make_tuple(new_df, new_cdf);
                })
        .done();
}

// Registers the statistics calculator. Settings are stored unchecked and turned into parameters at
// each call. The specific methods each resolve stat_type with their own lookup, while calculate
// accepts the general set of names and picks the basic or derived path.
void define_rolling_statistics_calculator(Body& body) {
    body.class_("RollingStatisticsCalculator")
        .method("RollingStatisticsCalculator.__init__(self, stat_type, merge_step, rolling_step, interpolate, q=None)",
                [](py::handle self, py::object stat_type, py::object merge_step, py::object rolling_step,
                   py::object interpolate, py::object q) {
                    self.attr("stat_type") = stat_type;
                    self.attr("merge_step") = merge_step;
                    self.attr("rolling_step") = rolling_step;
                    self.attr("interpolate") = interpolate;
                    self.attr("q") = q;
                })
        .static_method(
            "RollingStatisticsCalculator.get_sign(stat_type)",
            [](py::handle stat_type) -> int { return core::rolling::extreme_sign(text_or_empty(stat_type)); })
        .static_method(
            "RollingStatisticsCalculator.find_rolling_extreme_position(values, rolling_step, min_periods, sign)",
            [](py::handle values, py::handle rolling_step, py::handle min_periods, py::handle sign) -> py::object {
                long window = whole_number(rolling_step, "rolling_step");
                if (window < 1) throw py::value_error("rolling_step must be at least 1");
                long mp = whole_number(min_periods, "min_periods");
                int sg = static_cast<int>(whole_number(sign, "sign"));
                auto arr = c_array<double>(values);
                // The length passed to the core is the total element count, which equals the
                // number of positions only for a one-dimensional array.
                if (arr.ndim() != 1) throw py::value_error("values must be one-dimensional");
                std::vector<std::int64_t> out(static_cast<std::size_t>(arr.size()));
                core::rolling::rolling_extreme_position(arr.data(), out.size(), window, mp, sg, out.data());
                // The vector is moved into the returned array, so out must not be used after this.
                return owned_array(std::move(out));
            })
        .method("RollingStatisticsCalculator.calculate_without_interpolate(self, df)",
                [](py::handle self, py::handle df) -> py::object {
                    core::rolling::StatParams params = params_of(self, core::rolling::plain_stat_type(stat_name(self)));
                    InTable x = read_input(df);
                    core::rolling::TimeGrid grid = grid_of(x);
                    require_rows(x);
                    return compute(x, 1, [&](const core::common::OutView* o) {
                        core::rolling::calculate_without_interpolate(params, grid, x.view(), o[0]);
                    });
                })
        .method("RollingStatisticsCalculator.calculate_with_interpolate(self, df, cdf, new_df)",
                [](py::handle self, py::handle df, py::handle cdf, py::handle new_df) -> py::object {
                    core::rolling::StatParams params =
                        params_of(self, core::rolling::blended_stat_type(stat_name(self)));
                    InTable x = read_input(df), cx = read_input(cdf), nx = read_input(new_df);
                    // Both extra tables are held to the labels of df, unlike new_df in the merged
                    // calculator, where shape is enough.
                    require_same_labels(x, cx, "cdf");
                    require_same_labels(x, nx, "new_df");
                    core::rolling::TimeGrid grid = grid_of(x);
                    require_rows(x);
                    return compute(x, 1, [&](const core::common::OutView* o) {
                        core::rolling::calculate_with_interpolate(params, grid, x.view(), cx.view(), nx.view(), o[0]);
                    });
                })
        .method("RollingStatisticsCalculator.calculate_basic_statistics(self, df, cdf)",
                [](py::handle self, py::handle df, py::handle cdf) -> py::object {
                    // The cdf goes through as given; replacing a missing one with df happens in
                    // calculate alone.
                    return basic(self, core::rolling::plain_stat_type(stat_name(self)), df, cdf);
                })
        .method("RollingStatisticsCalculator.calculate_derived_statistics(self, df, ref_df, cdf, ref_cdf)",
                [](py::handle self, py::handle df, py::handle ref_df, py::handle cdf, py::handle ref_cdf) {
                    return derived(self, core::rolling::derived_stat_type(stat_name(self)), df, ref_df, cdf, ref_cdf);
                })
        .method("RollingStatisticsCalculator.calculate(self, df, cdf=None, ref_df=None, ref_cdf=None)",
                [](py::handle self, py::handle df, py::handle cdf, py::handle ref_df, py::handle ref_cdf) {
                    const StatType type = core::rolling::stat_type_of(stat_name(self));
                    // Missing current tables default to their completed counterparts:
                    // calculate(df, ref_df=r) runs with df as cdf and r as ref_cdf. When both
                    // references are None the result stays None, and derived then refuses every
                    // type but Std.
                    py::handle c = cdf.is_none() ? df : cdf;
                    py::handle rc = ref_cdf.is_none() ? ref_df : ref_cdf;
                    // Basic statistics drop the reference arguments without looking at them.
                    if (core::rolling::is_basic(type)) return basic(self, type, df, c);
                    return derived(self, type, df, ref_df, c, rc);
                })
        .done();
}

}  // namespace rq::bind
