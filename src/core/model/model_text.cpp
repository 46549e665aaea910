/*
 * Edits the text of a LightGBM model line by line so that a constant score is added to each
 * output, and finds the first tree whose leaf numbers are not finite. The constructor settles the
 * objective lines first and only then records where each tree's lines are. fold works on a copy
 * and replaces lines without adding or removing one, so the recorded indexes stay valid and each
 * call starts from the same text. A changed tree's entry in the tree_sizes line is recomputed,
 * because that line must match the blocks' lengths.
 */
#include "core/model/model_text.h"

#include "core/common/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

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
constexpr std::string_view kLeafConst = "leaf_const=";  // a linear leaf's output without its coefficients
constexpr std::string_view kLeafCoeff = "leaf_coeff=";  // each linear leaf's coefficients, leaves two blanks apart
constexpr std::string_view kShrinkage = "shrinkage=";
constexpr std::string_view kAverageOutput = "average_output";  // the trees' mean is the prediction
constexpr std::string_view kTreesPerIteration = "num_tree_per_iteration=";
constexpr std::string_view kEndOfTrees = "end of trees";
// The longest "%.17g" text is 24 characters (sign, 17 digits, point and an exponent such as
// e-308), plus the closing null.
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

// The piece is copied because strtod needs a null-terminated string. strtod also reads "inf" and
// "nan" and turns an overflowing number into infinity, which first_non_finite_tree depends on; an
// empty piece or trailing characters throw.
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

// `end` is excluded, so a line of the next tree is never taken for one of this tree.
std::optional<std::size_t> line_within(const std::vector<std::string>& lines, std::size_t begin, std::size_t end,
                                       std::string_view prefix) {
    for (std::size_t k = begin; k < end; ++k) {
        if (starts(lines[k], prefix)) return k;
    }
    return std::nullopt;
}

// A "key=v1 v2 ..." line with `score` added to each value.
std::string shifted(std::string_view key, std::string_view line, double score) {
    // A score of 0.5 turns "leaf_value=1 2" into "leaf_value=1.5 2.5". An empty piece makes
    // parse_double throw.
    std::string out(key);
    bool first = true;
    for (auto piece : split(value_of(line), kBlank)) {
        if (!first) out += kBlank;
        out += g17(parse_double(piece) + score);
        first = false;
    }
    return out;
}

// Each line counts one more for its line break, the last one too: lines of 6 and 12 characters
// make 20.
std::size_t block_size(const std::vector<std::string>& lines, std::size_t begin, std::size_t end) {
    std::size_t size = 0;
    for (std::size_t k = begin; k < end; ++k) size += lines[k].size() + 1;
    return size;
}

std::size_t whole_count(std::string_view piece, const char* what) {
    std::size_t n = 0;
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    // Zero is refused because trees_of_output steps by this count and would never reach its end. A
    // sign, a fraction or an overflowing number is refused too.
    if (error != std::errc{} || end != piece.data() + piece.size() || n == 0) {
        throw MalformedModelText(std::string("model text with a ") + what + " line that is no count");
    }
    return n;
}

}  // namespace

std::optional<std::size_t> first_non_finite_tree(std::string_view text) {
    std::size_t tree = 0;
    bool in_tree = false;
    for (std::string_view line : split(text, kLineBreak)) {
        if (starts(line, kTree)) {
            // Trees are numbered from 0 by their order in the text, not by the number written
            // after "Tree=".
            tree = in_tree ? tree + 1 : 0;
            in_tree = true;
        } else if (in_tree && (starts(line, kLeafValue) || starts(line, kLeafConst))) {
            for (std::string_view piece : split(value_of(line), kBlank)) {
                if (!std::isfinite(parse_double(piece))) return tree;
            }
        } else if (in_tree && starts(line, kLeafCoeff)) {
            for (std::string_view piece : split(value_of(line), kBlank)) {
                // Two blanks between leaves leave empty pieces, which are skipped here since
                // parse_double would throw on them.
                if (!piece.empty() && !std::isfinite(parse_double(piece))) return tree;
            }
        }
    }
    return std::nullopt;
}

std::string g17(double value) {
    char buffer[kG17Buffer];
    // 17 significant digits are enough for a double to be read back as the same value.
    const int n = std::snprintf(buffer, sizeof(buffer), "%.17g", value);
    return std::string(buffer, static_cast<std::size_t>(n));
}

