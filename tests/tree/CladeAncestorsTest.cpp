#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "tree/CladeAncestors.h"
#include "tree/TimeTree.h"
#include "tree/Tree.h"

namespace {

TimeTree timeTree(const char* newick) {
    std::unique_ptr<Tree> tree(testing_support::treeFromNewick(newick));
    std::vector<std::string> names;
    for (int i = 0; i < 7; ++i) names.push_back("t" + std::to_string(i));
    TimeTree t;
    std::string message;
    EXPECT_TRUE(TimeTree::fromTree(*tree, names, t, message)) << message;
    return t;
}

// The node whose tips are exactly these (by brute force over every node's tips).
int nodeWithTips(const TimeTree& t, std::vector<int> tips) {
    std::sort(tips.begin(), tips.end());
    for (int v = 0; v < t.numberOfNodes(); ++v) {
        std::vector<int> below;
        std::vector<int> stack{v};
        while (!stack.empty()) {
            const int u = stack.back();
            stack.pop_back();
            if (t.isTip(u)) {
                below.push_back(u);
            } else {
                stack.push_back(t.left(u));
                stack.push_back(t.right(u));
            }
        }
        std::sort(below.begin(), below.end());
        if (below == tips) return v;
    }
    return -1;
}

// One object over two topologies: each clade's ancestor is the smallest clade of the tree that
// holds it, whatever the order of its tips; the list of inner non-root ancestors leaves out
// tips and the root.
TEST(CladeAncestors, FindsTheSmallestCladeThatHoldsTheTipsAsTheTopologyChanges) {
    const std::vector<std::vector<int>> clades = {
        {3}, {1, 0}, {2, 0, 1}, {6, 4}, {5, 6}, {0, 6}, {0, 1, 2, 3, 4, 5, 6}};
    const struct {
        const char* newick;
        std::vector<std::vector<int>> ancestors;  // the clade of each one's ancestor
    } cases[] = {
        {"(((t0:1,t1:1):0.5,(t2:0.7,t3:0.7):0.8):1,((t4:0.2,t5:0.2):1.1,t6:1.3):1.2);",
         {{3},
          {0, 1},
          {0, 1, 2, 3},
          {4, 5, 6},
          {4, 5, 6},
          {0, 1, 2, 3, 4, 5, 6},
          {0, 1, 2, 3, 4, 5, 6}}},
        {"((((t0:1,t6:1):0.5,t1:1.5):0.5,(t2:0.7,t3:0.7):1.3):1,(t4:0.2,t5:0.2):2.8);",
         {{3},
          {0, 1, 6},
          {0, 1, 2, 3, 6},
          {0, 1, 2, 3, 4, 5, 6},
          {0, 1, 2, 3, 4, 5, 6},
          {0, 6},
          {0, 1, 2, 3, 4, 5, 6}}},
    };
    CladeAncestors finder(clades, 13);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.newick);
        const TimeTree t = timeTree(c.newick);
        std::vector<int> inner;
        for (std::size_t k = 0; k < clades.size(); ++k) {
            const int expected = nodeWithTips(t, c.ancestors[k]);
            ASSERT_GE(expected, 0);
            EXPECT_EQ(finder.find(t, k), expected) << "clade " << k;
            if (expected != t.root() && !t.isTip(expected)) inner.push_back(expected);
        }
        EXPECT_EQ(finder.innerNonRoot(t), inner);
    }
}

}  // namespace
