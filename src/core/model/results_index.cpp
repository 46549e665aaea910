#include "core/model/results_index.h"

#include "core/model/folder.h"
#include "core/model/names.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>

namespace rq::core::model {

namespace {

constexpr std::string_view kCountMark = "_ni";
constexpr std::string_view kRawMark = "raw";
constexpr std::string_view kPerformancePrefix = "model_performance";

// The count a token writes, read as a booster's name is, or nothing.
std::optional<std::int64_t> token_value(std::string_view token) {
    try {
        return count_value(token);
    } catch (const BadCount&) {
        return std::nullopt;
    }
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

template <class V>
const V* find_value(const Ordered<V>& items, const std::string& key) {
    for (const auto& [k, v] : items.items()) {
        if (k == key) return &v;
    }
    return nullptr;
}

bool found(const std::string* path) { return path != nullptr && path_exists(*path); }

// True when the count's sheets hold the one of `signal_key` (named "..._" + key + ".png").
bool has_sheet(const Paths* sheets, const std::string& signal_key) {
    if (sheets == nullptr) return false;
    const std::string ending = "_" + signal_key + std::string(kFigureSuffix);
    return std::any_of(sheets->begin(), sheets->end(),
                       [&](const std::string& p) { return base_name(p).ends_with(ending) && path_exists(p); });
}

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

Paths missing_figures(const std::string& label_dir, const std::vector<CountSheets>& counts) {
    const FolderIndex overall = index_overall(label_dir);
    std::map<std::string, std::optional<FolderIndex>> symbols;
    auto row_index = [&](const std::string& row) -> const FolderIndex* {
        if (row == kOverall) return &overall;
        check_safe_name(row, "symbol");
        auto [it, added] = symbols.try_emplace(row);
        if (added && is_folder(label_dir + "/" + row)) it->second = index_symbol(label_dir, row);
        return it->second ? &*it->second : nullptr;
    };
    Paths missing;
    if (!path_exists(overall.metric_figure)) missing.push_back(overall.metric_figure);
    for (const auto& count : counts) {
        const std::string* importance = find_value(overall.feature_importance, count.count_key);
        if (!found(importance)) {
            missing.push_back(importance ? *importance
                                         : label_dir + "/overall/plots/feature_importance_" + count.count_key +
                                               std::string(kFigureSuffix));
        }
        for (const auto& [signal_key, rows] : count.signals) {
            for (const auto& row : rows) {
                const FolderIndex* index = row_index(row);
                if (index && has_sheet(find_value(index->model_performance, count.count_key), signal_key)) continue;
                missing.push_back(label_dir + "/" + row + "/plots/model_performance_" + count.count_key + "_" +
                                  signal_key + std::string(kFigureSuffix));
            }
        }
    }
    return missing;
}

}  // namespace rq::core::model
