#include "core/label/measures.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace rq::core::label {

namespace {

double sign_of(double v) {
    if (std::isnan(v)) return v;
    return static_cast<double>((v > 0.0) - (v < 0.0));
}

}  // namespace

Values adjust_returns(ReturnType type, const Adjustment& a, double horizon, const Measures& m) {
    Values out = m.raw_ret;
    if (type == ReturnType::Duration) {
        for (std::size_t k = 0; k < out.values.size(); ++k) out.values[k] = m.duration.values[k] / horizon;
        return out;
    }
    for (std::size_t k = 0; k < out.values.size(); ++k) {
        double v = out.values[k];
        if (a.horizon) v = v / m.horizon.values[k] * horizon;
        if (a.funding) v = v - m.funding_ret.values[k];
        out.values[k] = a.discrete ? sign_of(v) : v * kBasisPoints;
    }
    return out;
}

Values sub_horizon_weights(const Values& duration, bool has_half_life, double half_life) {
    Values out(duration.rows, duration.cols, 1.0);
    if (!has_half_life) return out;
    for (std::size_t k = 0; k < out.values.size(); ++k) out.values[k] = std::pow(2.0, -duration.values[k] / half_life);
    return out;
}

std::vector<std::int64_t> sub_horizons(std::int64_t count, double first, double last, double horizon) {
    if (count < 0) {
        throw std::invalid_argument("Number of samples, " + std::to_string(count) + ", must be non-negative.");
    }
    std::vector<std::int64_t> out(static_cast<std::size_t>(count));
    const double delta = last - first;
    const std::int64_t div = count - 1;
    const double step = div > 0 ? delta / static_cast<double>(div) : 0.0;
    for (std::int64_t k = 0; k < count; ++k) {
        const double kd = static_cast<double>(k);
        double x;
        if (div <= 0) {
            x = kd * delta + first;
        } else if (step == 0.0) {
            x = kd / static_cast<double>(div) * delta + first;
        } else {
            x = kd * step + first;
        }
        if (count > 1 && k == count - 1) x = last;
        out[static_cast<std::size_t>(k)] = static_cast<std::int64_t>(std::nearbyint(x * horizon));
    }
    return out;
}

void LabelMix::add(const Values& ret, const Values& weight) {
    for (std::size_t k = 0; k < sum_.values.size(); ++k) {
        sum_.values[k] = sum_.values[k] + ret.values[k] * weight.values[k];
        weight_.values[k] = weight_.values[k] + weight.values[k];
    }
}

Values LabelMix::mean() && {
    for (std::size_t k = 0; k < sum_.values.size(); ++k) sum_.values[k] = sum_.values[k] / weight_.values[k];
    return std::move(sum_);
}

}  // namespace rq::core::label