ModelText::ModelText(std::string_view text) : lines_(split_lines(text)) {
    bool has_regression = false;
    for (const auto& line : lines_) has_regression = has_regression || line == kRegression;
    if (!has_regression) {
        const std::size_t at = first_line(lines_, kMaxFeature, "max_feature_idx=");
        // This moves every later line down by one, so it has to come before any line index is
        // stored.
        lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), std::string(kRegression));
    }
    for (auto& line : lines_) {
        if (line == kCustomParam) line = kRegressionParam;
    }
    tree_sizes_line_ = first_line(lines_, kTreeSizes, "tree_sizes=");
    const std::vector<std::size_t> starts_at = all_lines(lines_, kTree);
    const std::size_t header_end = starts_at.empty() ? lines_.size() : starts_at.front();
    // Only the header counts: the same line after the first tree does not switch averaging on.
    for (std::size_t k = 0; k < header_end; ++k) average_output_ = average_output_ || lines_[k] == kAverageOutput;
    // The count is needed only when averaging, so a text without that line is accepted otherwise.
    if (average_output_) {
        const std::size_t at = first_line(lines_, kTreesPerIteration, "num_tree_per_iteration=");
        trees_per_iteration_ = whole_count(value_of(lines_[at]), "num_tree_per_iteration=");
    }
    // The last tree's block runs up to the "end of trees" line (or the end of the text).
    std::size_t trees_end = lines_.size();
    if (!starts_at.empty())
        trees_end = line_within(lines_, starts_at.back() + 1, lines_.size(), kEndOfTrees).value_or(trees_end);
    for (std::size_t t = 0; t < starts_at.size(); ++t) {
        TreeLines tree;
        tree.start = starts_at[t];
        // A block reaches to the next "Tree=" line, so blank lines between two trees belong to the
        // first and count in its size.
        tree.end = t + 1 < starts_at.size() ? starts_at[t + 1] : trees_end;
        // A tree without these lines is accepted here; fold throws if it has to change one that
        // lacks its leaf values or shrinkage.
        tree.leaf_value = line_within(lines_, tree.start, tree.end, kLeafValue);
        tree.leaf_const = line_within(lines_, tree.start, tree.end, kLeafConst);
        tree.shrinkage = line_within(lines_, tree.start, tree.end, kShrinkage);
        trees_.push_back(tree);
    }
}

// Without averaging the trees' outputs add up, so shifting the one tree numbered `output` shifts
// the sum once. With averaging every tree of that output must take the score for the mean to move
// by it: with 2 trees per iteration and 6 trees, output 1 gives trees 1, 3 and 5.
std::vector<std::size_t> ModelText::trees_of_output(std::size_t output) const {
    const std::size_t outputs = average_output_ ? trees_per_iteration_ : trees_.size();
    if (output >= outputs || output >= trees_.size()) throw std::out_of_range("list index out of range");
    if (!average_output_) return {output};
    std::vector<std::size_t> out;
    for (std::size_t t = output; t < trees_.size(); t += trees_per_iteration_) out.push_back(t);
    return out;
}

std::string ModelText::fold(std::span<const double> scores) const {
    // All edits go to this copy, so a throw midway leaves the object as it was.
    std::vector<std::string> lines = lines_;
    auto sizes = split(value_of(lines[tree_sizes_line_]), kBlank);
    std::vector<std::string> size_entries(sizes.begin(), sizes.end());
    for (std::size_t i = 0; i < scores.size(); ++i) {
        for (const std::size_t t : trees_of_output(i)) {
            const TreeLines& tree = trees_[t];
            if (!tree.leaf_value || !tree.shrinkage) throw std::out_of_range("list index out of range");
            lines[*tree.leaf_value] = shifted(kLeafValue, lines[*tree.leaf_value], scores[i]);
            // a linear leaf predicts its constant plus its coefficients, its value only on a missing feature
            if (tree.leaf_const) lines[*tree.leaf_const] = shifted(kLeafConst, lines[*tree.leaf_const], scores[i]);
            // With a constant added, the leaf values are no longer a plain multiple of the rate,
            // so it is written as 1.
            lines[*tree.shrinkage] = std::string(kShrinkage) + "1";
            if (t >= size_entries.size()) throw std::out_of_range("list index out of range");
            // Measured after the tree's edits above, since new digits change the lengths of its
            // lines.
            size_entries[t] = std::to_string(block_size(lines, tree.start, tree.end));
        }
    }
    // With no scores the tree_sizes line stays exactly as it was read.
    if (!scores.empty()) {
        std::string sizes_line(kTreeSizes);
        for (std::size_t e = 0; e < size_entries.size(); ++e) {
            if (e > 0) sizes_line += kBlank;
            sizes_line += size_entries[e];
        }
        lines[tree_sizes_line_] = std::move(sizes_line);
    }
    std::string out;
    out.reserve(block_size(lines, 0, lines.size()));
    for (std::size_t k = 0; k < lines.size(); ++k) {
        // Breaks go between lines only, so a final line break comes from an empty last line.
        if (k > 0) out += kLineBreak;
        out += lines[k];
    }
    return out;
}

}  // namespace rq::core::model
