/*
 * Turns filters given as text into the steps that narrow a member's JSON, and words the refusal
 * when a level lacks a step's key. narrowing_plan chooses the steps by the member's shape, and
 * each later path starts from the label the first step selects. unheld_key_message reads the
 * filter's value back from the filters, so it needs the same ones the plan was made from. A fixed
 * table ties each member's key to its file and shape, and also decides which folder entries lead
 * to a loader.
 */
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

// How the host writes a float of whole value ("300.0").
constexpr std::string_view kWholeFloatEnd = ".0";

// A filter as its caller names it, and the prefix of its keys.
struct FilterNames {
    std::string_view argument;
    std::string_view prefix;
};

FilterNames names_of(Filter filter) {
    switch (filter) {
        case Filter::Horizon: return {"pred_horizon", kLabelPrefix};
        case Filter::Iteration: return {"num_iteration", kIterationPrefix};
        case Filter::Signal: return {"signal_idx", kSignalPrefix};
    }
    // Reached only by a value outside the enumeration, since each filter returns above.
    throw std::logic_error("unknown filter");
}

const std::optional<std::string>& value_of(const Filters& f, Filter filter) {
    switch (filter) {
        case Filter::Horizon: return f.horizon;
        case Filter::Iteration: return f.iteration;
        case Filter::Signal: return f.signal;
    }
    throw std::logic_error("unknown filter");
}

std::string listed(const std::vector<std::string>& items, std::string_view separator) {
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : std::string(separator)) + item;
    return text;
}

// The integer's text of a whole float's text ("300" of "300.0"), or nothing.
std::optional<std::string> whole_text(std::string_view text) {
    // Goes by the text alone: "300.0" gives "300" and "-5.0" gives "-5", while ".0", "300.00" and
    // "3e2" give nothing.
    if (!text.ends_with(kWholeFloatEnd)) return std::nullopt;
    const std::string_view number = text.substr(0, text.size() - kWholeFloatEnd.size());
    const std::string_view digits = number.starts_with('-') ? number.substr(1) : number;
    const bool all_digits = std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits.empty() || !all_digits) return std::nullopt;
    return std::string(number);
}

}  // namespace

const std::vector<MetaMember>& meta_members() {
    // Built once at the first call and kept to the program's end, so the references meta_member
    // hands out stay valid.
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

// Entries of the same stem get the same loader name, so a caller collecting the names may meet one
// twice.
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

// The check runs on the whole key, prefix included, because that is what serves as a folder name.
std::string horizon_key(std::string_view horizon_text) {
    std::string key = joined(kLabelPrefix, horizon_text);
    check_safe_name(key, "label");
    return key;
}
std::string iteration_key(std::string_view iteration_text) { return joined(kIterationPrefix, iteration_text); }
std::string signal_key(std::string_view signal_text) { return joined(kSignalPrefix, signal_text); }

Narrowing horizon_selection(std::string_view horizon_text) {
    return {Narrowing::Op::Select, {}, horizon_key(horizon_text), Filter::Horizon};
}

std::vector<Narrowing> narrowing_plan(MetaShape shape, const Filters& f) {
    std::vector<Narrowing> plan;
    // Without a horizon the plan is empty, even if an iteration or a signal is given.
    if (shape == MetaShape::Copied || !f.horizon) return plan;
    plan.push_back(horizon_selection(*f.horizon));
    // A copy, not a reference: the push_backs below may move the plan's elements.
    const std::string label = plan.front().key;
    if (!f.iteration || shape == MetaShape::ByLabel) return plan;
    const std::string iteration = iteration_key(*f.iteration);
    const std::string prediction(kPrediction);
    switch (shape) {
        case MetaShape::ByIteration:
            plan.push_back({Narrowing::Op::Select, {label}, iteration, Filter::Iteration});
            break;
        case MetaShape::ByPrediction:
            // With horizon "300", iteration "50" and signal "2" the steps select "ret-300" at the
            // top, "ni50" under ret-300 and prediction, then "s2" under ret-300, prediction and
            // ni50.
            plan.push_back({Narrowing::Op::Select, {label, prediction}, iteration, Filter::Iteration});
            if (f.signal) {
                plan.push_back(
                    {Narrowing::Op::Select, {label, prediction, iteration}, signal_key(*f.signal), Filter::Signal});
            }
            break;
        // This step has no key and its filter stays at the default Horizon, so `op` must be read
        // before either is used.
        case MetaShape::MetricHistory: plan.push_back({Narrowing::Op::CutLists, {label}, {}}); break;
        default: break;
    }
    return plan;
}

std::string unheld_key_message(const Narrowing& step, const Filters& filters, std::string_view where,
                               const std::vector<std::string>& held) {
    const FilterNames names = names_of(step.filter);
    const std::string value = value_of(filters, step.filter).value_or("");
    std::vector<std::string> above;
    // "prediction" is a fixed level rather than a filter's key, so it is left out. A missing ni50
    // reads "num_iteration 50: the report of ret-300 holds no ni50 (it holds ni10, ni20)".
    for (const auto& level : step.path) {
        if (level != kPrediction) above.push_back(level);
    }
    std::string message = std::string(names.argument) + " " + value + ": the report";
    if (!above.empty()) message += " of " + listed(above, " ");
    message += " holds no " + step.key;
    if (!where.empty()) message += " in " + std::string(where);
    message += " (it holds " + (held.empty() ? std::string("nothing") : listed(held, ", ")) + ")";
    // The value "300.0" forms "ret-300.0"; if the level holds "ret-300", the message ends with
    // "the integer 300 names ret-300".
    if (const auto whole = whole_text(value)) {
        const std::string key = joined(names.prefix, *whole);
        if (std::find(held.begin(), held.end(), key) != held.end()) {
            message += "; the integer " + *whole + " names " + key;
        }
    }
    return message;
}

std::size_t kept_length(std::size_t length, std::int64_t count) {
    if (count >= 0) return std::min(length, static_cast<std::size_t>(count));
    // Adding 1 before negating keeps the lowest 64-bit count from overflowing. For -3 this gives 2
    // + 1 = 3, so a list of 10 keeps 7 and a list of 3 or fewer keeps none.
    const auto dropped = static_cast<std::uint64_t>(-(count + 1)) + 1;
    return dropped >= length ? 0 : length - static_cast<std::size_t>(dropped);
}

}  // namespace rq::core::model
