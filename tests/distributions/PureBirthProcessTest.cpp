/*
 * Tests a density over trees and the simulator that draws such trees. The density side feeds small
 * Newick trees and compares exact sums; the simulation side runs a twin generator from the same
 * seed to count and replay the random numbers, then checks node count, ages and names. The last
 * test compares many simulated root ages with a separately computed distribution.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "distributions/PureBirthProcess.h"
#include "distributions/RandomNumberGenerator.h"
#include "support/TestSupport.h"
#include "tree/Tree.h"

using testing_support::treeFromNewick;

namespace {

std::vector<std::string> names(std::size_t n) {
    std::vector<std::string> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back("t" + std::to_string(i));
    return v;
}

// At rate 2 the two unit branches give 2 * (ln 2 - 2) = -2.6137. Rate 0 makes each term -inf, and
// a negative rate makes the logarithm NaN.
TEST(PureBirthProcess, DensityTable) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* tree;
        double rate;
        double expected;  // NaN stands for "NaN"
    } cases[] = {
        {"(A:1,B:1);", 1.0, -2.0},
        {"(A:1,B:1);", 2.0, -2.613705638880109},
        {"(A:1,B:1);", 0.0, -inf},
        {"(A:1,B:1);", -1.0, std::numeric_limits<double>::quiet_NaN()},
        // one term ln(lambda) - b * lambda per non-root node, in node-list order: C, B, A, X
        {"((A:1,B:1):0.5,C:1.5);", 3.0,
         (((0.0 + (std::log(3.0) - 1.5 * 3.0)) + (std::log(3.0) - 1.0 * 3.0)) +
          (std::log(3.0) - 1.0 * 3.0)) +
             (std::log(3.0) - 0.5 * 3.0)},
    };
    for (const Case& c : cases) {
        std::unique_ptr<Tree> tree(treeFromNewick(c.tree));
        double rate = c.rate;
        // Two names serve the three-tip tree as well, since the expected density depends on
        // branches and rate alone.
        PureBirthProcess p(names(2), &rate);
        p.setValue(tree.get());
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(p.lnProbability())) << c.tree << " " << c.rate;
        } else {
            // The sum is compared exactly, so the order of additions in the table's last row
            // matters: floating-point addition is not associative.
            EXPECT_EQ(p.lnProbability(), c.expected) << c.tree << " " << c.rate;
        }
    }
}

TEST(PureBirthProcess, RootAloneOrNoNodesGiveZeroAndNoTreeGivesNaN) {
    // A negative rate would turn any branch term into NaN, so a result of 0 shows that no term was
    // added.
    double rate = -5.0;
    PureBirthProcess p(names(1), &rate);
    EXPECT_TRUE(std::isnan(p.lnProbability()));
    TreeNode* tip = new TreeNode();
    Tree single(tip);
    p.setValue(&single);
    EXPECT_EQ(p.lnProbability(), 0.0);
    Tree empty(nullptr);
    p.setValue(&empty);
    EXPECT_EQ(p.lnProbability(), 0.0);
}

TEST(PureBirthProcess, SeesTheBirthRateChangedInPlace) {
    std::unique_ptr<Tree> tree(treeFromNewick("(A:1,B:1);"));
    double rate = 1.0;
    PureBirthProcess p(names(2), &rate);
    p.setValue(tree.get());
    EXPECT_EQ(p.lnProbability(), -2.0);
    rate = 2.0;
    EXPECT_EQ(p.lnProbability(), -2.613705638880109);
}

// One simulation uses 2 draws for no names, 3 for one, 4 for two and 7 for three. At 0 names the
// first formula would wrap around, as the type is unsigned.
std::size_t expectedDraws(std::size_t n) { return n >= 2 ? 3 * n - 2 : n + 2; }

TEST(PureBirthProcess, SimulationUsesTheKnownNumberOfDrawsAndBuildsAValidTree) {
    for (std::size_t n : {0, 1, 2, 3, 5, 20, 200}) {
        double rate = 1.5;
        PureBirthProcess p(names(n), &rate);
        RandomNumberGenerator g(2024), copy(2024);
        std::unique_ptr<Tree> tree(p.rv(&g));
        // After skipping the expected count, the twin's next number should match the simulator's,
        // which shows that both stand at the same place in the sequence.
        for (std::size_t i = 0; i < expectedDraws(n); ++i) copy.uniform01();
        EXPECT_EQ(g.uniform01(), copy.uniform01()) << n << " names";

        // Fewer than two names still give a two-tip tree with the surplus tips unnamed: names(0)
        // leaves two, names(1) leaves one.
        const std::size_t tips = std::max<std::size_t>(n, 2);
        ASSERT_EQ(tree->getNumberOfNodes(), 2 * tips - 1) << n;
        std::map<std::string, int> seen;
        std::size_t unnamed = 0;
        for (TreeNode* node : tree->getNodes()) {
            if (node->isTip()) {
                EXPECT_EQ(node->getAge(), 0.0);
                if (node->getName().empty()) {
                    ++unnamed;
                } else {
                    ++seen[node->getName()];
                }
            } else {
                EXPECT_GT(node->getAge(), node->getLeftChild()->getAge());
                EXPECT_GT(node->getAge(), node->getRightChild()->getAge());
            }
        }
        EXPECT_EQ(seen.size(), n);
        for (auto& [name, count] : seen) EXPECT_EQ(count, 1) << name;
        EXPECT_EQ(unnamed, tips - n);
    }
}

TEST(PureBirthProcess, TwoNamesGiveARootAgeFromTwoDrawsAndRandomlyPlacedNames) {
    double rate = 0.8;
    PureBirthProcess p({"first", "second"}, &rate);
    for (uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
        RandomNumberGenerator g(seed), copy(seed);
        std::unique_ptr<Tree> tree(p.rv(&g));
        const double u1 = copy.uniform01();
        const double u2 = copy.uniform01();
        const double u3 = copy.uniform01();
        // The first draw gives an exponential time at rate 2 * 0.8, the second the fraction of it
        // that passes. With u1 = u2 = 0.5 the age is 0.625 * 0.693 * 0.5, about 0.217.
        EXPECT_EQ(tree->getRootNode()->getAge(), 0.0 + ((-1.0 / (rate * 2.0)) * std::log(u1)) * u2);
        // the first name goes to the left tip when u3 * 2 truncates to 0
        const TreeNode* left = tree->getRootNode()->getLeftChild();
        EXPECT_EQ(left->getName(), u3 < 0.5 ? "first" : "second") << seed;
    }
}

TEST(PureBirthProcess, SimulationIsDeterministicForAGivenState) {
    double rate = 2.0;
    PureBirthProcess p(names(30), &rate);
    RandomNumberGenerator a(77), b(77);
    std::unique_ptr<Tree> x(p.rv(&a)), y(p.rv(&b));
    EXPECT_EQ(x->getNewickRepresentation(), y->getNewickRepresentation());
    std::unique_ptr<Tree> z(p.rv(&a));
    EXPECT_NE(x->getNewickRepresentation(), z->getNewickRepresentation());
}

// P(root age <= t) for two taxa: the age is E * U with E exponential at rate 2 lambda and U
// uniform, so the CDF is 1 - integral over u in (0, 1) of exp(-2 lambda t / u), by Simpson's rule.
double rootAgeCdf(double t, double lambda) {
    const int steps = 2000;
    const double a = 2.0 * lambda * t;
    // For positive t the integrand tends to 0 as u falls to 0, so that end is set directly instead
    // of dividing by zero.
    auto f = [a](double u) { return u == 0.0 ? 0.0 : std::exp(-a / u); };
    double sum = f(0.0) + f(1.0);
    // Simpson's weights 1, 4, 2, ..., 4, 1 need an even number of steps.
    for (int i = 1; i < steps; ++i) sum += f(double(i) / steps) * (i % 2 == 1 ? 4.0 : 2.0);
    return 1.0 - sum / (3.0 * steps);
}

TEST(PureBirthProcess, RootAgesOfTwoTaxonTreesFollowTheirExactDistribution) {
    // Kolmogorov-Smirnov at the 0.1 % level (critical value 1.95 / sqrt(n)), with a fixed seed.
    // A rate off by a factor of 1.2, or the present placed at the end of the interval instead
    // of a uniform fraction into it, gives a distance several times the critical value.
    const double lambda = 1.3;
    double rate = lambda;
    PureBirthProcess p({"a", "b"}, &rate);
    RandomNumberGenerator g(31337);
    const int n = 4000;
    std::vector<double> ages;
    for (int i = 0; i < n; ++i) {
        std::unique_ptr<Tree> tree(p.rv(&g));
        ages.push_back(tree->getRootNode()->getAge());
    }
    std::sort(ages.begin(), ages.end());
    double distance = 0.0;
    for (int i = 0; i < n; ++i) {
        const double cdf = rootAgeCdf(ages[i], lambda);
        // At the i-th sorted age the empirical CDF jumps from i/n to (i + 1)/n, so the gap is
        // measured on both sides of the step; for i = 0 these are 0 and 0.00025.
        distance = std::max({distance, cdf - double(i) / n, double(i + 1) / n - cdf});
    }
    EXPECT_LT(distance, 1.95 / std::sqrt(double(n)));
    double wrongRate = 0.0;
    for (int i = 0; i < n; ++i) {
        const double cdf = rootAgeCdf(ages[i], lambda * 1.2);
        wrongRate = std::max({wrongRate, cdf - double(i) / n, double(i + 1) / n - cdf});
    }
    EXPECT_GT(wrongRate, 1.95 / std::sqrt(double(n)));  // the test has the power it claims
}

}  // namespace
