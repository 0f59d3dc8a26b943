// The birth-death prior: its density against BEAST 2 and against the Yule density it contains,
// its age derivatives against finite differences, its conditional quantile against a numerical
// integral of p1, and simulated trees against the ages and clades the process gives.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "distributions/BirthDeathProcess.h"
#include "distributions/RandomNumberGenerator.h"
#include "support/TestSupport.h"
#include "tree/TimeTree.h"
#include "tree/Tree.h"

namespace {

std::vector<std::string> namesOf(int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back("t" + std::to_string(i));
    return v;
}

TimeTree timeTree(const std::string& newick) {
    std::unique_ptr<Tree> t(testing_support::treeFromNewick(newick));
    std::vector<std::string> names;
    for (const TreeNode* node : t->getNodeList()) {
        if (node->isTip()) names.push_back(node->getName());
    }
    std::sort(names.begin(), names.end());
    TimeTree tree;
    std::string message;
    EXPECT_TRUE(TimeTree::fromTree(*t, names, tree, message)) << message;
    return tree;
}

const char* const kTrees[] = {
    "(((a:0.25,b:0.25):0.5,c:0.75):0.5,(d:0.1,e:0.1):1.15);",
    "(((a:1,b:1):0.5,c:1.5):2,d:3.5);",
    "((a:0.001,b:0.001):0.002,c:0.003);",
};

// The density's terms in the other order of their factors: ln p1 up to its constants,
// p1(t) proportional to e^(-r t) / (rho + (1 - rho - a) e^(-r t))^2.
double lnP1Shape(double t, double r, double a, double rho) {
    const double e = std::exp(-r * t);
    return -r * t - 2.0 * std::log(rho + (1.0 - rho - a) * e);
}

}  // namespace

// At turnover 0 and full sampling the birth-death density is the Yule density
// (n - 1) ln r - r T; off it, moving rho or a by a little must change it (the test would pass
// on a density that ignored them otherwise).
TEST(BirthDeathProcess, IsTheYuleDensityWithoutDeathAndWithFullSampling) {
    for (const char* newick : kTrees) {
        const TimeTree tree = timeTree(newick);
        for (double r : {0.05, 1.0, 7.5}) {
            const double yule = (tree.numberOfTips() - 1) * std::log(r) - r * tree.length();
            const double bd = BirthDeathProcess(r, 0.0, 1.0).lnDensity(tree);
            EXPECT_NEAR(bd, yule, 1e-12 * std::fabs(yule) + 1e-14) << newick << " r " << r;
            EXPECT_GT(std::fabs(BirthDeathProcess(r, 0.01, 1.0).lnDensity(tree) - yule), 1e-4);
            EXPECT_GT(std::fabs(BirthDeathProcess(r, 0.0, 0.99).lnDensity(tree) - yule), 1e-4);
        }
    }
}

// Values BEAST 2.7.3's BirthDeathGernhard08 (type unscaled, not conditioned on the root) logged
// on fixed trees: validation/beast/bd_density.tsv, made by validation/beast/bd_density.sh.
TEST(BirthDeathProcess, AgreesWithBeast2OnFixedTrees) {
    std::ifstream in(std::string(QUORVANTA_SOURCE_DIR) + "/validation/beast/bd_density.tsv");
    ASSERT_TRUE(in) << "validation/beast/bd_density.tsv";
    std::string line;
    std::getline(in, line);  // the header
    int rows = 0;
    while (std::getline(in, line)) {
        const std::vector<std::string> f = testing_support::splitAtTabs(line);
        ASSERT_EQ(f.size(), 6u) << line;
        const double r = std::stod(f[1]), a = std::stod(f[2]), rho = std::stod(f[3]);
        const double beast = std::stod(f[4]);
        const double ours = BirthDeathProcess(r, a, rho).lnDensity(timeTree(f[5]));
        EXPECT_NEAR(ours, beast, 1e-12 * std::max(1.0, std::fabs(beast)))
            << f[0] << " r " << f[1] << " a " << f[2] << " rho " << f[3];
        ++rows;
    }
    EXPECT_GE(rows, 12);
}

