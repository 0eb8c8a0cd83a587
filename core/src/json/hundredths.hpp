#pragma once
// Seconds, percentages and confidences are kept to hundredths in the records
// and logs: the one rounding every writer of them uses, so that a value
// written twice reads back equal.
#include <cmath>

namespace core::json {

// `x` to two decimals, halves away from zero (std::round): 0.125 -> 0.13,
// -0.125 -> -0.13. A value that is not finite stays as it is.
inline double hundredths(double x) { return std::round(x * 100.0) / 100.0; }

}  // namespace core::json
