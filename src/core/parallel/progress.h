// The console line of the dataset run's progress.
#pragma once

#include <cstdint>
#include <string>

namespace rq::core::parallel {

// One character of the bar per percent.
inline constexpr std::int64_t kBarWidth = 100;

// Percent of `total` tasks that `n` finished tasks make, the fraction dropped. A run
// without tasks is complete.
std::int64_t percent_done(std::int64_t n, std::int64_t total);

// "37% |█...█   ...| 3/8" with "\r", so the next line overwrites it, or with "\n" once
// every task is counted.
std::string progress_line(std::int64_t n, std::int64_t total);

}  // namespace rq::core::parallel
