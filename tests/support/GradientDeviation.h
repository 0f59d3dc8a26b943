#ifndef QUORVANTA_TESTS_SUPPORT_GRADIENTDEVIATION_H
#define QUORVANTA_TESTS_SUPPORT_GRADIENTDEVIATION_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace testing_support {

// The largest deviation of the gradient `got` from `expected`, relative to the larger of the
// entry and the norm of `expected` (an entry near 0 is a difference of far larger terms).
inline double gradientDeviation(const std::vector<double>& got,
                                const std::vector<double>& expected) {
    double norm = 0.0, worst = 0.0;
    for (double g : expected) norm += g * g;
    norm = std::sqrt(norm);
    for (std::size_t v = 0; v < expected.size(); ++v) {
        const double scale = std::max(norm, std::fabs(expected[v]));
        worst = std::max(worst, scale > 0.0 ? std::fabs(got[v] - expected[v]) / scale
                                            : std::fabs(got[v] - expected[v]));
    }
    return worst;
}

}  // namespace testing_support

#endif
