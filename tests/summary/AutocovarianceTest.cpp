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
    // Two traces through one transform: each as its own call gives it.
    for (std::size_t n : {1, 2, 3, 127, 128, 129}) {
        std::vector<double> x(n), y(n);
        for (std::size_t i = 0; i < n; ++i) {
            x[i] = g.uniform01() + 5.0;
            y[i] = i % 3 == 0 ? 100.0 * g.uniform01() : -1.0;
        }
        std::vector<double> xs, ys;
        Autocovariance::sums(x, y, xs, ys);
        const std::vector<double> xOnly = Autocovariance::sums(x), yOnly = Autocovariance::sums(y);
        ASSERT_EQ(xs.size(), n);
        ASSERT_EQ(ys.size(), n);
        for (std::size_t k = 0; k < n; ++k) {
            EXPECT_NEAR(xs[k], xOnly[k], 1e-12 * (xOnly[0] + yOnly[0] + 1e-300)) << n << " " << k;
            EXPECT_NEAR(ys[k], yOnly[k], 1e-12 * (xOnly[0] + yOnly[0] + 1e-300)) << n << " " << k;
        }
        // With one of them constant, its sums are exactly zero.
        Autocovariance::sums(x, std::vector<double>(n, 0.3), xs, ys);
        EXPECT_EQ(ys, std::vector<double>(n, 0.0));
    }
    // All values equal: exactly zero, not rounding noise about a mean that is not the value.
    EXPECT_EQ(Autocovariance::sums(std::vector<double>(30, 0.1)), std::vector<double>(30, 0.0));
}

}  // namespace
