/*
 * Replaces the target at the end of the horizon with an event on the path, either a band exit or a
 * significant high or low, and shapes the resulting returns. select_on_path derives one threshold,
 * min_ret, uses it to move the targets in place, and hands it back inside the Compressor, so
 * selection and compression agree on what counts as significant. The incoming targets are read as
 * endpoints, so they must be settled before this step.
 */
#include "core/label/column_blocks.h"
#include "core/label/extreme_time.h"
#include "core/label/hitting.h"
#include "core/label/target_time.h"

#include <cmath>
#include <stdexcept>

namespace rq::core::label {

namespace {

// A band exit later than the current target is ignored, so a target can only move earlier. Rows
// from active on keep theirs.
void move_to_band_exit(const PathData& path, double min_ret, Targets& targets, std::size_t active) {
    const Targets hit = band_exit(path.log_price, min_ret);
    for (std::size_t j = 0; j < targets.cols; ++j) {
        const Pos* h = hit.column(j);
        Pos* target = targets.column(j);
        for (std::size_t i = 0; i < active; ++i) {
            if (h[i] <= target[i]) target[i] = h[i];
        }
    }
}

// Rows of the highest and lowest log price found for one start row, with their log returns from
// that row.
struct Extremes {
    Pos high, low;
    double high_ret, low_ret;
};

// The method's target when both extremes are significant.
Pos choose(Selection method, const Extremes& e, Pos endpoint, double endpoint_move) {
    switch (method) {
        // No tie arises between the rows, since the caller requires one return above zero and the
        // other below it.
        case Selection::First: return e.high < e.low ? e.high : e.low;
        case Selection::Last: return e.high > e.low ? e.high : e.low;
        case Selection::Dominant: {
            const double up = std::fabs(e.high_ret), down = std::fabs(e.low_ret);
            // Moves of 0.012 up and 0.008 down pick the high; equal sizes keep the endpoint.
            return up > down ? e.high : (up < down ? e.low : endpoint);
        }
        // Endpoint selection lands here: the sign of the move to the endpoint picks the extreme,
        // and a zero or NaN move keeps the endpoint.
        default: {
            const double direction = sign_of(endpoint_move);
            return direction == 1.0 ? e.high : (direction == -1.0 ? e.low : endpoint);
        }
    }
}

void move_to_extremes(const PathData& path, Selection method, double min_ret, Targets& targets, std::size_t active) {
    const std::size_t n = active;
    const std::size_t path_rows = path.rows();
    for_column_blocks(path_rows, path.cols(), [&](std::size_t begin, std::size_t end) {
        std::vector<Pos> high(n), low(n);
        for (std::size_t j = begin; j < end; ++j) {
            const double* lp = path.log_price.column(j);
            Pos* target = targets.column(j);
            extreme_rows(target, lp, n, path_rows, +1, high.data());
            extreme_rows(target, lp, n, path_rows, -1, low.data());
            for (std::size_t i = 0; i < n; ++i) {
                const Extremes e{high[i], low[i], lp[high[i]] - lp[i], lp[low[i]] - lp[i]};
                // The strict sign test matters when min_ret is 0: a flat path then has no
                // significant extreme. NaN returns fail both tests and leave the target alone.
                const bool high_ok = e.high_ret > 0.0 && e.high_ret >= min_ret;
                const bool low_ok = e.low_ret < 0.0 && e.low_ret <= -min_ret;
                const Pos endpoint = target[i];
                if (high_ok && low_ok) {
                    target[i] = choose(method, e, endpoint, lp[endpoint] - lp[i]);
                } else if (high_ok) {
                    target[i] = e.high;
                } else if (low_ok) {
                    target[i] = e.low;
                }
            }
        }
    });
}

}  // namespace

// With min_ret 0.01, a return of 0.03 gives 0.01 for Valid and Both but 0.03 for Invalid, while
// 0.004 gives 0.004 for Valid and 0 for the other two. NaN is tested separately because fmax and
// fmin would drop it and return a bound.
double Compressor::operator()(double raw_ret) const {
    const double clipped = std::fmin(std::fmax(raw_ret, -min_ret), min_ret);
    const bool small = std::fabs(raw_ret) < min_ret;
    switch (side) {
        case CompressionSide::Valid: return std::isnan(raw_ret) ? raw_ret : clipped;
        case CompressionSide::Invalid: return small ? 0.0 : raw_ret;
        case CompressionSide::Both: return std::isnan(raw_ret) ? raw_ret : (small ? 0.0 : clipped);
        default: return raw_ret;
    }
}

void Compressor::apply(ConstView raw_ret, View<double> out) const {
    for (std::size_t j = 0; j < raw_ret.cols; ++j) {
        for (std::size_t i = 0; i < raw_ret.rows; ++i) out.at(i, j) = (*this)(raw_ret.at(i, j));
    }
}

Compressor select_on_path(const PathData& path, const Settings& s, double horizon, Targets& targets,
                          std::size_t active) {
    if (s.selection == Selection::Off) return {};
    // The threshold grows with the square root of the horizon: significance 2, merge step 16 and
    // horizon 3600 give 2 x 2 x 60 / 10000 = 0.024 in log return.
    const double min_ret =
        s.significance * std::pow(static_cast<double>(path.merge_step), 0.25) * std::pow(horizon, 0.5) / kBasisPoints;
    if (s.side == CompressionSide::Unknown) throw std::invalid_argument("only support valid, invalid and both");
    const Compressor compressor{s.side, min_ret};
    switch (s.selection) {
        case Selection::Hitting: move_to_band_exit(path, min_ret, targets, active); break;
        case Selection::First:
        case Selection::Last:
        case Selection::Dominant:
        case Selection::Endpoint: move_to_extremes(path, s.selection, min_ret, targets, active); break;
        default: throw std::invalid_argument("only support hitting, first, last, dominant and endpoint");
    }
    return compressor;
}

}  // namespace rq::core::label
