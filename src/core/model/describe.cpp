/*
 * Builds a table of summary statistics for each column, over all rows and over each group of rows.
 * Percentiles are meant to pass through summary_percentiles first, which checks and sorts them,
 * and their labels are made from that sorted list. For each column the present values are gathered
 * into one list for all rows and one per group, and each list is then summarized into its own
 * stretch of the output. Columns are shared out among threads, which write to separate cells.
 */
#include "core/model/describe.h"

#include "core/common/numeric.h"
#include "core/common/order_statistic.h"
#include "core/common/threads.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace rq::core::model {

namespace {

using common::kNaN;

constexpr double kMedian = 0.5;
// Moment sums below this are floating-point noise and count as zero.
constexpr double kMomentNoise = 1e-14;
constexpr int kDecimalBase = 10;
constexpr std::size_t kCharsOfDouble = 32;
constexpr std::size_t kMinRowsPerThread = 1 << 16;

double zero_noise(double v) { return std::fabs(v) < kMomentNoise ? 0.0 : v; }

// Fills the mean, the standard deviation, the skewness and the kurtosis, leaving the count,
// minimum, percentiles and maximum to the callers. `v` must not be empty, since the mean divides
// by its size. A second pass is needed because the deviations depend on the finished mean.
void moments(const std::vector<double>& v, double* out, std::size_t n_pct) {
    const std::size_t n = v.size();
    const double count = static_cast<double>(n);
    double sum = 0;
    for (double x : v) sum += x;
    const double mean = sum / count;
    double m2 = 0, m3 = 0, m4 = 0;
    for (double x : v) {
        const double d = x - mean;
        const double d2 = d * d;
        m2 += d2;
        m3 += d2 * d;
        m4 += d2 * d2;
    }
    out[1] = mean;
    // The sample form divides by n - 1, so a single value has no deviation and gets NaN.
    out[2] = n > 1 ? std::sqrt(m2 / (count - 1)) : kNaN;
    double* tail = out + kStatsBefore + n_pct;
    const double m2z = zero_noise(m2);
    if (n < 3) {
        tail[1] = kNaN;
    } else if (m2z == 0) {
        // Values that are all equal have no spread to divide by, so their skewness is set to 0.
        tail[1] = 0.0;
    } else {
        // Skewness corrected for sample size. For 0, 0, 3 the deviations are -1, -1, 2, so m2 and
        // m3 are both 6 and the result is about 1.73.
        tail[1] = (count * std::sqrt(count - 1) / (count - 2)) * (zero_noise(m3) / std::pow(m2z, 1.5));
    }
    if (n < 4) {
        tail[2] = kNaN;
    } else {
        // Excess kurtosis corrected for sample size, whose divisor needs at least four values. For
        // 1, 2, 3, 4, m2 is 5 and m4 is 10.25, giving 615 / 50 - 13.5 = -1.2.
        const double adj = 3 * (count - 1) * (count - 1) / ((count - 2) * (count - 3));
        const double numerator = zero_noise(count * (count + 1) * (count - 1) * m4);
        const double denominator = zero_noise((count - 2) * (count - 3) * m2 * m2);
        tail[2] = denominator == 0 ? 0.0 : numerator / denominator - adj;
    }
}

// The array library's virtual index of a quantile given as a fraction, computed from the
// percentage as it does.
double virtual_index(double fraction, std::size_t n) {
    const double q = common::through_percent(fraction);
    // Algebraically this is q * (n - 1): five values at q = 0.25 give index 1. The clamp keeps
    // rounding from stepping outside the values, and n must be at least 1 or n - 1 wraps around.
    const double index = (static_cast<double>(n) * q + (1.0 - q)) - 1.0;
    return std::clamp(index, 0.0, static_cast<double>(n - 1));
}

// Min, percentiles and max by linear interpolation between neighbouring order statistics.
void order_statistics(std::vector<double>& v, std::span<const double> percentiles, double* out) {
    const std::size_t n = v.size();
    std::vector<double> positions;
    positions.reserve(percentiles.size());
    for (double p : percentiles) positions.push_back(virtual_index(p, n));
    // Both ends are requested along with the percentiles because v[0] and v[n - 1] are read below
    // as the minimum and maximum.
    const std::size_t ends[] = {0, n - 1};
    common::select_for_positions(v, positions, ends);
    out[3] = v[0];
    for (std::size_t p = 0; p < positions.size(); ++p) out[kStatsBefore + p] = common::linear_quantile(v, positions[p]);
    out[kStatsBefore + percentiles.size()] = v[n - 1];
}

// Every statistic of the present values `v` (reordered in place).
void summarize(std::vector<double>& v, std::span<const double> percentiles, double* out) {
    // NaN goes in first, so an empty group reports a count of 0 and NaN for the rest.
    std::fill(out, out + stat_count(percentiles.size()), kNaN);
    out[0] = static_cast<double>(v.size());
    if (v.empty()) return;
    // The moments come before the reordering, so their rounding follows the row order.
    moments(v, out, percentiles.size());
    order_statistics(v, percentiles, out);
}

bool in_group(std::int64_t code, std::size_t groups) { return code >= 0 && static_cast<std::size_t>(code) < groups; }

}  // namespace

