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
constexpr std::string_view kPerformancePrefix = "model_performance";
constexpr std::string_view kImportancePrefix = "feature_importance";
constexpr std::string_view kBoosterStem = "model";
constexpr std::string_view kBoosterSuffix = ".txt";
constexpr std::string_view kBoosterFolder = "boosters";
constexpr std::string_view kPlotFolder = "plots";

// The count a token writes, read as a booster's name is, or nothing.
std::optional<std::int64_t> token_value(std::string_view token) {
    try {
        return count_value(token);
    } catch (const BadCount&) {
        return std::nullopt;
    }
}

// The "boosters" or "plots" folder of a label folder's entry ("overall" or a symbol).
std::string entry_folder(const std::string& label_dir, std::string_view entry, std::string_view kind) {
    return label_dir + "/" + std::string(entry) + "/" + std::string(kind);
}

std::string booster_stem(bool raw) { return raw ? joined(kRawPrefix, kBoosterStem) : std::string(kBoosterStem); }

// A booster's file in `booster_dir` as the report names it: "raw_model" or "model", then "_"
// and the count's key ("ni" + its digits) unless it is the booster over all iterations.
std::string booster_file(const std::string& booster_dir, bool raw, std::string_view count_key = {}) {
    std::string name = booster_stem(raw);
    if (!count_key.empty()) {
        name += '_';
        name += count_key;
    }
    return booster_dir + "/" + name + std::string(kBoosterSuffix);
}

// A count's feature importance figure in `plot_dir`, named by the count's key.
std::string importance_file(const std::string& plot_dir, std::string_view count_key) {
    return plot_dir + "/" + std::string(kImportancePrefix) + "_" + std::string(count_key) + std::string(kFigureSuffix);
}

