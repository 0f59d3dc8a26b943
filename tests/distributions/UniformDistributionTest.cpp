/*
 * Checks a uniform log density and its sampler. The distribution reads both bounds and the value
 * through pointers, so the tests move them between calls and expect the new result at once; draws
 * are replayed with a second generator of equal seed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "distributions/RandomNumberGenerator.h"
#include "distributions/UniformDistribution.h"

namespace {

TEST(UniformDistribution, DensityIsFlatInsideInclusiveBoundsAndNaNOutside) {
    const double lower = 0.0, upper = 100.0;
    UniformDistribution d(&lower, &upper);
    EXPECT_TRUE(std::isnan(d.lnProbability()));  // no value attached yet
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double x;
        double expected;  // NaN stands for "NaN"
    } cases[] = {
        {0.0, -std::log(100.0)}, {50.0, -std::log(100.0)}, {100.0, -std::log(100.0)},
        {-0.000001, nan},        {100.000001, nan},        {-0.0, -std::log(100.0)},
        {nan, -std::log(100.0)},  // ordered comparisons let NaN through
    };
    for (const Case& c : cases) {
        double x = c.x;
        d.setValue(&x);
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(d.lnProbability())) << c.x;
        } else {
            EXPECT_EQ(d.lnProbability(), c.expected) << c.x;
        }
    }
}

TEST(UniformDistribution, ReadsBoundsAndValueThroughItsPointers) {
    double lower = 0.0, upper = 100.0, x = 150.0;
    UniformDistribution d(&lower, &upper);
    d.setValue(&x);
    EXPECT_TRUE(std::isnan(d.lnProbability()));
    // Raising the bound brings 150 inside and widens the range to 200; moving lower to 5
    // afterwards leaves a width of 195.
    upper = 200.0;
    EXPECT_EQ(d.lnProbability(), -std::log(200.0));
    x = 10.0;
    lower = 5.0;
    EXPECT_EQ(d.lnProbability(), -std::log(195.0));
}

TEST(UniformDistribution, DrawScalesOneUniformNumber) {
    const double lower = 0.0, upper = 100.0;
    UniformDistribution d(&lower, &upper);
    RandomNumberGenerator g(7), copy(7);
    for (int i = 0; i < 3; ++i) {
        std::unique_ptr<double> x(d.rv(&g));
        // The comparison is exact, so both sides need the same order of operations.
        EXPECT_EQ(*x, (upper - lower) * copy.uniform01() + lower);
    }
    const double two = 2.0, six = 6.0;
    UniformDistribution shifted(&two, &six);
    std::unique_ptr<double> y(shifted.rv(&g));
    // This is the fourth number taken from g, and the twin gave three in the loop, so the two are
    // still in step.
    EXPECT_EQ(*y, (six - two) * copy.uniform01() + two);
    EXPECT_EQ((upper - lower) * 0.25 + lower, 25.0);
}

}  // namespace
