#pragma once

#include <cmath>

namespace ap {

// The activation of every network of the module; the expression is kept as written so that
// results match to the bit.
inline double Logistic(double x) { return 1.0 / (std::exp(-x) + 1.0); }

}  // namespace ap
