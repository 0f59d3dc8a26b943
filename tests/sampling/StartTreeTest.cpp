// UPGMA on Jukes-Cantor distances: the joins and ages of a small case worked by hand, and a
// valid tree with positive branches where the distances tie or the data say nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "data/Alignment.h"
#include "distributions/RandomNumberGenerator.h"
#include "priors/PriorDistribution.h"
#include "sampling/CladeLog.h"
#include "sampling/StartTree.h"
#include "support/TestSupport.h"
#include "tree/TimeTree.h"

namespace {

double jc(double p) { return -0.75 * std::log(1.0 - 4.0 * p / 3.0); }

TEST(StartTreeTest, JoinsTheClosestPairsAtHalfTheirDistance) {
    // a-b differ at 1 of 10 sites, c-d at 2; every pair across differs at 5 or 6. With the
    // ambiguous site of d left out of d's comparisons.
    std::unique_ptr<Alignment> data(testing_support::alignmentOf(
        {"a", "b", "c", "d"}, {"AAAAAAAAAA", "AAAAAAAAAC", "CCCCCAAAAA", "CCCCCCCAAR"}));
    const std::vector<double> d = StartTree::distances(*data);
    EXPECT_EQ(d[0 * 4 + 1], jc(0.1));
    EXPECT_EQ(d[2 * 4 + 3], jc(2.0 / 9.0));
    const TimeTree t = StartTree::upgma(*data, 2.0);
    std::string why;
    ASSERT_TRUE(t.isValid(&why)) << why;
    // The first join is (a, b), then (c, d), then the root.
    EXPECT_EQ(t.left(4), 0);
    EXPECT_EQ(t.right(4), 1);
    EXPECT_EQ(t.age(4), jc(0.1) / 2.0 / 2.0);
    EXPECT_EQ(t.left(5), 2);
    EXPECT_EQ(t.right(5), 3);
    EXPECT_EQ(t.root(), 6);
}

TEST(StartTreeTest, TiesAndMissingDataStillGivePositiveBranches) {
    const std::vector<std::vector<std::string>> cases = {
        {"ACGT", "ACGT", "ACGT", "ACGT", "ACGT"},  // identical rows: every distance 0
        {"NNNN", "????", "----", "NNNN", "N-?N"},  // nothing to compare: every distance capped
        {"AAAA", "CCCC", "GGGG", "TTTT", "AAAA"},  // saturated
    };
    for (const auto& rows : cases) {
        std::unique_ptr<Alignment> data(
            testing_support::alignmentOf({"a", "b", "c", "d", "e"}, rows));
        const TimeTree t = StartTree::upgma(*data, 1.0);
        std::string why;
        ASSERT_TRUE(t.isValid(&why)) << why;
        for (int v = 0; v < t.numberOfNodes(); ++v) {
            if (v != t.root()) {
                EXPECT_GE(t.branchLength(v), StartTree::kMinimumBranch * 0.999);
            }
        }
        EXPECT_LE(t.height(), StartTree::saturatedDistance());
    }
}

// The plain UPGMA: the whole matrix scanned for the closest pair at every join.
TimeTree plainUpgma(const Alignment& a, double clockRate) {
    const int n = static_cast<int>(a.getNumberOfTaxa());
    std::vector<double> d = StartTree::distances(a);
    TimeTree t(a.getTaxonNames());
    std::vector<int> node(n), size(n, 1);
    std::vector<char> alive(n, 1);
    for (int i = 0; i < n; ++i) node[i] = i;
    for (int next = n; next < 2 * n - 1; ++next) {
        int bestA = -1, bestB = -1;
        double best = INFINITY;
        for (int x = 0; x < n; ++x) {
            for (int y = x + 1; y < n; ++y) {
                if (alive[x] && alive[y] && d[x * n + y] < best) {
                    best = d[x * n + y];
                    bestA = x;
                    bestB = y;
                }
            }
        }
        if (bestA < 0 || bestB < 0) break;  // no finite distance left: cannot happen here
        t.setChildren(next, node[bestA], node[bestB]);
        const double floor = std::max(t.age(node[bestA]), t.age(node[bestB])) +
                             StartTree::kMinimumBranch / clockRate;
        t.setAge(next, std::max(best / 2.0 / clockRate, floor));
        for (int c = 0; c < n; ++c) {
            if (!alive[c] || c == bestA || c == bestB) continue;
            d[bestA * n + c] = d[c * n + bestA] =
                (size[bestA] * d[bestA * n + c] + size[bestB] * d[bestB * n + c]) /
                (size[bestA] + size[bestB]);
        }
        alive[bestB] = 0;
        size[bestA] += size[bestB];
        node[bestA] = next;
    }
    t.setRoot(2 * n - 2);
    return t;
}

// The fast join search must choose the pairs of the plain scan, ties included: short random
// rows over two letters give many equal distances.
TEST(StartTreeTest, FastJoinsAreThoseOfThePlainScan) {
    RandomNumberGenerator g(77);
    for (int round = 0; round < 30; ++round) {
        const int n = 3 + round % 25;
        const int sites = 1 + round % 6;
        std::vector<std::string> names, rows;
        for (int i = 0; i < n; ++i) {
            names.push_back("t" + std::to_string(i));
            std::string row;
            for (int s = 0; s < sites; ++s) row += g.uniform01() < 0.5 ? 'A' : 'G';
            rows.push_back(row);
        }
        std::unique_ptr<Alignment> data(testing_support::alignmentOf(names, rows));
        EXPECT_EQ(StartTree::upgma(*data, 1.5), plainUpgma(*data, 1.5)) << "round " << round;
    }
}

// The clades of a tree as lists of tips, each of at least two and fewer than all tips.
std::vector<std::vector<int>> cladesOf(const TimeTree& t) {
    std::vector<std::vector<int>> below(static_cast<std::size_t>(t.numberOfNodes()));
    std::vector<int> order;
    t.postOrder(order);
    std::vector<std::vector<int>> clades;
    for (int v : order) {
        if (t.isTip(v)) {
            below[v] = {v};
            continue;
        }
        below[v] = below[t.left(v)];
        below[v].insert(below[v].end(), below[t.right(v)].begin(), below[t.right(v)].end());
        if (v != t.root()) clades.push_back(below[v]);
    }
    return clades;
}

// UPGMA with clades to keep: each clade of a random nested family (the clades of another
// tree, a random half of them) is a clade of the result; and clades the plain UPGMA tree holds
// anyway change none of its joins, since each of its joins keeps them.
TEST(StartTreeTest, KeepsTheCladesItIsGivenAndChangesNothingWhereTheyHold) {
    RandomNumberGenerator g(2026);
    auto randomAlignment = [&g](int n, int sites) {
        std::vector<std::string> names, rows;
        for (int i = 0; i < n; ++i) {
            names.push_back("t" + std::to_string(i));
            std::string row;
            for (int s = 0; s < sites; ++s) row += "ACGT"[static_cast<int>(g.uniform01() * 4)];
            rows.push_back(row);
        }
        return std::unique_ptr<Alignment>(testing_support::alignmentOf(names, rows));
    };
    std::vector<int> order, in, below;
    for (int round = 0; round < 40; ++round) {
        const int n = 4 + round % 20;
        std::unique_ptr<Alignment> data = randomAlignment(n, 30);
        std::unique_ptr<Alignment> other = randomAlignment(n, 30);
        std::vector<std::vector<int>> kept;
        for (const std::vector<int>& c : cladesOf(StartTree::upgma(*other, 1.0))) {
            if (g.uniform01() < 0.5) kept.push_back(c);
        }
        const TimeTree t = StartTree::upgma(*data, 1.0, kept);
        std::string why;
        ASSERT_TRUE(t.isValid(&why)) << why;
        for (const std::vector<int>& c : kept) {
            bool monophyletic = false;
            CladeLog::ancestor(t, c, order, in, below, monophyletic);
            EXPECT_TRUE(monophyletic) << "round " << round;
        }
        const TimeTree plain = StartTree::upgma(*data, 1.0);
        EXPECT_EQ(StartTree::upgma(*data, 1.0, cladesOf(plain)), plain) << "round " << round;
    }
}

// Calibrations UPGMA's ages miss, nested and one-sided: after the fit each density is positive
// at its clade's age, the tree is valid with every parent older than its children, and a
// calibration the tree met stays met (here moved down with the clade around it).
TEST(StartTreeTest, FitCalibrationsMovesTheAgesIntoTheirDensities) {
    std::unique_ptr<Alignment> data(testing_support::alignmentOf(
        {"a", "b", "c", "d", "e", "f"},
        {"AAAAAAAAAA", "AAAAAAAAAC", "AAAAAAACCC", "CCCCCAAAAA", "CCCCCCCAAA", "GGGCCCCAAA"}));
    TimeTree t = StartTree::upgma(*data, 1.0);
    auto calibration = [](std::vector<int> tips, PriorDistribution density) {
        ModelSettings::Calibration c;
        c.tips = std::move(tips);
        c.density = density;
        return c;
    };
    std::vector<int> order, in, below;
    auto ageOf = [&](const std::vector<int>& tips) {
        bool monophyletic = false;
        return t.age(CladeLog::ancestor(t, tips, order, in, below, monophyletic));
    };
    const double deAge = ageOf({3, 4});
    const std::vector<ModelSettings::Calibration> calibrations = {
        calibration({0, 1}, PriorDistribution::exponential(0.5, 2.0)),         // far above
        calibration({0, 1, 2}, PriorDistribution::logNormal(0.0, 0.2, 3.0)),   // above that
        calibration({3, 4, 5}, PriorDistribution::uniform(0.001, 0.002)),      // below
        calibration({3, 4}, PriorDistribution::uniform(0.0, 100.0)),           // met already
    };
    ASSERT_TRUE(StartTree::fitCalibrations(t, calibrations));
    std::string why;
    ASSERT_TRUE(t.isValid(&why)) << why;
    for (int v = t.numberOfTips(); v < t.numberOfNodes(); ++v) {
        EXPECT_GT(t.age(v), std::max(t.age(t.left(v)), t.age(t.right(v)))) << "node " << v;
    }
    for (const ModelSettings::Calibration& c : calibrations) {
        EXPECT_TRUE(std::isfinite(c.density.lnDensity(ageOf(c.tips)))) << c.tips.size();
    }
    EXPECT_NEAR(ageOf({0, 1}), 2.0 + 0.5 * std::log(2.0), 1e-12);
    EXPECT_LE(ageOf({3, 4}), deAge);
    // Nested densities that cannot both hold are told.
    const std::vector<ModelSettings::Calibration> impossible = {
        calibration({0, 1}, PriorDistribution::uniform(5.0, 6.0)),
        calibration({0, 1, 2}, PriorDistribution::uniform(1.0, 2.0))};
    EXPECT_FALSE(StartTree::fitCalibrations(t, impossible));
}

}  // namespace