TEST(BirthDeathProcess, OutsideItsRatesIsMinusInfinity) {
    const TimeTree tree = timeTree(kTrees[0]);
    for (const auto& rates : std::vector<std::vector<double>>{
             {0.0, 0.5, 1.0}, {-1.0, 0.5, 1.0}, {1.0, 1.0, 1.0}, {1.0, -0.1, 1.0},
             {1.0, 0.5, 0.0}, {1.0, 0.5, 1.5}, {INFINITY, 0.5, 1.0}}) {
        EXPECT_EQ(BirthDeathProcess(rates[0], rates[1], rates[2]).lnDensity(tree), -INFINITY)
            << rates[0] << " " << rates[1] << " " << rates[2];
    }
    EXPECT_TRUE(std::isnan(BirthDeathProcess(NAN, 0.5, 1.0).lnDensity(tree)));
}

// d/dt of each inner node's terms against a central difference of the whole density when that
// node's age moves (the root's extra term included), over rates where z matters.
TEST(BirthDeathProcess, AgeDerivativesAreThoseOfTheDensity) {
    TimeTree tree = timeTree(kTrees[0]);
    const struct {
        double r, a, rho;
    } rates[] = {{2.0, 0.0, 1.0}, {1.3, 0.7, 0.2}, {0.4, 0.95, 0.01}, {6.0, 0.3, 1.0}};
    for (const auto& q : rates) {
        const BirthDeathProcess process(q.r, q.a, q.rho);
        for (int v = tree.numberOfTips(); v < tree.numberOfNodes(); ++v) {
            const double t = tree.age(v), h = 1e-5;
            tree.setAge(v, t + h);
            const double up = process.lnDensity(tree);
            tree.setAge(v, t - h);
            const double down = process.lnDensity(tree);
            tree.setAge(v, t);
            const double numeric = (up - down) / (2.0 * h);
            EXPECT_NEAR(process.dLnDensity(t, v == tree.root()), numeric,
                        1e-6 * std::max(1.0, std::fabs(numeric)))
                << "node " << v << " r " << q.r << " a " << q.a << " rho " << q.rho;
        }
    }
}

// The quantile below the root against Simpson's rule on p1's shape (400,000 intervals on [0, s]:
// at turnover 0.99 and full sampling p1 peaks within 0.002 of the present),
// over small and large r T, rho from 1 to 0.01 and turnover up to 0.99.
TEST(BirthDeathProcess, QuantileBelowTheRootInvertsTheIntegralOfP1) {
    const struct {
        double r, a, rho, rootAge;
    } cases[] = {{1.0, 0.0, 1.0, 2.0},   {2.0, 0.5, 0.1, 1.5}, {0.3, 0.9, 0.01, 10.0},
                 {5.0, 0.99, 1.0, 3.0},  {1e-3, 0.2, 1.0, 1.0}, {3.0, 0.0, 0.5, 0.2}};
    for (const auto& c : cases) {
        const BirthDeathProcess process(c.r, c.a, c.rho);
        auto integral = [&](double upper) {
            const int m = 400000;
            const double h = upper / m;
            double sum = 0.0;
            for (int i = 0; i <= m; ++i) {
                const double w = i == 0 || i == m ? 1.0 : (i % 2 ? 4.0 : 2.0);
                sum += w * std::exp(lnP1Shape(i * h, c.r, c.a, c.rho));
            }
            return sum * h / 3.0;
        };
        const double total = integral(c.rootAge);
        for (double u : {0.001, 0.1, 0.5, 0.9, 0.999}) {
            const double s = process.quantileBelowRoot(u, c.rootAge);
            EXPECT_NEAR(integral(s) / total, u, 1e-9)
                << "r " << c.r << " a " << c.a << " rho " << c.rho << " u " << u;
        }
        EXPECT_EQ(process.quantileBelowRoot(0.0, c.rootAge), 0.0);
        EXPECT_NEAR(process.quantileBelowRoot(1.0, c.rootAge), c.rootAge, 1e-12 * c.rootAge);
    }
}

