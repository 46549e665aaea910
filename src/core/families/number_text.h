// Text forms of parameter values as they appear in feature names and merged keys.
#pragma once

#include <string>

namespace rq::core::families {

// The interpreter's repr of a float: shortest round-trip digits, positional for
// exponents in [-4, 16), else scientific with a signed two-digit-minimum exponent;
// whole values keep ".0" ("300.0", "0.95", "1e-05", "1e+16", "inf", "nan").
std::string float_text(double value);

}  // namespace rq::core::families
