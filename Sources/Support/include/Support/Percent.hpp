// The one way a fraction becomes a shown percentage: the product with 100 cut toward zero, so a
// download never reads "100%" before it has finished (0.999 is 99%, 0.29 is 28%).
#pragma once

#include <cmath>
#include <string>

namespace corvel {

inline int wholePercent(double fraction) {
    if (!(fraction > 0)) return 0; // also NaN
    const double product = fraction * 100.0;
    if (product >= 100.0) return 100;
    return static_cast<int>(std::trunc(product));
}

inline std::string percentText(double fraction) {
    return std::to_string(wholePercent(fraction)) + "%";
}

} // namespace corvel
