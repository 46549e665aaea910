/*
 * Builds the progress text from two counts, the percentage setting both the printed number and the
 * bar's filled length.
 */
#include "core/parallel/progress.h"

#include <algorithm>

namespace rq::core::parallel {

namespace {

constexpr std::int64_t kWhole = 100;
constexpr const char* kFullBlock = "\u2588";

}  // namespace

std::int64_t percent_done(std::int64_t n, std::int64_t total) {
    if (total == 0) return kWhole;
    // Multiplying first keeps the fraction until the division: 2 of 3 gives 200 / 3 = 66.
    return kWhole * n / total;
}

std::string progress_line(std::int64_t n, std::int64_t total) {
    const std::int64_t percent = percent_done(n, total);
    // The clamp keeps the padding count below from going negative.
    const std::int64_t blocks = std::clamp<std::int64_t>(percent, 0, kBarWidth);
    std::string line = std::to_string(percent) + "% |";
    for (std::int64_t k = 0; k < blocks; ++k) line += kFullBlock;
    line.append(static_cast<std::size_t>(kBarWidth - blocks), ' ');
    line += "| " + std::to_string(n) + "/" + std::to_string(total);
    line += n < total ? "\r" : "\n";
    return line;
}

}  // namespace rq::core::parallel
