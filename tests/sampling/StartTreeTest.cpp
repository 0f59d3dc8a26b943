// UPGMA on Jukes-Cantor distances: the joins and ages of a small case worked by hand, and a
// valid tree with positive branches where the distances tie or the data say nothing.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "data/Alignment.h"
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
            if (v != t.root()) EXPECT_GE(t.branchLength(v), StartTree::kMinimumBranch * 0.999);
        }
        EXPECT_LE(t.height(), StartTree::saturatedDistance());
    }
}

}  // namespace
