/*
 * Pins down an exponential log density and its sampler with exact values. The distribution is
 * handed addresses of local doubles, so a test can change rate or value between calls and expect
 * the next lnProbability to follow. The sampler is checked against a second generator with the
 * same seed, which yields the uniform number the draw must have used.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "distributions/ExponentialDistribution.h"
#include "distributions/RandomNumberGenerator.h"

namespace {

TEST(ExponentialDistribution, DensityTable) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double rate;
        double x;
        double expected;  // NaN stands for "NaN"
    } cases[] = {
        {1.0, 0.0, 0.0},
        {1.0, 2.0, -2.0},
        {1.0, -0.5, nan},
        {1.0, -0.0, 0.0},
        {2.0, 1.0, std::log(2.0) - 2.0},
        {0.0, 0.0, -inf},
        {0.0, 3.0, -inf},
        {-1.0, 1.0, nan},  // the rate enters untested
    };
    for (const Case& c : cases) {
        double rate = c.rate, x = c.x;
        ExponentialDistribution d(&rate);
        d.setValue(&x);
        // NaN compares unequal even to itself, so EXPECT_EQ could not check these rows.
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(d.lnProbability())) << c.rate << " " << c.x;
        } else {
            EXPECT_EQ(d.lnProbability(), c.expected) << c.rate << " " << c.x;
        }
    }
}

TEST(ExponentialDistribution, FollowsItsPointersAndIsNaNWithoutAValue) {
    double rate = 1.0, x = 2.0, y = 3.0;
    ExponentialDistribution d(&rate);
    EXPECT_TRUE(std::isnan(d.lnProbability()));
    d.setValue(&x);
    EXPECT_EQ(d.lnProbability(), -2.0);
    d.setValue(&y);
    EXPECT_EQ(d.lnProbability(), -3.0);
    // Both change without another setValue, so the result must become ln 2 - 2 * 1, about -1.307.
    y = 1.0;
    rate = 2.0;
    EXPECT_EQ(d.lnProbability(), std::log(2.0) - 2.0);
}

TEST(ExponentialDistribution, DrawIsTheInversionOfOneUniformNumber) {
    double rate = 1.0;
    ExponentialDistribution d(&rate);
    RandomNumberGenerator g(11), copy(11);
    std::unique_ptr<double> x(d.rv(&g));
    // Exact equality relies on the sampler doing the same operations in the same order.
    EXPECT_EQ(*x, std::log(copy.uniform01()) * (-1.0 / rate));
    EXPECT_EQ(std::log(0.5) * (-1.0 / 1.0), std::log(2.0));

    // The mean of many draws at rate 4 is 1/4; standard error 0.25 / sqrt(n) = 0.00079. A wrong
    // rate (or a draw of 1 / lambda * u) is far outside six standard errors.
    rate = 4.0;
    double sum = 0.0;
    const int n = 100000;
    for (int i = 0; i < n; ++i) {
        std::unique_ptr<double> v(d.rv(&g));
        ASSERT_GT(*v, 0.0);
        sum += *v;
    }
    EXPECT_NEAR(sum / n, 0.25, 0.005);
}

}  // namespace
