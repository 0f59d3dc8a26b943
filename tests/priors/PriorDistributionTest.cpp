/*
 * Checks the log densities, derivatives, supports, texts and medians of prior distributions built
 * through static factories. Densities and medians are held against R's values, while derivatives
 * are held against differences of the density itself, so they mean little unless the density test
 * passes. One-dimensional priors and the Dirichlet share an interface taking a pointer to the
 * point, and an overload taking a single number serves the former. The tests share no mutable
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "priors/PriorDistribution.h"

namespace {

using Kind = PriorDistribution::Kind;
constexpr double kInf = std::numeric_limits<double>::infinity();

// The point x holds one value per dimension of the prior, so a Dirichlet case carries a whole
// vector of proportions.
struct DensityCase {
    PriorDistribution prior;
    std::vector<double> x;
    double expected;  // R 4.2, validation/models/peers.R (d* with log = TRUE; the Dirichlet by
                      // R's lgamma, and the two-component one as dbeta)
};

TEST(PriorDistribution, LogDensitiesAgreeWithR) {
    // The exponential takes its mean, not its rate: mean 0.5 at 0.3 gives -ln 0.5 - 0.3/0.5 =
    // 0.0931. An offset is subtracted first, so mean 2 with offset 10 at 11.5 gives -ln 2 - 1.5/2
    // = -1.4431. The gamma takes shape and scale.
    const DensityCase cases[] = {
        {PriorDistribution::exponential(0.5), {0.3}, 0.093147180559945308},
        {PriorDistribution::exponential(2.0, 10.0), {11.5}, -1.4431471805599454},
        {PriorDistribution::logNormal(1.0, 1.25), {2.5}, -2.0606151336954905},
        {PriorDistribution::logNormal(-0.5, 0.3, 1.0), {1.4}, 0.23855848386030942},
        {PriorDistribution::gamma(2.0, 0.5), {0.8}, -0.43684919019431911},
        {PriorDistribution::gamma(0.5, 3.0, 2.0), {2.1}, -0.0037118740950654594},
        {PriorDistribution::uniform(-1.0, 3.0), {0.2}, -1.3862943611198906},
        {PriorDistribution::normal(1.0, 2.0), {-0.7}, -1.9733357137646181},
        {PriorDistribution::beta(2.0, 5.0), {0.3}, 0.77052480158128978},
        {PriorDistribution::beta(0.5, 0.5), {0.9}, 0.059242918476535733},
        {PriorDistribution::dirichlet({1, 1, 1, 1}), {0.1, 0.2, 0.3, 0.4}, 1.791759469228055},
        {PriorDistribution::dirichlet({2, 3, 4, 5}), {0.1, 0.2, 0.3, 0.4}, 4.0906611146507998},
        {PriorDistribution::dirichlet({0.5, 1.5}), {0.25, 0.75}, 0.097723439044599791},
    };
    for (const DensityCase& c : cases) {
        ASSERT_EQ(c.prior.dimension(), c.x.size()) << c.prior.text();
        // The 1 in the tolerance keeps an absolute floor for values near zero, such as the second
        // gamma's -0.0037, where a purely relative bound would be too tight.
        EXPECT_NEAR(c.prior.lnDensity(c.x.data()), c.expected, 4e-15 * (1.0 + std::fabs(c.expected)))
            << c.prior.text();
        // Both overloads must agree exactly, not just closely. The Dirichlet cases are left out
        // because a single number is no point for them.
        if (c.x.size() == 1) {
            EXPECT_EQ(c.prior.lnDensity(c.x[0]), c.prior.lnDensity(c.x.data()));
        }
    }
}

// The derivative against a central difference of the density (step 1e-6, error about 1e-10 at
// these points), and the Dirichlet's partials against the same done one component at a time.
TEST(PriorDistribution, DerivativesMatchCentralDifferences) {
    // The trailing 0 only fills the expected field, which this test does not read. The points lie
    // much further than the step from the ends of their supports; otherwise one side of the
    // difference would be minus infinity.
    const DensityCase cases[] = {
        {PriorDistribution::exponential(0.5, 1.0), {1.3}, 0},
        {PriorDistribution::logNormal(1.0, 1.25, 2.0), {4.5}, 0},
        {PriorDistribution::gamma(0.7, 2.0), {0.8}, 0},
        {PriorDistribution::uniform(-1.0, 3.0), {0.2}, 0},
        {PriorDistribution::normal(1.0, 2.0), {-0.7}, 0},
        {PriorDistribution::beta(2.0, 5.0), {0.3}, 0},
        {PriorDistribution::dirichlet({2, 3, 0.5}), {0.2, 0.5, 0.3}, 0},
    };
    const double h = 1e-6;
    for (const DensityCase& c : cases) {
        std::vector<double> gradient(c.x.size());
        c.prior.dLnDensity(c.x.data(), gradient.data());
        for (std::size_t i = 0; i < c.x.size(); ++i) {
            // Moving one component alone makes a Dirichlet point sum to 1 plus or minus 1e-6, so
            // the density has to stay finite that close to the simplex. The partials are thus
            // those of free components, not projected onto the sum constraint.
            std::vector<double> up = c.x, down = c.x;
            up[i] += h;
            down[i] -= h;
            const double difference = (c.prior.lnDensity(up.data()) - c.prior.lnDensity(down.data())) / (2 * h);
            EXPECT_NEAR(gradient[i], difference, 1e-8) << c.prior.text() << " component " << i;
        }
    }
}

TEST(PriorDistribution, SupportEndsAndOutsideValues) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        PriorDistribution prior;
        double lower, upper;
        double outside;  // a value outside the support
        double atLower;  // the log density at the lower end: inside only where the support is closed
    } cases[] = {
        {PriorDistribution::exponential(2.0, 5.0), 5.0, kInf, 4.9, -std::log(2.0)},
        {PriorDistribution::logNormal(0.0, 1.0, 5.0), 5.0, kInf, 4.9, -kInf},
        {PriorDistribution::gamma(3.0, 1.0, -1.0), -1.0, kInf, -1.5, -kInf},
        {PriorDistribution::uniform(1.0, 2.0), 1.0, 2.0, 2.5, 0.0},
        {PriorDistribution::normal(0.0, 1.0), -kInf, kInf, kInf, -kInf},
        {PriorDistribution::beta(2.0, 2.0), 0.0, 1.0, 1.0, -kInf},
    };
    // Exact comparison works for the infinite bounds and densities, where a tolerance would
    // subtract infinities and yield NaN. For beta(2,2) the outside value 1.0 is the upper end
    // itself, which shows that this end is open.
    for (const Case& c : cases) {
        EXPECT_EQ(c.prior.lowerBound(), c.lower) << c.prior.text();
        EXPECT_EQ(c.prior.upperBound(), c.upper) << c.prior.text();
        EXPECT_EQ(c.prior.lnDensity(c.outside), -kInf) << c.prior.text();
        // Outside the support the density is minus infinity but the slope is NaN, so callers have
        // to test the density before using a derivative.
        EXPECT_TRUE(std::isnan(c.prior.dLnDensity(c.outside))) << c.prior.text();
        EXPECT_EQ(c.prior.lnDensity(c.lower), c.atLower) << c.prior.text();
        // A NaN argument must come back as NaN rather than pass for a value outside the support.
        EXPECT_TRUE(std::isnan(c.prior.lnDensity(nan))) << c.prior.text();
    }
    const PriorDistribution dirichlet = PriorDistribution::dirichlet({1, 1, 1});
    // The components do sum to one; the zero alone puts the point outside. With parameters of 1 a
    // plain formula would compute 0 * ln 0, which is NaN, not the expected minus infinity.
    const double offSimplex[] = {0.5, 0.5, 0.0};
    EXPECT_EQ(dirichlet.lnDensity(offSimplex), -kInf);
    EXPECT_TRUE(std::isnan(dirichlet.lnDensity(0.5)));
}

TEST(PriorDistribution, CanonicalTexts) {
    struct Case {
        PriorDistribution prior;
        const char* text;
    } cases[] = {
        {PriorDistribution::logNormal(1.0, 1.25), "lognormal(1,1.25)"},
        {PriorDistribution::exponential(0.5, 10.0), "exponential(0.5,offset=10)"},
        {PriorDistribution::gamma(2.0, 0.1), "gamma(2,0.1)"},
        {PriorDistribution::uniform(-1e-300, 3.0), "uniform(-1e-300,3)"},
        {PriorDistribution::dirichlet({1, 2, 3, 4}), "dirichlet(1,2,3,4)"},
    };
    // An offset appears in the text only when one was given, and as a named argument, so it cannot
    // be read as another shape parameter.
    for (const Case& c : cases) EXPECT_EQ(c.prior.text(), c.text);
    for (Kind k : PriorDistribution::kinds()) {
        const std::string help = PriorDistribution::densityText(k);
        // Searching backwards from position 0 can match only at the start, so this tests that the
        // help begins with the kind's name and an opening parenthesis.
        EXPECT_EQ(help.rfind(PriorDistribution::name(k) + std::string("("), 0), 0u) << help;
        EXPECT_EQ(help.find('\n'), std::string::npos) << help;
    }
}

}  // namespace

// Medians against R's quantile functions at 0.5 (qexp, qlnorm, qgamma, qbeta, qunif, qnorm),
// offsets added.
TEST(PriorDistribution, MediansAreRsQuantilesAtOneHalf) {
    // The lognormal's median is its offset plus e to the first parameter, here 34 + e, whatever
    // the second one is. The exponential's is offset plus mean times ln 2.
    const struct {
        PriorDistribution prior;
        double median;
    } cases[] = {
        {PriorDistribution::exponential(2.0, 1.0), 1.0 + 2.0 * std::log(2.0)},
        {PriorDistribution::logNormal(1.0, 0.5, 34.0), 34.0 + 2.718281828459045},
        {PriorDistribution::gamma(2.0, 3.0), 5.03504097004998297},
        {PriorDistribution::beta(2.0, 3.0), 0.38572756813238951},
        {PriorDistribution::uniform(2.0, 6.0), 4.0},
        {PriorDistribution::normal(3.0, 1.0), 3.0},
    };
    for (const auto& c : cases) {
        // The tolerance scales with the median and has no floor, so a case added here needs a
        // positive median.
        EXPECT_NEAR(c.prior.median(), c.median, 1e-12 * c.median) << c.prior.text();
    }
}
