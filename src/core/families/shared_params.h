// The parameters that several family descriptions declare alike.
#pragma once

#include "core/families/graph.h"

namespace rq::core::families {

inline constexpr ParamDecl kMergeStep{"merge_step", ParamKind::MergeStep};
inline constexpr ParamDecl kSignalTime{"signal_time", ParamKind::SignalTime};
inline constexpr ParamDecl kMarket{"exchange_market", ParamKind::Market};

}  // namespace rq::core::families
