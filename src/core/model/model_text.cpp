#include "core/model/model_text.h"

#include "core/common/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace rq::core::model {

namespace {

using common::split;

constexpr std::string_view kRegression = "objective=regression";
constexpr std::string_view kCustomParam = "[objective: custom]";
constexpr std::string_view kRegressionParam = "[objective: regression]";
constexpr std::string_view kMaxFeature = "max_feature_idx=";
constexpr std::string_view kTreeSizes = "tree_sizes=";
constexpr std::string_view kTree = "Tree=";
constexpr std::string_view kLeafValue = "leaf_value=";
constexpr std::string_view kShrinkage = "shrinkage=";
constexpr std::string_view kEndOfTrees = "end of trees";
constexpr int kG17Buffer = 32;
constexpr char kLineBreak = '\n';
constexpr char kBlank = ' ';  // between the values of a line

bool starts(std::string_view line, std::string_view prefix) { return line.starts_with(prefix); }

// The lines of `text`, owned, for the edits.
std::vector<std::string> split_lines(std::string_view text) {
    const std::vector<std::string_view> lines = split(text, kLineBreak);
    return {lines.begin(), lines.end()};
}

// The piece after the first "=" (a key=value line's value).
std::string_view value_of(std::string_view line) {
    const std::size_t eq = line.find('=');
    return eq == std::string_view::npos ? std::string_view{} : line.substr(eq + 1);
}

double parse_double(std::string_view piece) {
    const std::string text(piece);
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size()) {
        throw MalformedModelText("could not convert string to float: '" + text + "'");
    }
    return v;
}

std::size_t first_line(const std::vector<std::string>& lines, std::string_view prefix, const char* what) {
    for (std::size_t k = 0; k < lines.size(); ++k) {
        if (starts(lines[k], prefix)) return k;
    }
    throw MalformedModelText(std::string("model text without a ") + what + " line");
}

std::vector<std::size_t> all_lines(const std::vector<std::string>& lines, std::string_view prefix) {
    std::vector<std::size_t> found;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        if (starts(lines[k], prefix)) found.push_back(k);
    }
    return found;
}

}  // namespace

std::optional<std::size_t> first_non_finite_tree(std::string_view text) {
    std::size_t tree = 0;
    bool in_tree = false;
    for (std::string_view line : split(text, kLineBreak)) {
        if (starts(line, kTree)) {
            tree = in_tree ? tree + 1 : 0;
            in_tree = true;
        } else if (in_tree && starts(line, kLeafValue)) {
            for (std::string_view piece : split(value_of(line), kBlank)) {
                if (!std::isfinite(parse_double(piece))) return tree;
            }
        }
    }
    return std::nullopt;
}

std::string g17(double value) {
    char buffer[kG17Buffer];
    const int n = std::snprintf(buffer, sizeof(buffer), "%.17g", value);
    return std::string(buffer, static_cast<std::size_t>(n));
}

ModelText::ModelText(std::string_view text) : lines_(split_lines(text)) {
    bool has_regression = false;
    for (const auto& line : lines_) has_regression = has_regression || line == kRegression;
    if (!has_regression) {
        const std::size_t at = first_line(lines_, kMaxFeature, "max_feature_idx=");
        lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), std::string(kRegression));
    }
    for (auto& line : lines_) {
        if (line == kCustomParam) line = kRegressionParam;
    }
    tree_sizes_line_ = first_line(lines_, kTreeSizes, "tree_sizes=");
    tree_starts_ = all_lines(lines_, kTree);
    leaf_value_lines_ = all_lines(lines_, kLeafValue);
    shrinkage_lines_ = all_lines(lines_, kShrinkage);
    // The last tree's block runs up to the "end of trees" line (or the end of the text).
    trees_end_ = lines_.size();
    if (!tree_starts_.empty()) {
        for (std::size_t k = tree_starts_.back() + 1; k < lines_.size(); ++k) {
            if (starts(lines_[k], kEndOfTrees)) {
                trees_end_ = k;
                break;
            }
        }
    }
}

std::string ModelText::fold(std::span<const double> scores) const {
    std::vector<std::string> lines = lines_;
    for (std::size_t i = 0; i < scores.size(); ++i) {
        if (i >= tree_starts_.size() || i >= leaf_value_lines_.size() || i >= shrinkage_lines_.size()) {
            throw std::out_of_range("list index out of range");
        }
        const std::size_t k_start = tree_starts_[i];
        const std::size_t k_end = i + 1 < tree_starts_.size() ? tree_starts_[i + 1] : trees_end_;
        std::string leaves(kLeafValue);
        bool first = true;
        for (auto piece : split(value_of(lines[leaf_value_lines_[i]]), kBlank)) {
            if (!first) leaves += ' ';
            leaves += g17(parse_double(piece) + scores[i]);
            first = false;
        }
        lines[leaf_value_lines_[i]] = std::move(leaves);
        lines[shrinkage_lines_[i]] = std::string(kShrinkage) + "1";
        std::size_t tree_size = 0;
        for (std::size_t k = k_start; k < k_end; ++k) tree_size += lines[k].size() + 1;
        auto entries = split(value_of(lines[tree_sizes_line_]), kBlank);
        if (i >= entries.size()) throw std::out_of_range("list index out of range");
        std::string sizes(kTreeSizes);
        for (std::size_t e = 0; e < entries.size(); ++e) {
            if (e > 0) sizes += ' ';
            sizes += e == i ? std::to_string(tree_size) : std::string(entries[e]);
        }
        lines[tree_sizes_line_] = std::move(sizes);
    }
    std::string out;
    std::size_t total = 0;
    for (const auto& line : lines) total += line.size() + 1;
    out.reserve(total);
    for (std::size_t k = 0; k < lines.size(); ++k) {
        if (k > 0) out += '\n';
        out += lines[k];
    }
    return out;
}

}  // namespace rq::core::model