// Simulated trees of 6 tips with the root at T: every pair of tips is a clade with probability
// 2n / (k (k + 1) C(n, k)) = 2/15 (the ranked topology is uniform; chi-square over the 15 pairs
// with 14 degrees of freedom, 0.1 % point 36.12), and each non-root age mapped through its
// distribution function given T (the numerical integral of p1) is uniform (Kolmogorov-Smirnov,
// 0.1 % point 1.95 / sqrt(m) for m values). 20,000 trees; a density of the ages with rho or a
// read wrongly (rho 0.1 simulated as 1) shifts the statistic by more than 10 critical distances.
TEST(BirthDeathProcess, SimulatedTreesHaveTheProcesssAgesAndClades) {
    const int n = 6, trees = 20000;
    const struct {
        double r, a, rho, rootAge;
    } cases[] = {{1.0, 0.5, 1.0, 2.0}, {2.0, 0.3, 0.1, 1.5}};
    for (const auto& c : cases) {
        SCOPED_TRACE("rho " + std::to_string(c.rho));
        const BirthDeathProcess process(c.r, c.a, c.rho);
        RandomNumberGenerator random(12345u);
        const std::vector<std::string> names = namesOf(n);
        std::map<unsigned, int> pairs;
        std::vector<double> mapped;
        // The distribution function given T by the trapezoidal rule on a fine grid.
        const int grid = 20000;
        std::vector<double> cdf(grid + 1, 0.0);
        const double h = c.rootAge / grid;
        for (int i = 1; i <= grid; ++i) {
            cdf[i] = cdf[i - 1] + 0.5 * h *
                                      (std::exp(lnP1Shape((i - 1) * h, c.r, c.a, c.rho)) +
                                       std::exp(lnP1Shape(i * h, c.r, c.a, c.rho)));
        }
        std::vector<int> order;
        for (int k = 0; k < trees; ++k) {
            const TimeTree t = process.simulate(names, c.rootAge, random);
            ASSERT_TRUE(t.isValid());
            ASSERT_EQ(t.height(), c.rootAge);
            std::vector<unsigned> below(static_cast<std::size_t>(t.numberOfNodes()), 0u);
            t.postOrder(order);
            for (int v : order) {
                if (t.isTip(v)) {
                    below[v] = 1u << v;
                    continue;
                }
                below[v] = below[t.left(v)] | below[t.right(v)];
                ASSERT_GE(t.age(v), std::max(t.age(t.left(v)), t.age(t.right(v))));
                if (__builtin_popcount(below[v]) == 2) ++pairs[below[v]];
                if (v != t.root()) {
                    const double x = t.age(v) / h;
                    const int i = std::min(grid - 1, static_cast<int>(x));
                    const double f = cdf[i] + (x - i) * (cdf[i + 1] - cdf[i]);
                    mapped.push_back(f / cdf[grid]);
                }
            }
        }
        double chiSquare = 0.0;
        const double expected = trees * 2.0 / 15.0;
        for (unsigned m = 0; m < (1u << n); ++m) {
            if (__builtin_popcount(m) != 2) continue;
            const double count = pairs.count(m) ? pairs[m] : 0.0;
            chiSquare += (count - expected) * (count - expected) / expected;
        }
        EXPECT_LT(chiSquare, 36.12);
        std::sort(mapped.begin(), mapped.end());
        const double m = static_cast<double>(mapped.size());
        double d = 0.0;
        for (std::size_t i = 0; i < mapped.size(); ++i) {
            d = std::max({d, mapped[i] - i / m, (i + 1) / m - mapped[i]});
        }
        EXPECT_LT(d, 1.95 / std::sqrt(m));
    }
}