std::vector<double> summary_percentiles(std::span<const double> percentiles) {
    std::vector<double> out(percentiles.begin(), percentiles.end());
    for (double p : out) {
        // The negated test also rejects NaN, which would upset the sort below.
        if (!(p >= 0.0 && p <= 1.0)) throw std::invalid_argument("percentiles should all be in the interval [0, 1]");
    }
    std::sort(out.begin(), out.end());
    if (std::adjacent_find(out.begin(), out.end()) != out.end()) {
        throw std::invalid_argument("percentiles cannot contain duplicates");
    }
    // The median is added only if absent, at its sorted place: {0.1, 0.9} becomes {0.1, 0.5, 0.9}.
    if (!std::binary_search(out.begin(), out.end(), kMedian)) {
        out.insert(std::upper_bound(out.begin(), out.end(), kMedian), kMedian);
    }
    return out;
}

std::vector<std::string> percentile_labels(std::span<const double> sorted_percentiles) {
    std::vector<double> pct;
    for (double p : sorted_percentiles) pct.push_back(p * common::kPercent);
    // a whole percent within a tolerance of 1e-8 + 1e-5 x |v|, not common::is_whole's exact test
    auto is_near_whole = [](double v) { return std::fabs(std::round(v) - v) <= 1e-8 + 1e-5 * std::fabs(v); };
    // Decimals: enough to tell the closest neighbours (0 and 100 included) apart.
    double gap = std::numeric_limits<double>::infinity();
    if (!pct.empty()) {
        if (pct.front() > 0) gap = pct.front();
        if (pct.back() < common::kPercent) gap = std::min(gap, common::kPercent - pct.back());
        for (std::size_t k = 1; k < pct.size(); ++k) {
            // Equal neighbours are skipped, as a gap of 0 has no finite logarithm.
            if (pct[k] != pct[k - 1]) gap = std::min(gap, pct[k] - pct[k - 1]);
        }
    }
    // A largest percentile of 99.95 leaves a gap of about 0.05 to 100, whose logarithm is about
    // -1.3, so two decimals are used. Wider gaps still get one.
    const int decimals =
        std::isfinite(gap) && gap > 0 ? std::max(1, static_cast<int>(-std::floor(std::log10(gap)))) : 1;
    const double scale = std::pow(static_cast<double>(kDecimalBase), decimals);
    std::vector<std::string> labels;
    for (double v : pct) {
        if (is_near_whole(v)) {
            labels.push_back(std::to_string(static_cast<long long>(std::round(v))) + "%");
            continue;
        }
        const double rounded = std::nearbyint(v * scale) / scale;
        char buffer[kCharsOfDouble];
        // to_chars writes the shortest text that reads back as the same number, so no trailing
        // zeros appear.
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), rounded);
        (void)ec;
        labels.push_back(std::string(buffer, end) + "%");
    }
    return labels;
}

std::vector<std::vector<std::size_t>> group_rows(std::span<const std::int64_t> codes, std::size_t groups) {
    std::vector<std::vector<std::size_t>> out(groups);
    for (std::size_t i = 0; i < codes.size(); ++i) {
        // Rows are visited in order, so each group's list is ascending; a row with a code outside
        // the range joins no group.
        if (in_group(codes[i], groups)) out[static_cast<std::size_t>(codes[i])].push_back(i);
    }
    return out;
}

std::vector<double> describe_groups(const double* data, std::size_t rows, std::size_t cols,
                                    std::span<const std::int64_t> codes, std::size_t groups,
                                    std::span<const double> percentiles) {
    const std::size_t n_stats = stat_count(percentiles.size());
    // Block 0 covers all rows and block g + 1 covers group g, each holding the columns one after
    // another. With 2 columns and 8 statistics, group 0's column 1 starts at (1 * 2 + 1) * 8 = 24.
    std::vector<double> out((groups + 1) * cols * n_stats);
    const std::size_t threads = common::threads_for(rows * cols, kMinRowsPerThread, cols);
    common::run_blocks(cols, threads, [&](std::size_t begin, std::size_t end) {
        // These buffers belong to one block of columns and are cleared, not rebuilt, for each
        // column, so their memory is reused.
        std::vector<double> all;
        std::vector<std::vector<double>> buckets(groups);
        for (std::size_t c = begin; c < end; ++c) {
            const double* column = data + c * rows;
            all.clear();
            for (auto& bucket : buckets) bucket.clear();
            for (std::size_t i = 0; i < rows; ++i) {
                const double x = column[i];
                if (std::isnan(x)) continue;
                all.push_back(x);
                // A value whose row has no group still counts in the overall statistics. Empty
                // `codes` leaves each group empty; otherwise there must be a code for each row.
                if (!codes.empty() && in_group(codes[i], groups))
                    buckets[static_cast<std::size_t>(codes[i])].push_back(x);
            }
            summarize(all, percentiles, out.data() + c * n_stats);
            for (std::size_t g = 0; g < groups; ++g) {
                summarize(buckets[g], percentiles, out.data() + ((g + 1) * cols + c) * n_stats);
            }
        }
    });
    return out;
}

}  // namespace rq::core::model
