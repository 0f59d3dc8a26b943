#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "distributions/RandomNumberGenerator.h"
#include "summary/Autocovariance.h"

namespace {

// The transform's sums against the plain O(n^2) sums, at lengths around powers of two (where a
// padding too short would wrap the products of the last lags onto the first).
TEST(Autocovariance, EqualsThePlainSumsAtEveryLag) {
    RandomNumberGenerator g(7);
    for (std::size_t n : {1, 2, 3, 5, 64, 65, 127, 128, 129, 1000}) {
        std::vector<double> x(n);
        double previous = 0.0;
        for (double& v : x) v = previous = 0.8 * previous + g.uniform01() + 10.0;
        double mean = 0.0;
        for (double v : x) mean += v;
        mean /= double(n);
        const std::vector<double> sums = Autocovariance::sums(x);
        ASSERT_EQ(sums.size(), n);
        for (std::size_t k = 0; k < n; ++k) {
            double plain = 0.0;
            for (std::size_t i = 0; i + k < n; ++i) plain += (x[i] - mean) * (x[i + k] - mean);
            EXPECT_NEAR(sums[k], plain, 1e-12 * (sums[0] + 1e-300)) << n << " lag " << k;
        }
    }
    // All values equal: exactly zero, not rounding noise about a mean that is not the value.
    EXPECT_EQ(Autocovariance::sums(std::vector<double>(30, 0.1)), std::vector<double>(30, 0.0));
}

}  // namespace
