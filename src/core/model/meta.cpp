#include "core/model/meta.h"

#include "core/model/names.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace rq::core::model {

namespace {

constexpr std::string_view kPrediction = "prediction";

// Loaders of the index that a meta folder entry may lead to besides the members'.
constexpr std::array<std::string_view, 3> kOtherLoaders = {"scripts", "overall", "evaluated_symbols"};

}  // namespace

const std::vector<MetaMember>& meta_members() {
    static const std::vector<MetaMember> members = {
        {"data_issues", "data_issues.json", MetaShape::Copied},
        {"feature_comparison", "feature_comparison.json", MetaShape::Copied},
        {"feature_plan", "feature_plan.json", MetaShape::Copied},
        {"log", "log.txt", MetaShape::Copied},
        {"task_runs", "task_runs.json", MetaShape::Copied},
        {"feature_importance", "feature_importance.json", MetaShape::ByIteration},
        {"full_features_stats", "full_features_stats.json", MetaShape::ByPrediction},
        {"init_score", "init_score.json", MetaShape::ByLabel},
        {"metric_over_iterations", "metric_over_iterations.json", MetaShape::MetricHistory},
        {"X_scaler_stats", "X_scaler_stats.json", MetaShape::ByLabel},
        {"y_scaler_stats", "y_scaler_stats.json", MetaShape::ByLabel},
    };
    return members;
}

const MetaMember& meta_member(std::string_view key) {
    for (const auto& m : meta_members()) {
        if (m.key == key) return m;
    }
    throw std::out_of_range(std::string(key));
}

std::optional<std::string> meta_loader(std::string_view entry, const std::vector<std::string>& listing) {
    const std::string_view s = stem(entry);
    for (const auto& m : meta_members()) {
        if (m.key != s) continue;
        if (std::find(listing.begin(), listing.end(), m.file) == listing.end()) return std::nullopt;
        return "load_" + std::string(s);
    }
    if (std::find(kOtherLoaders.begin(), kOtherLoaders.end(), s) != kOtherLoaders.end()) {
        return "load_" + std::string(s);
    }
    return std::nullopt;
}

std::string horizon_key(std::string_view horizon_text) {
    std::string key = joined(kLabelPrefix, horizon_text);
    check_safe_name(key, "label");
    return key;
}
std::string iteration_key(std::string_view iteration_text) { return joined(kIterationPrefix, iteration_text); }
std::string signal_key(std::string_view signal_text) { return joined(kSignalPrefix, signal_text); }

std::vector<Narrowing> narrowing_plan(MetaShape shape, const Filters& f) {
    std::vector<Narrowing> plan;
    if (shape == MetaShape::Copied || !f.horizon) return plan;
    const std::string label = horizon_key(*f.horizon);
    plan.push_back({Narrowing::Op::Select, {}, label});
    if (!f.iteration || shape == MetaShape::ByLabel) return plan;
    const std::string iteration = iteration_key(*f.iteration);
    switch (shape) {
        case MetaShape::ByIteration: plan.push_back({Narrowing::Op::Select, {label}, iteration}); break;
        case MetaShape::ByPrediction:
            plan.push_back({Narrowing::Op::Select, {label, std::string(kPrediction)}, iteration});
            if (f.signal) {
                plan.push_back(
                    {Narrowing::Op::Select, {label, std::string(kPrediction), iteration}, signal_key(*f.signal)});
            }
            break;
        case MetaShape::MetricHistory: plan.push_back({Narrowing::Op::CutLists, {label}, {}}); break;
        default: break;
    }
    return plan;
}

std::size_t kept_length(std::size_t length, std::int64_t count) {
    if (count >= 0) return std::min(length, static_cast<std::size_t>(count));
    const auto dropped = static_cast<std::uint64_t>(-(count + 1)) + 1;
    return dropped >= length ? 0 : length - static_cast<std::size_t>(dropped);
}

}  // namespace rq::core::model
