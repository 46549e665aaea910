// Timestamps to row positions of an ascending index.
#pragma once

#include "core/label/table.h"

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

namespace rq::core::label {

// A timestamp that is not a row of the index (the host reports it as a missing key).
struct MissingTimestamp : std::out_of_range {
    explicit MissingTimestamp(std::int64_t t) : std::out_of_range(std::to_string(t)), ts(t) {}
    std::int64_t ts;
};

class RowLookup {
public:
    explicit RowLookup(std::span<const std::int64_t> ts);
    Pos operator()(std::int64_t t) const;
    // Rows evenly spaced in time.
    bool regular() const { return step_ > 0; }

private:
    std::span<const std::int64_t> ts_;
    std::int64_t step_ = 0;  // the spacing of a regular index, else 0
};

}  // namespace rq::core::label
