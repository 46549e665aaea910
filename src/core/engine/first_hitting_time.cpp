/*
 * For each column, rows are scanned once in time order while a heap holds the starts that have not
 * yet moved by the threshold. Each row joins the heap, then closes starts from the top until one
 * has not moved far enough. Starts still open at the column's end keep the prefilled last time.
 */
#include "core/engine/first_hitting_time.h"

#include "core/common/numeric.h"

#include <cstddef>
#include <limits>
#include <utility>

namespace rq::core::engine {

namespace {

// Binary heap of open starts in array form; strict comparisons, so equal keys are never
// swapped (NaN keys compare false and stay where they land).
class StartHeap {
public:
    StartHeap(std::size_t capacity, double sign) : entries_(capacity, Start{common::kNaN, 0}), sign_(sign) {}

    void clear() { size_ = 0; }
    bool empty() const { return size_ == 0; }
    double top_value() const { return entries_[0].value; }

    // Does no bounds check: the capacity of n_rows suffices because a column pushes each row once
    // and the heap is cleared between columns.
    void push(double value, std::size_t row) {
        std::size_t pos = size_++;
        entries_[pos] = {value, row};
        while (pos > 0) {
            const std::size_t parent = (pos - 1) / 2;
            if (!(key(parent) > key(pos))) break;
            swap(parent, pos);
            pos = parent;
        }
    }

    // Needs a non-empty heap, or size_ would wrap around. The last entry fills the root and sinks
    // below smaller keys.
    std::size_t pop() {
        const std::size_t row = entries_[0].row;
        --size_;
        entries_[0] = entries_[size_];
        std::size_t pos = 0;
        for (;;) {
            std::size_t best = pos;
            const std::size_t left = 2 * pos + 1, right = 2 * pos + 2;
            if (left < size_ && key(best) > key(left)) best = left;
            if (right < size_ && key(best) > key(right)) best = right;
            if (best == pos) break;
            swap(best, pos);
            pos = best;
        }
        return row;
    }

private:
    struct Start {
        double value;
        std::size_t row;
    };
    // With sign -1 the largest value has the smallest key, so one min-heap serves both directions.
    double key(std::size_t pos) const { return entries_[pos].value * sign_; }
    void swap(std::size_t a, std::size_t b) { std::swap(entries_[a], entries_[b]); }

    std::vector<Start> entries_;
    std::size_t size_ = 0;
    double sign_;
};

}  // namespace

std::vector<std::int64_t> first_hitting_time(common::View<const std::int64_t> times, common::ConstView log_p,
                                             double threshold, std::int32_t sign) {
    const std::size_t n_rows = log_p.rows, n_cols = log_p.cols;
    const std::size_t total = n_rows * n_cols;
    // Must precede the prefill, which reads the last entry of times.
    if (total == 0) return {};
    std::vector<std::int64_t> result(total, times.at(times.rows - 1, 0));
    const double fsign = static_cast<double>(sign);
    StartHeap heap(n_rows, fsign);
    for (std::size_t c = 0; c < n_cols; ++c) {
        std::int64_t* out = result.data() + c * n_rows;
        heap.clear();
        for (std::size_t k = 0; k < n_rows; ++k) {
            const double v = log_p.at(k, c);
            heap.push(v, k);
            // The top has moved furthest, so the first failure ends the search. With sign -1,
            // threshold 0.5 and values 1.0, 1.2, 0.6, row 2 closes row 1 (0.6) but not row 0
            // (0.4).
            while (!heap.empty() && (v - heap.top_value()) * fsign >= threshold) {
                out[heap.pop()] = times.at(k, 0);
            }
        }
    }
    return result;
}

}  // namespace rq::core::engine
