// Recency weights of the run's dates.
#pragma once

#include <cstddef>
#include <vector>

namespace rq::core::tools {

// n evenly spaced values from start to stop, both ends included, computed the way the
// array library's linspace does (so weights match it bit for bit).
std::vector<double> linspace(double start, double stop, std::size_t n);

enum class RecencyMethod { Linear, Exponential };

// Weights rising from 1 (first date) to `limit` (last date), then scaled to average 1.
std::vector<double> date_weights(RecencyMethod method, double limit, std::size_t n);

}  // namespace rq::core::tools
