#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "distributions/Xoshiro256StarStar.h"
#include "substitution/SiteSum.h"

namespace {

// The bounded sum lies within its bound of the exact one on sums built to round badly: terms of
// very different sizes in a random site order, many sites of few patterns (large counts), and a
// single pattern; the bound stays a tiny fraction of the sum. A logarithm that is not finite
// gives a bound that is not finite either, so a sampler falls back to the exact sum.
TEST(SiteSum, TheBoundedSumIsWithinItsBoundOfTheExactOne) {
    const struct {
        const char* name;
        std::size_t sites, patterns;
        double smallest, largest;  // the patterns' logarithms range over -largest..-smallest
    } cases[] = {
        {"wide, sizes 1e-12 to 1e4", 200000, 50000, 1e-12, 1e4},
        {"few patterns, large counts", 1000000, 7, 0.1, 30.0},
        {"one pattern", 5000, 1, 2.5, 2.5},
        {"patterns not a multiple of four", 4099, 4099, 1e-3, 1e3},
    };
    Xoshiro256StarStar random(11u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> ln(c.patterns);
        for (double& x : ln) {
            x = -std::exp(std::log(c.smallest) +
                          random.uniform01() * (std::log(c.largest) - std::log(c.smallest)));
        }
        std::vector<uint32_t> patternOf(c.sites);
        for (std::size_t s = 0; s < c.sites; ++s) {
            patternOf[s] = s < c.patterns ? static_cast<uint32_t>(s)
                                          : static_cast<uint32_t>(random.uniform01() * c.patterns);
        }
        SiteSum sum;
        sum.reset(patternOf, c.patterns);
        double plain = 0.0;
        for (uint32_t p : patternOf) plain += ln[p];
        const double exact = sum.exact(ln.data());
        EXPECT_EQ(exact, plain);
        double error = -1.0;
        const double bounded = sum.bounded(ln.data(), error);
        EXPECT_LE(std::fabs(bounded - exact), error);
        EXPECT_LT(error, 1e-9 * std::fabs(exact));
    }
    SiteSum sum;
    sum.reset({0, 1, 1}, 2);
    const double ln[2] = {-1.0, -std::numeric_limits<double>::infinity()};
    double error = 0.0;
    sum.bounded(ln, error);
    EXPECT_FALSE(std::isfinite(error));
}

}  // namespace
