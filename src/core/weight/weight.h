// Per-row factors of the sample weights: row dates, the max/min factor with its limits,
// the sign-balancing factor, and their product scaled to mean 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace rq::core::weight {

// Day number (days since 1970-01-01) of each row. A row stamped at `ts` closes the
// interval that ends there, so it belongs to the day whose window, from midnight plus
// one interval up to the next midnight inclusive, holds it.
void row_days(const std::int64_t* ts, std::size_t n, std::int64_t interval_ns, std::int64_t* out);

// "%Y%m%d" of a day number.
std::string day_text(std::int64_t day);

// Quantile limits L and U of |y| per group (the scalers' fitting, core/scaler/limits.h):
// over each group's rows, or, when `shared`, over all rows and the same for every group.
// `lower` and `upper` receive one value per group.
void label_limits(const double* y, std::size_t n, const std::int64_t* group, std::size_t ngroups, bool shared,
                  double q_lo, double q_hi, double* lower, double* upper);

// a + (U - r * L) / (r - 1) with a = |y| (clipped into [L, U] when `clipped`);
// L and U are looked up per row by its group.
void max_min_factor(const double* y, std::size_t n, const std::int64_t* group, const double* lower, const double* upper,
                    double r, bool clipped, double* out);

// Sign-balancing factor per row; `group` null means one group of all rows. Factors that
// are not numbers are replaced by the mean of the others; returns how many rows had no
// number to start with (n means every factor is NaN).
std::size_t sign_balanced_factor(const double* y, std::size_t n, const std::int64_t* group, std::size_t ngroups,
                                 bool scale_adjusting, double* out);

// out[i] = a[i] * b[i] * c[i], scaled by their mean to average 1; returns that mean (NaN,
// infinite or zero when the product cannot be scaled: `out` then holds no weights).
double mean_one_product(const double* a, const double* b, const double* c, std::size_t n, double* out);

}  // namespace rq::core::weight
