// The built-in feature calculator's class definition, called from the feature body.
#pragma once

#include "bind/frame.h"

namespace rq::bind {

void define_py_feature_calculator(Body& body);

}  // namespace rq::bind
