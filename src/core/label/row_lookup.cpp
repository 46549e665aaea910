/*
 * Converts timestamps to row positions of an index and back, and places timestamps on an evenly
 * spaced grid. The lookup's constructor tests the spacing once, and each later call then needs one
 * division on an even index or a binary search on any other. The lookup keeps a span, not a copy,
 * so the index must outlive it.
 */
#include "core/label/row_lookup.h"

#include "core/common/time.h"

#include <algorithm>

namespace rq::core::label {

RowLookup::RowLookup(std::span<const std::int64_t> ts) : ts_(ts) {
    // Any early return leaves step_ at 0, which sends calls to the binary search.
    if (ts.size() < 2 || ts[1] <= ts[0]) return;
    const std::int64_t step = ts[1] - ts[0];
    for (std::size_t i = 1; i < ts.size(); ++i) {
        if (ts[i] - ts[i - 1] != step) return;
    }
    step_ = step;
}

Pos RowLookup::operator()(std::int64_t t) const {
    if (ts_.empty()) throw MissingTimestamp(t);
    if (step_ > 0) {
        const std::int64_t offset = t - ts_[0];
        // The test against the first row is needed because a negative offset can still be a
        // multiple of the step. For rows 100, 110, 120, t = 120 gives row 2, while 130 gives 3,
        // the row count, and throws.
        if (t < ts_[0] || offset % step_ != 0 || offset / step_ >= static_cast<std::int64_t>(ts_.size())) {
            throw MissingTimestamp(t);
        }
        return offset / step_;
    }
    auto it = std::lower_bound(ts_.begin(), ts_.end(), t);
    if (it == ts_.end() || *it != t) throw MissingTimestamp(t);
    return it - ts_.begin();
}

Targets rows_of(std::span<const std::int64_t> ts, View<const std::int64_t> times) {
    const RowLookup lookup(ts);
    Targets out(times.rows, times.cols);
    for (std::size_t j = 0; j < times.cols; ++j) {
        for (std::size_t i = 0; i < times.rows; ++i) out.at(i, j) = lookup(times.at(i, j));
    }
    return out;
}

std::vector<std::int64_t> timestamps_of(std::span<const Pos> rows, std::span<const std::int64_t> ts) {
    std::vector<std::int64_t> out(rows.size());
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = ts[static_cast<std::size_t>(rows[k])];
    return out;
}

std::vector<Pos> grid_rows(std::span<const std::int64_t> times, std::int64_t first, double interval_seconds,
                           std::size_t rows) {
    std::vector<Pos> out(times.size());
    for (std::size_t k = 0; k < out.size(); ++k) {
        // The cast drops the fraction: 25 s after `first` with 10 s rows is 2.5, so row 2.
        out[k] = static_cast<Pos>(static_cast<double>(times[k] - first) / common::kNsPerSecondF / interval_seconds);
        if (out[k] >= static_cast<Pos>(rows)) {
            throw std::out_of_range("target position " + std::to_string(out[k]) + " is out of bounds for " +
                                    std::to_string(rows) + " rows");
        }
    }
    return out;
}

}  // namespace rq::core::label
