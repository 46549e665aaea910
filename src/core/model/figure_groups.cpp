// Equal-frequency signal groups, their mean labels and the trimmed values of a histogram.
#include "core/model/figure_data.h"

#include "core/common/order_statistic.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace rq::core::model {

namespace {

// The virtual index of quantile q among n values, as the table library computes it (the
// quantile passes through percent and back).
double position_of(double q, std::size_t n) { return static_cast<double>(n - 1) * common::through_percent(q); }

}  // namespace

// Interpolates the groups + 1 quantiles over the present values alone, so NaN affects neither
// their number nor their positions.
std::vector<double> quantile_edges(std::span<const double> values, int groups) {
    std::vector<double> present;
    present.reserve(values.size());
    for (double v : values) {
        if (!std::isnan(v)) present.push_back(v);
    }
    std::vector<double> edges;
    // With no present value, n - 1 in position_of would wrap around, and zero groups would divide
    // by zero below.
    if (present.empty() || groups < 1) return edges;
    // Evenly spaced quantiles k * step with the last one exactly 1.
    const double step = 1.0 / static_cast<double>(groups);
    std::vector<double> positions;
    for (int k = 0; k <= groups; ++k) {
        const double q = k == groups ? 1.0 : static_cast<double>(k) * step;
        positions.push_back(position_of(q, present.size()));
    }
    // The present values are still in row order here and nothing else orders them, so this call
    // must come before the linear_quantile reads, with the same positions.
    common::select_for_positions(present, positions);
    edges.reserve(positions.size());
    for (double position : positions) edges.push_back(common::linear_quantile(present, position));
    // Heavy ties make neighbouring quantiles coincide, so fewer groups than asked may remain: 1,
    // 1, 1, 1, 5 in two groups gives 1, 1, 5 and then the edges 1, 5, a single group. A constant
    // column keeps one edge.
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    return edges;
}

std::vector<std::int64_t> group_codes(std::span<const double> values, std::span<const double> edges) {
    std::vector<std::int64_t> codes(values.size(), kNoGroup);
    if (edges.empty()) return codes;
    const auto last = static_cast<std::int64_t>(edges.size());
    for (std::size_t r = 0; r < values.size(); ++r) {
        const double v = values[r];
        if (std::isnan(v)) continue;
        // Groups include their upper edge; the lowest edge joins the first group.
        std::int64_t position = std::lower_bound(edges.begin(), edges.end(), v) - edges.begin();
        // With edges 1, 3, 5, lower_bound puts 3 at position 1 (group 0) and 4 at position 2
        // (group 1), but 1 at position 0, which would read as below the range.
        if (v == edges.front()) position = 1;
        // Position 0 is a value under the lowest edge, and position `last` one above the highest.
        // A single edge bounds no group, so even a value equal to it stops here with kNoGroup.
        if (position == 0 || position == last) continue;
        codes[r] = position - 1;
    }
    return codes;
}

GroupMeans group_means(std::span<const std::int64_t> codes, std::span<const double> labels) {
    struct Sum {
        double total = 0.0;
        std::size_t count = 0;
    };
    std::map<std::int64_t, Sum> sums;
    for (std::size_t r = 0; r < codes.size(); ++r) {
        if (codes[r] == kNoGroup) continue;
        // The entry is made before the label is tested, so a group whose labels are all missing
        // still appears, with a NaN mean.
        Sum& s = sums[codes[r]];
        if (std::isnan(labels[r])) continue;
        s.total += labels[r];
        ++s.count;
    }
    GroupMeans out;
    for (const auto& [code, s] : sums) {
        out.codes.push_back(code);
        out.means.push_back(s.count == 0 ? std::nan("") : s.total / static_cast<double>(s.count));
    }
    return out;
}

std::vector<double> trimmed_sorted(std::span<const double> values, double share) {
    std::vector<double> sorted(values.begin(), values.end());
    std::stable_partition(sorted.begin(), sorted.end(), [](double v) { return !std::isnan(v); });
    const auto present = static_cast<std::size_t>(
        std::find_if(sorted.begin(), sorted.end(), [](double v) { return std::isnan(v); }) - sorted.begin());
    // Only the present prefix is sorted: NaN breaks the strict ordering that std::sort requires.
    std::sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(present));
    // The share is taken of all values, missing ones included, and the upper cut meets the NaN
    // tail first. With 250 values, 5 of them missing, and share 0.01, 2 go from each end and 3 NaN
    // stay in the result.
    const auto drop = static_cast<std::size_t>(std::floor(share * static_cast<double>(sorted.size())));
    // Also covers empty input; past this test the two cuts cannot cross.
    if (2 * drop >= sorted.size()) return {};
    return std::vector<double>(sorted.begin() + static_cast<std::ptrdiff_t>(drop),
                               sorted.end() - static_cast<std::ptrdiff_t>(drop));
}

}  // namespace rq::core::model
