#include "core/model/results_index.h"

#include "core/model/folder.h"
#include "core/model/names.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

namespace rq::core::model {

namespace {

constexpr std::string_view kCountMark = "_ni";
constexpr std::string_view kRawMark = "raw";
constexpr std::string_view kPerformancePrefix = "model_performance";

// The count a token of plain decimal digits writes, or nothing.
std::optional<std::int64_t> token_value(std::string_view token) {
    if (token.empty() || !std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec != std::errc{} || end != token.data() + token.size()) return std::nullopt;
    return value;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Every count read from the boosters folder's names that `counted` accepts, in listing
// order, all read before any is used.
template <class Pred>
std::vector<Count> read_counts(const std::string& booster_dir, Pred counted) {
    std::vector<Count> counts;
    for (const auto& name : list_folder(booster_dir)) {
        if (counted(name)) counts.push_back(read_count(name));
    }
    return counts;
}

// True when the name holds "_ni", the count and "_": the count as the boosters write it
// or any other way of writing the same number (so count 10 never takes the figures of
// count 100, and leading zeros on either side do not hide a figure).
bool names_count(std::string_view name, const Count& count) {
    for (auto pos = name.find(kCountMark); pos != std::string_view::npos; pos = name.find(kCountMark, pos + 1)) {
        const auto start = pos + kCountMark.size();
        const auto end = name.find('_', start);
        if (end == std::string_view::npos) break;
        const std::string_view token = name.substr(start, end - start);
        if (token == count.written || token_value(token) == count.value) return true;
    }
    return false;
}

// The model performance figures of a count, in listing order.
Paths performance_figures(const std::string& plot_dir, const Count& count) {
    Paths paths;
    for (const auto& name : list_folder(plot_dir)) {
        if (std::string_view(name).starts_with(kPerformancePrefix) && names_count(name, count)) {
            paths.push_back(plot_dir + "/" + name);
        }
    }
    return paths;
}

void set_if_exists(Ordered<std::string>& boosters, const std::string& key, const std::string& path) {
    if (path_exists(path)) boosters.set(key, path);
}

constexpr char kHiddenMark = '.';

}  // namespace

std::vector<std::string> label_entries(const std::vector<std::string>& listing) {
    std::vector<std::string> labels;
    for (const auto& name : listing) {
        if (!std::string_view(name).starts_with(kLabelPrefix)) continue;
        check_safe_name(name, "label");
        labels.push_back(name);
    }
    return labels;
}

std::vector<std::string> symbol_entries(const std::string& label_dir) {
    std::vector<std::string> symbols;
    for (const auto& name : list_folder(label_dir)) {
        if (name == kOverall || name.starts_with(kHiddenMark) || !is_folder(label_dir + "/" + name)) continue;
        check_safe_name(name, "symbol");
        symbols.push_back(name);
    }
    return symbols;
}

FolderIndex index_overall(const std::string& label_dir) {
    const std::string booster_dir = label_dir + "/overall/boosters";
    const std::string plot_dir = label_dir + "/overall/plots";
    FolderIndex index;
    index.boosters.set(all_iterations_key(true), booster_dir + "/raw_model.txt");
    index.metric_figure = plot_dir + "/metric_over_iterations.png";
    set_if_exists(index.boosters, all_iterations_key(false), booster_dir + "/model.txt");
    const auto counts = read_counts(
        booster_dir, [](std::string_view name) { return contains(name, kRawMark) && contains(name, kCountMark); });
    for (const auto& count : counts) {
        const std::string key = figure_key(count.value);
        index.boosters.set(booster_key(count.value, true), booster_dir + "/raw_model_ni" + count.written + ".txt");
        index.feature_importance.set(key, plot_dir + "/feature_importance_ni" + count.written + ".png");
        index.model_performance.set(key, performance_figures(plot_dir, count));
        set_if_exists(index.boosters, booster_key(count.value, false),
                      booster_dir + "/model_ni" + count.written + ".txt");
    }
    return index;
}

FolderIndex index_symbol(const std::string& label_dir, const std::string& symbol) {
    const std::string booster_dir = label_dir + "/" + symbol + "/boosters";
    const std::string plot_dir = label_dir + "/" + symbol + "/plots";
    FolderIndex index;
    index.boosters.set(all_iterations_key(false), booster_dir + "/model.txt");
    const auto counts = read_counts(booster_dir, [](std::string_view name) { return contains(name, kCountMark); });
    for (const auto& count : counts) {
        index.boosters.set(booster_key(count.value, false), booster_dir + "/model_ni" + count.written + ".txt");
        index.model_performance.set(figure_key(count.value), performance_figures(plot_dir, count));
    }
    return index;
}

}  // namespace rq::core::model
