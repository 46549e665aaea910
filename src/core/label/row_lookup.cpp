#include "core/label/row_lookup.h"

#include <algorithm>

namespace rq::core::label {

RowLookup::RowLookup(std::span<const std::int64_t> ts) : ts_(ts) {
    if (ts.size() < 2 || ts[1] <= ts[0]) return;
    const std::int64_t step = ts[1] - ts[0];
    for (std::size_t i = 1; i < ts.size(); ++i) {
        if (ts[i] - ts[i - 1] != step) return;
    }
    step_ = step;
}

Pos RowLookup::operator()(std::int64_t t) const {
    if (ts_.empty()) throw MissingTimestamp(t);
    if (step_ > 0) {
        const std::int64_t offset = t - ts_[0];
        if (t < ts_[0] || offset % step_ != 0 || offset / step_ >= static_cast<std::int64_t>(ts_.size())) {
            throw MissingTimestamp(t);
        }
        return offset / step_;
    }
    auto it = std::lower_bound(ts_.begin(), ts_.end(), t);
    if (it == ts_.end() || *it != t) throw MissingTimestamp(t);
    return it - ts_.begin();
}

}  // namespace rq::core::label
