#include "core/engine/rolling_weighted_quantile.h"

#include "core/common/integer.h"
#include "core/common/numeric.h"
#include "core/common/weighted_quantile.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace rq::core::engine {

std::vector<double> rolling_weighted_quantile(common::ConstView df, common::ConstView cdf,
                                              const RollingQuantileParams& p) {
    const auto n_rows = static_cast<std::int64_t>(df.rows);
    const std::size_t n_cols = df.cols;
    const std::int64_t m_step = p.merge_step, r_step = p.rolling_step;
    std::vector<double> result(df.size(), common::kNaN);
    const std::int64_t n_grid = common::floor_div(n_rows - p.start_idx + m_step - 1, m_step);
    if (m_step <= 1 || n_grid <= 0) return result;

    // The window's present values, kept sorted by value with equal values in window
    // order (what a stable sort of the window gives), updated as the window slides; the
    // value in progress is merged in for each row of the interval.
    struct Entry {
        double value;
        std::int64_t t;  // grid index, to find the oldest and the one leaving
    };
    // a window never holds more values than there are grid rows
    const auto capacity = static_cast<std::size_t>(std::min(r_step, n_grid)) + 1;
    std::vector<Entry> window;
    window.reserve(capacity);
    std::vector<common::WeightedValue> sample(capacity);
    const double m_float = static_cast<double>(m_step);
    const auto by_value = [](double v, const Entry& e) { return v < e.value; };

    for (std::size_t c = 0; c < n_cols; ++c) {
        double* out = result.data() + c * df.rows;
        window.clear();
        for (std::int64_t i = 0; i < n_grid; ++i) {
            const std::int64_t s = std::max<std::int64_t>(0, i - r_step + 1);
            if (s > 0) {
                auto leaving = std::find_if(window.begin(), window.end(), [&](const Entry& e) { return e.t == s - 1; });
                if (leaving != window.end()) window.erase(leaving);
            }
            const double v = df.at(static_cast<std::size_t>(p.start_idx + m_step * i), c);
            if (r_step > 0 && !std::isnan(v)) {
                window.insert(std::upper_bound(window.begin(), window.end(), v, by_value), Entry{v, i});
            }
            if (static_cast<std::int64_t>(window.size()) < p.min_periods) continue;
            const std::int64_t base = p.start_idx + m_step * i;
            for (std::int64_t j = 1; j < m_step; ++j) {
                const std::int64_t row = base + j;
                if (row >= n_rows) break;
                const double current = cdf.at(static_cast<std::size_t>(row), c);
                if (std::isnan(current)) continue;
                const double frac = static_cast<double>(j) / m_float;
                // The value in progress comes last in input order: after every equal value.
                std::size_t n = 0;
                bool placed = false;
                for (const Entry& e : window) {
                    if (!placed && current < e.value) {
                        sample[n++] = {current, frac};
                        placed = true;
                    }
                    sample[n++] = {e.value, e.t == s ? 1.0 - frac : 1.0};
                }
                if (!placed) sample[n++] = {current, frac};
                out[row] = common::weighted_quantile_sorted(sample.data(), n, p.q);
            }
        }
    }
    return result;
}

}  // namespace rq::core::engine