// The counts of the boosters of one kind (raw or integrated) in a boosters folder's listing, in
// listing order: only names that are exactly a booster's ("raw_model_ni<N>.txt", "model_ni<N>.txt");
// anything else there (a backup, a note, an earlier build's leftover) is passed over.
std::vector<Count> booster_counts(const Listing& boosters, bool raw) {
    const std::string prefix = joined(booster_stem(raw), kCountMark);
    std::vector<Count> counts;
    for (const auto& name : boosters.names()) {
        if (auto count = named_count(name, prefix, kBoosterSuffix)) counts.push_back(std::move(*count));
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
Paths performance_figures(const Listing& plots, const Count& count) {
    Paths paths;
    for (const auto& name : plots.names()) {
        if (std::string_view(name).starts_with(kPerformancePrefix) && names_count(name, count)) {
            paths.push_back(plots.path() + "/" + name);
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

// True when `sheets` hold the one of `signal_key` (named "..._" + key + ".png").
bool has_sheet(const Paths& sheets, const std::string& signal_key) {
    const std::string ending = "_" + signal_key + std::string(kFigureSuffix);
    return std::any_of(sheets.begin(), sheets.end(),
                       [&](const std::string& p) { return base_name(p).ends_with(ending) && path_exists(p); });
}

// The count a listed key ("ni" + N) names, with its digits as written; nothing for a key that
// names none.
std::optional<Count> listed_count(const std::string& count_key) {
    if (!std::string_view(count_key).starts_with(kIterationPrefix)) return std::nullopt;
    std::string digits = count_key.substr(kIterationPrefix.size());
    const auto value = token_value(digits);
    if (!value) return std::nullopt;
    return Count{*value, std::move(digits)};
}

// The evaluated symbols of the listing: its rows but "overall", in the order first listed.
std::vector<std::string> listed_symbols(const std::vector<CountSheets>& counts) {
    std::vector<std::string> symbols;
    for (const auto& count : counts) {
        for (const auto& [signal_key, rows] : count.signals) {
            for (const auto& row : rows) {
                if (row != kOverall && std::find(symbols.begin(), symbols.end(), row) == symbols.end()) {
                    symbols.push_back(row);
                }
            }
        }
    }
    return symbols;
}

// True when `folder` holds a file named `stem` + "_ni" + the count, written any way that reads
// as `value`, + `suffix`: a count's file that the index has not (its folder lacks the booster
// the index reads its counts from).
bool holds_count_file(const std::string& folder, std::string_view stem, std::int64_t value, std::string_view suffix) {
    if (!is_folder(folder)) return false;
    const std::string prefix = joined(stem, kCountMark);
    for (const auto& name : list_folder(folder)) {
        const auto count = named_count(name, prefix, suffix);
        if (count && count->value == value && path_exists(folder + "/" + name)) return true;
    }
    return false;
}

// True when a listed count's file is there: the one the index names, else one of the count's in
// `folder`; `named` is the file looked for when the key names no count.
bool count_file_there(const std::string* indexed, const std::optional<Count>& count, const std::string& folder,
                      std::string_view stem, std::string_view suffix, const std::string& named) {
    if (indexed) return path_exists(*indexed);
    return count ? holds_count_file(folder, stem, count->value, suffix) : path_exists(named);
}

// Appends to `missing` the boosters of one kind (raw or integrated) that a folder lacks: the
// one over all iterations, then each listed count's. `index` is none for a folder not there.
void add_missing_boosters(const FolderIndex* index, const std::string& booster_dir, bool raw,
                          const std::vector<CountSheets>& counts, Paths& missing) {
    const std::string* all = index ? find_value(index->boosters, all_iterations_key(raw)) : nullptr;
    if (!all || !path_exists(*all)) missing.push_back(booster_file(booster_dir, raw));
    for (const auto& count : counts) {
        const auto c = listed_count(count.count_key);
        const std::string* indexed = index && c ? find_value(index->boosters, booster_key(c->value, raw)) : nullptr;
        const std::string named = indexed ? *indexed : booster_file(booster_dir, raw, count.count_key);
        if (!index || !count_file_there(indexed, c, booster_dir, booster_stem(raw), kBoosterSuffix, named)) {
            missing.push_back(named);
        }
    }
}

// A listed count's sheets in a row's folder: the index's, or, where the index has not the count
// (its folder lacks the count's booster, named as missing before), those its plots hold.
Paths count_sheets(const FolderIndex& index, const std::string& plot_dir, const std::string& count_key) {
    if (const Paths* sheets = find_value(index.model_performance, count_key)) return *sheets;
    const auto count = listed_count(count_key);
    return count && is_folder(plot_dir) ? performance_figures(Listing(plot_dir), *count) : Paths{};
}

}  // namespace

Listing::Listing(std::string path, const ListedFolder& seen) : path_(std::move(path)) {
    if (!seen.listed) return;
    names_.emplace();
    names_->reserve(seen.entries.size());
    for (const auto& entry : seen.entries) names_->push_back(entry.name);
}

const std::vector<std::string>& Listing::names() const {
    if (!names_) names_ = list_folder(path_);
    return *names_;
}

EntryListings entry_listings(const std::string& label_dir, std::string_view entry) {
    return {Listing(entry_folder(label_dir, entry, kBoosterFolder)),
            Listing(entry_folder(label_dir, entry, kPlotFolder))};
}

ListedEntry listed_entry(StateReader& reader, const std::string& label_rel, const std::string& label_dir,
                         const std::string& entry) {
    std::vector<std::pair<std::string, std::string>> states;
    auto listing = [&](std::string_view kind) {
        const std::string rel = entry_folder(label_rel, entry, kind);
        const ListedFolder seen = reader.folder(rel);
        states.emplace_back(rel, seen.state);
        return Listing(entry_folder(label_dir, entry, kind), seen);
    };
    Listing boosters = listing(kBoosterFolder);
    Listing plots = listing(kPlotFolder);
    return {{std::move(boosters), std::move(plots)}, std::move(states)};
}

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

FolderIndex index_overall(const EntryListings& entry) {
    const std::string& booster_dir = entry.boosters.path();
    const std::string& plot_dir = entry.plots.path();
    FolderIndex index;
    index.boosters.set(all_iterations_key(true), booster_file(booster_dir, true));
    index.metric_figure = plot_dir + "/metric_over_iterations.png";
    set_if_exists(index.boosters, all_iterations_key(false), booster_file(booster_dir, false));
    for (const auto& count : booster_counts(entry.boosters, true)) {
        const std::string key = figure_key(count.value);
        const std::string written = joined(kIterationPrefix, count.written);
        index.boosters.set(booster_key(count.value, true), booster_file(booster_dir, true, written));
        index.feature_importance.set(key, importance_file(plot_dir, written));
        index.model_performance.set(key, performance_figures(entry.plots, count));
        set_if_exists(index.boosters, booster_key(count.value, false), booster_file(booster_dir, false, written));
    }
    return index;
}

FolderIndex index_symbol(const EntryListings& entry) {
    const std::string& booster_dir = entry.boosters.path();
    FolderIndex index;
    index.boosters.set(all_iterations_key(false), booster_file(booster_dir, false));
    for (const auto& count : booster_counts(entry.boosters, false)) {
        index.boosters.set(booster_key(count.value, false),
                           booster_file(booster_dir, false, joined(kIterationPrefix, count.written)));
        index.model_performance.set(figure_key(count.value), performance_figures(entry.plots, count));
    }
    return index;
}

Paths missing_files(const std::string& label_dir, const ListedLabel& listed) {
    const FolderIndex overall = index_overall(entry_listings(label_dir, kOverall));
    std::map<std::string, std::optional<FolderIndex>> symbols;
    auto row_index = [&](const std::string& row) -> const FolderIndex* {
        if (row == kOverall) return &overall;
        check_safe_name(row, "symbol");
        auto [it, added] = symbols.try_emplace(row);
        if (added && is_folder(label_dir + "/" + row)) it->second = index_symbol(entry_listings(label_dir, row));
        return it->second ? &*it->second : nullptr;
    };
    const std::string overall_boosters = entry_folder(label_dir, kOverall, kBoosterFolder);
    const auto& counts = listed.counts;
    Paths missing;
    add_missing_boosters(&overall, overall_boosters, true, counts, missing);
    if (listed.overall_integrated) add_missing_boosters(&overall, overall_boosters, false, counts, missing);
    for (const auto& symbol : listed_symbols(counts)) {
        add_missing_boosters(row_index(symbol), entry_folder(label_dir, symbol, kBoosterFolder), false, counts,
                             missing);
    }
    if (!path_exists(overall.metric_figure)) missing.push_back(overall.metric_figure);
    const std::string overall_plots = entry_folder(label_dir, kOverall, kPlotFolder);
    for (const auto& count : counts) {
        const std::string* indexed = find_value(overall.feature_importance, count.count_key);
        const std::string importance = indexed ? *indexed : importance_file(overall_plots, count.count_key);
        if (!count_file_there(indexed, listed_count(count.count_key), overall_plots, kImportancePrefix, kFigureSuffix,
                              importance)) {
            missing.push_back(importance);
        }
        for (const auto& [signal_key, rows] : count.signals) {
            for (const auto& row : rows) {
                const FolderIndex* index = row_index(row);
                const std::string plot_dir = entry_folder(label_dir, row, kPlotFolder);
                if (index && has_sheet(count_sheets(*index, plot_dir, count.count_key), signal_key)) continue;
                missing.push_back(plot_dir + "/" + std::string(kPerformancePrefix) + "_" + count.count_key + "_" +
                                  signal_key + std::string(kFigureSuffix));
            }
        }
    }
    return missing;
}

}  // namespace rq::core::model
