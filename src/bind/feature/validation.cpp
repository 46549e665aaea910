// validate_and_save_features: the built-in and the expression calculator's long tables
// compared feature by feature, saved with the expression plan among the meta files.
#include "bind/calls.h"
#include "bind/common.h"
#include "bind/feature/feature.h"
#include "bind/frame.h"
#include "bind/interop.h"
#include "bind/folders/results_folder.h"
#include "core/common/numeric.h"
#include "core/validation/compare.h"

#include <span>
#include <string>

namespace rq::bind {

namespace {

namespace val = rq::core::validation;

constexpr const char* kMetrics[] = {"corr", "rcorr", "max_abs_diff", "max_rel_diff"};
// Marks a built-in feature the expression table lacks (the funding-time family has no
// expressions, and without an engine the table holds labels and basic series only).
constexpr const char* kNoCounterpart = "no_counterpart";

py::dict metrics_entry(const val::ColumnComparison& c) {
    py::dict entry;
    const double values[] = {c.corr, c.rcorr, c.max_abs_diff, c.max_rel_diff};
    for (std::size_t i = 0; i < std::size(kMetrics); ++i) entry[kMetrics[i]] = py::float_(values[i]);
    return entry;
}

py::dict without_counterpart_entry() {
    const double nan = core::common::kNaN;
    py::dict entry = metrics_entry({nan, nan, nan, nan});
    entry[kNoCounterpart] = py::bool_(true);
    return entry;
}

// Feature name to its four measures, in the built-in table's column order. The expression
// table is matched to the built-in rows by index label: rows only it has change nothing.
py::dict compare_tables(py::handle full_df, py::handle qev_df) {
    py::list features = calls::get_required_cols(full_df.attr("columns"), "feature");
    py::object qev_columns = qev_df.attr("columns");
    py::list shared;
    for (py::handle f : features) {
        if (qev_columns.contains(f)) shared.append(f);
    }
    py::object a_frame = full_df[shared];
    py::object b_frame = qev_df[shared].attr("reindex")(full_df.attr("index"));
    const HeldView a = column_major_values(a_frame);
    const HeldView b = column_major_values(b_frame);
    py::dict measured;
    for (std::size_t j = 0; j < a.cols; ++j) {
        const val::ColumnComparison c = val::compare_columns(std::span<const double>(a.column(j), a.rows),
                                                             std::span<const double>(b.column(j), b.rows));
        measured[shared[j]] = metrics_entry(c);
    }
    py::dict out;
    for (py::handle f : features) out[f] = measured.contains(f) ? measured[f] : without_counterpart_entry();
    return out;
}

void validate_and_save_features(py::handle output_dir, py::handle model_name, py::handle full_features_df,
                                py::handle qev_full_features_df, py::handle qev_feature_plan) {
    // Both paths are checked before the comparison is computed and either file is written.
    const py::str comparison_path = meta_file(output_dir, model_name, "feature_comparison.json");
    const py::str plan_path = meta_file(output_dir, model_name, "feature_plan.json");
    const WriteLock lock = lock_model_folder(output_dir, model_name);
    const TargetScope target(output_dir, model_name);
    py::object comparison = py::none();
    if (!is_truthy(qev_full_features_df.attr("empty")))
        comparison = compare_tables(full_features_df, qev_full_features_df);
    calls::save_data(comparison, py::str("features comparison"), "json", comparison_path);
    calls::save_data(qev_feature_plan, py::str("feature plan"), "qev", plan_path);
}

}  // namespace

void define_feature_validation(Body& body) {
    body.def(
        "validate_and_save_features(output_dir, model_name, full_features_df, qev_full_features_df, "
        "qev_feature_plan)",
        validate_and_save_features);
}

}  // namespace rq::bind
