// Column-major (rows x symbols) buffers of the label pipeline. Targets are held as row
// positions of the day's path, never as timestamps, so every lookup is an index.
#pragma once

#include "core/common/view.h"

#include <cstdint>

namespace rq::core::label {

using common::ConstView;
using common::View;

using Pos = std::int64_t;

using Flags = common::Matrix<std::uint8_t>;
using Targets = common::Matrix<Pos>;
using Values = common::Matrix<double>;

}  // namespace rq::core::label
