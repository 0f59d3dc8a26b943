/*
 * Checks the conversion of a pointer-based Tree into the flat TimeTree and back, and the rewiring
 * of the flat form. Each test reads a Newick text and passes it to TimeTree::fromTree with a list
 * of names, whose order decides the tip numbers used in the expectations. The last test carries
 * the round trip on to PhyloCTMC, where the alignment's rows have to follow the same numbering as
 * the tree's tips.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "data/Alignment.h"
#include "substitution/PhyloCTMC.h"
#include "substitution/RateMatrix_JC.h"
#include "support/TestSupport.h"
#include "tree/TimeTree.h"
#include "tree/Tree.h"

using testing_support::treeFromNewick;

namespace {

TEST(TimeTree, TipsAreNumberedByNameAndInnerNodesInPostOrder) {
    std::unique_ptr<Tree> tree(treeFromNewick("((A:1,B:1):1.5,C:2.5);"));
    TimeTree t;
    std::string message;
    // A tip's number is the place of its name in this list: C is 0, A is 1, B is 2. Inner nodes
    // follow, children before parents, so the group of A and B is 3 and the root is 4.
    ASSERT_TRUE(TimeTree::fromTree(*tree, {"C", "A", "B"}, t, message)) << message;
    ASSERT_TRUE(t.isValid());
    EXPECT_EQ(t.numberOfTips(), 3);
    EXPECT_EQ(t.root(), 4);
    EXPECT_EQ(t.left(3), 1);   // A
    EXPECT_EQ(t.right(3), 2);  // B
    EXPECT_EQ(t.sibling(3), 0);
    EXPECT_EQ(t.age(4), 2.5);
    EXPECT_EQ(t.branchLength(3), 1.5);
    EXPECT_EQ(t.branchLength(4), 0.0);
    EXPECT_EQ(t.height(), 2.5);
    // The root's own branch counts as 0, so the sum is A, B, the inner node 3 and C: 6.0.
    EXPECT_EQ(t.length(), 1.0 + 1.0 + 1.5 + 2.5);

    // Back to a Tree: same text, and the nodes carry the flat tree's numbers.
    const Tree back = t.toTree();
    EXPECT_EQ(back.getNewickRepresentation(), tree->getNewickRepresentation());
    for (const TreeNode* n : back.getNodeList()) {
        if (n->isTip()) {
            EXPECT_EQ(t.name(n->getIndex()), n->getName());
        }
    }
    EXPECT_EQ(back.getRootNode()->getIndex(), 4);
}

TEST(TimeTree, MismatchedNamesAreListed) {
    std::unique_ptr<Tree> tree(treeFromNewick("((A:1,B:1):1,C:2);"));
    TimeTree t;
    std::string message;
    EXPECT_FALSE(TimeTree::fromTree(*tree, {"A", "B", "D"}, t, message));
    EXPECT_EQ(message, "tips without a row of their own: \"C\"; rows without a tip: \"D\"");
    // The message still holds the text of the call above, so the exact match also shows that it is
    // replaced, not extended.
    EXPECT_FALSE(TimeTree::fromTree(*tree, {"A", "B"}, t, message));
    EXPECT_EQ(message, "tips without a row of their own: \"C\"");
}

TEST(TimeTree, RewiringKeepsNumbersAndValidityIsChecked) {
    std::unique_ptr<Tree> tree(treeFromNewick("((A:1,B:1):2,(C:1.5,D:1.5):2);"));
    TimeTree t;
    std::string message;
    ASSERT_TRUE(TimeTree::fromTree(*tree, {"A", "B", "C", "D"}, t, message)) << message;
    const TimeTree before = t;
    // Exchange B and C between the two cherries.
    const int ab = t.parent(1), cd = t.parent(2);
    // Between the two calls tip 2 is named by both groups and tip 1 by neither, so validity is
    // checked only after the second.
    t.replaceChild(ab, 1, 2);
    t.replaceChild(cd, 2, 1);
    EXPECT_TRUE(t.isValid());
    EXPECT_NE(t, before);
    t.replaceChild(ab, 2, 1);
    t.replaceChild(cd, 1, 2);
    EXPECT_EQ(t, before);

    std::string why;
    // Tip 0 now fills both places and tip 1 has none.
    t.setChildren(ab, 0, 0);
    EXPECT_FALSE(t.isValid(&why));
    EXPECT_FALSE(why.empty());
}

// A flat tree, turned back into a Tree, gives the likelihood of the tree it came from once the
// alignment's rows follow the flat tree's tip order.
TEST(TimeTree, LikelihoodOfTheRoundTripIsBitIdentical) {
    std::unique_ptr<Tree> tree(treeFromNewick("(((A:0.1,B:0.1):0.2,C:0.3):0.05,D:0.35);"));
    // Rows in the Tree's own tip order (D, C, B, A are indices 0..3).
    Alignment byIndex(4, 5);
    byIndex.setTaxonNames({"D", "C", "B", "A"});
    byIndex.setMatrix({{'A', 'C', 'G', 'T', 'A'},
                       {'A', 'C', 'G', 'A', 'N'},
                       {'C', 'C', 'G', 'T', 'R'},
                       {'A', 'T', 'G', 'T', 'A'}});
    RateMatrix_JC jc;
    const double rate = 1.3;
    PhyloCTMC original(tree.get(), &jc, &rate);
    original.setValue(&byIndex);
    const double expected = original.lnProbability();

    TimeTree t;
    std::string message;
    ASSERT_TRUE(TimeTree::fromTree(*tree, {"A", "B", "C", "D"}, t, message)) << message;
    Alignment byName(4, 5);
    byName.setTaxonNames({"A", "B", "C", "D"});
    // The same four sequences as above in reverse order, because A is now tip 0 and D is tip 3.
    byName.setMatrix({{'A', 'T', 'G', 'T', 'A'},
                      {'C', 'C', 'G', 'T', 'R'},
                      {'A', 'C', 'G', 'A', 'N'},
                      {'A', 'C', 'G', 'T', 'A'}});
    const Tree back = t.toTree();
    PhyloCTMC roundTrip(&back, &jc, &rate);
    roundTrip.setValue(&byName);
    const double got = roundTrip.lnProbability();
    // Comparing the bytes allows no rounding difference at all, not even in the last bit.
    EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << got << " vs " << expected;
}

}  // namespace
