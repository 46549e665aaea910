// Folding initial scores into a booster's text model: the first trees of the text get
// the scores added to their leaves (and to a linear leaf's constant), so that a plain
// prediction carries them; a model that averages its trees gets them on every tree.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace rq::core::model {

// A text that lacks a line every exported model has.
struct MalformedModelText : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// The exported text with the edits every key shares (the objective read as plain
// regression) and the positions of the lines the per-key edit rewrites.
class ModelText {
public:
    explicit ModelText(std::string_view text);

    // The text whose trees 0 .. scores.size() - 1 hold score i on every leaf, with unit
    // shrinkage and their size entries recomputed; in a model averaging its trees, score i
    // goes to every tree of output i. Throws std::out_of_range when there are more scores
    // than trees (than outputs, for an averaging model).
    std::string fold(std::span<const double> scores) const;

    std::size_t tree_count() const { return trees_.size(); }

private:
    // The lines of one tree's block that the fold rewrites.
    struct TreeLines {
        std::size_t start = 0, end = 0;  // the block: [start, end)
        std::optional<std::size_t> leaf_value, leaf_const, shrinkage;
    };

    std::vector<std::size_t> trees_of_output(std::size_t output) const;

    std::vector<std::string> lines_;
    std::size_t tree_sizes_line_ = 0;
    std::vector<TreeLines> trees_;
    bool average_output_ = false;
    std::size_t trees_per_iteration_ = 1;
};

// The index of the first tree of an exported text holding a leaf value, or a linear leaf's
// constant or coefficient, that is not finite (a model that predicts nothing usable), or
// nothing when every leaf is finite.
std::optional<std::size_t> first_non_finite_tree(std::string_view text);

// `value` as "%.17g" writes it.
std::string g17(double value);

}  // namespace rq::core::model
