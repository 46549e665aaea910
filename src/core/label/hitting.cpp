#include "core/label/hitting.h"

#include "core/engine/first_hitting_time.h"
#include "core/label/column_blocks.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

namespace rq::core::label {

namespace {

// The kernel reports the times it is given; handing it row positions gives positions.
std::vector<Pos> first_hits(const std::vector<Pos>& rows, View<double> log_price, double threshold, std::int32_t sign) {
    const engine::StridedVector<std::int64_t> times{reinterpret_cast<const char*>(rows.data()), sizeof(Pos),
                                                    static_cast<std::int32_t>(rows.size())};
    const engine::StridedMatrix<double> values{reinterpret_cast<const char*>(log_price.data), sizeof(double),
                                               static_cast<std::ptrdiff_t>(sizeof(double) * log_price.rows),
                                               static_cast<std::int32_t>(log_price.rows),
                                               static_cast<std::int32_t>(log_price.cols)};
    return engine::first_hitting_time(times, values, threshold, sign);
}

}  // namespace

Targets band_exit(View<double> log_price, double threshold) {
    constexpr std::size_t kKernelLimit = 0x7fffffff;
    if (log_price.rows > kKernelLimit || log_price.cols > kKernelLimit) {
        throw std::length_error("price path too large for the first-hitting-time kernel");
    }
    Targets out(log_price.rows, log_price.cols);
    if (out.values.empty()) return out;
    std::vector<Pos> rows(log_price.rows);
    std::iota(rows.begin(), rows.end(), Pos{0});
    for_column_blocks(log_price.rows, log_price.cols, [&](std::size_t begin, std::size_t end) {
        const View<double> block{log_price.column(begin), log_price.rows, end - begin};
        const std::vector<Pos> up = first_hits(rows, block, threshold, +1);
        const std::vector<Pos> down = first_hits(rows, block, threshold, -1);
        Pos* dst = out.column(begin);
        for (std::size_t k = 0; k < up.size(); ++k) dst[k] = std::min(up[k], down[k]);
    });
    return out;
}

}  // namespace rq::core::label
