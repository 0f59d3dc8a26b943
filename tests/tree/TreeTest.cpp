/*
 * Checks how a Tree lists, numbers, copies and writes its nodes. Most tests read a Newick text,
 * then compare the node list or the text written back; a few build the nodes by hand to reach ages
 * or indices that reading would not give. Written text is the usual means of comparison, since
 * members are sorted and equal trees therefore give equal strings. The number tests record their
 * expected strings before switching the locale, and the last test repeats reading, copying and
 * writing on very deep and very wide trees.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "support/DecimalCommaLocale.h"
#include "support/TestSupport.h"
#include "tree/Tree.h"

using testing_support::treeFromNewick;

namespace {

// Inner nodes show as "*", so one comparison covers both the order of the tips and where the inner
// nodes stand.
std::vector<std::string> namesInListOrder(const Tree& tree) {
    std::vector<std::string> names;
    for (TreeNode* n : tree.getNodes()) names.push_back(n->isTip() ? n->getName() : "*");
    return names;
}

// The tips are met as A, B, C and each goes in front of those before it, giving C, B, A. The group
// of A and B comes next, then the root, so a child's index is below its parent's among inner
// nodes.
TEST(Tree, NodeListHoldsTipsReversedThenInnerNodesInPostOrder) {
    std::unique_ptr<Tree> tree(treeFromNewick("((A:1,B:1):1,C:2);"));
    EXPECT_EQ(namesInListOrder(*tree), (std::vector<std::string>{"C", "B", "A", "*", "*"}));
    const std::vector<TreeNode*> nodes = tree->getNodes();
    ASSERT_EQ(tree->getNumberOfNodes(), 5u);
    for (std::size_t i = 0; i < nodes.size(); ++i) EXPECT_EQ(nodes[i]->getIndex(), int(i));
    EXPECT_EQ(nodes[3], tree->getRootNode()->getLeftChild());
    EXPECT_EQ(nodes[4], tree->getRootNode());

    Tree copy(*tree);
    const std::vector<TreeNode*> copied = copy.getNodes();
    EXPECT_EQ(namesInListOrder(copy), namesInListOrder(*tree));
    for (std::size_t i = 0; i < copied.size(); ++i) {
        EXPECT_EQ(copied[i]->getIndex(), int(i));
        // The copy has the same order and numbers but nodes of its own.
        EXPECT_NE(copied[i], nodes[i]);
    }
}

TEST(Tree, FillingPlacesTipsInFrontOfAndInnerNodesBehindTheList) {
    std::unique_ptr<Tree> tree(treeFromNewick("((A:1,B:1):1,C:2);"));
    // The list is added to, not cleared, and nodes already in it are not left out. Starting from
    // C, B, A, *, * the group's tips go in front as B, A and its inner node goes to the end, which
    // makes eight entries for five nodes.
    tree->fillNodesByPhylogeneticTraversal(tree->getRootNode()->getLeftChild());
    EXPECT_EQ(namesInListOrder(*tree),
              (std::vector<std::string>{"B", "A", "C", "B", "A", "*", "*", "*"}));
}

TEST(Tree, CopiesKeepTheSourceIndicesAndAreIndependent) {
    std::unique_ptr<Tree> tree(treeFromNewick("((A:1,B:1):1,C:2);"));
    // An index that no numbering of five nodes would give, so it can only reach the copy by being
    // copied.
    tree->getRootNode()->getRightChild()->setIndex(42);
    Tree copy(*tree);
    EXPECT_EQ(copy.getRootNode()->getRightChild()->getIndex(), 42);  // not renumbered
    // The source is gone before the copy is read, so a node shared between them would be read
    // after its release.
    tree.reset();
    EXPECT_EQ(copy.getNewickRepresentation(),
              "((A:1.000000,B:1.000000):1.000000,C:2.000000):0.000000");

    Tree assigned(nullptr);
    assigned = copy;
    // Self-assignment has to leave the nodes in place; releasing the old ones first would destroy
    // the source too.
    assigned = assigned;
    EXPECT_EQ(assigned.getNewickRepresentation(), copy.getNewickRepresentation());
    EXPECT_NE(assigned.getRootNode(), copy.getRootNode());
    // Assigning a tree without a root empties the list as well as the root pointer.
    assigned = Tree(nullptr);
    EXPECT_EQ(assigned.getRootNode(), nullptr);
    EXPECT_EQ(assigned.getNumberOfNodes(), 0u);
}

TEST(Tree, TreeWithoutRootIsEmpty) {
    Tree empty(nullptr);
    EXPECT_EQ(empty.getRootNode(), nullptr);
    EXPECT_TRUE(empty.getNodes().empty());
    EXPECT_EQ(empty.getNewickRepresentation(), "");
    Tree copy(empty);
    EXPECT_EQ(copy.getRootNode(), nullptr);
    EXPECT_EQ(copy.getNumberOfNodes(), 0u);
}

TEST(Tree, RootThatIsATipStandsAlone) {
    TreeNode* tip = new TreeNode();
    tip->setName("A");
    // Building the tree renumbers from 0, so this 9 is overwritten.
    tip->setIndex(9);
    Tree tree(tip);
    EXPECT_EQ(tree.getNumberOfNodes(), 1u);
    EXPECT_EQ(tip->getIndex(), 0);
    EXPECT_EQ(tree.getNewickRepresentation(), "A:0.000000");
}

TEST(Tree, NewickTextSortsMembersByTheirTexts) {
    struct Case {
        const char* input;
        const char* text;
    } cases[] = {
        {"((A:1,B:1):1,C:2);", "((A:1.000000,B:1.000000):1.000000,C:2.000000):0.000000"},
        {"(C:2,(B:1,A:1):1);", "((A:1.000000,B:1.000000):1.000000,C:2.000000):0.000000"},
        // ":" (58) sorts before "B" (66): the shorter name with its suffix comes first
        {"(AB:1,A:1);", "(A:1.000000,AB:1.000000):0.000000"},
        {"(A:2.5,B:2.5);", "(A:2.500000,B:2.500000):0.000000"},
        // bytes compare as unsigned values: 0xC3 sorts after "Z"
        {"(\xC3\xA9:1,Z:1);", "(Z:1.000000,\xC3\xA9:1.000000):0.000000"},
        // equal texts
        {"(A:1,A:1);", "(A:1.000000,A:1.000000):0.000000"},
        // rounding at the sixth decimal
        {"(A:0.0000004,B:0.0000006);", "(A:0.000001,B:0.000001):0.000000"},
    };
    // In the rounding case both tips print 0.000001 although A was given 0.0000004: B is read last
    // and sets the root's age to 0.0000006, and with both tips at age 0 that is the length of each
    // branch.
    for (const Case& c : cases) {
        std::unique_ptr<Tree> tree(treeFromNewick(c.input));
        EXPECT_EQ(tree->getNewickRepresentation(), c.text) << c.input;
    }
}

TEST(Tree, NegativeBranchLengthsAreWrittenWithTheirSign) {
    std::unique_ptr<Tree> tree(treeFromNewick("(A:1,B:1);"));
    // The root is at age 1, so raising A to 1.5 makes its branch 1 - 1.5 = -0.5.
    tree->getRootNode()->getLeftChild()->setAge(1.5);
    EXPECT_EQ(tree->getNewickRepresentation(), "(A:-0.500000,B:1.000000):0.000000");
    // The text of a single node includes its own branch length, taken from the parent's age.
    EXPECT_EQ(tree->computeNewickRecursively(*tree->getRootNode()->getLeftChild()), "A:-0.500000");
}

// The Newick text of two tips A and B below a root at the given age: both branch lengths are
// the age.
std::string cherry(double age) {
    // The tips keep the default age 0, so each branch is age - 0, which leaves even -0.0 and the
    // infinities as they are.
    TreeNode* root = new TreeNode();
    root->setAge(age);
    for (const char* name : {"A", "B"}) {
        TreeNode* tip = new TreeNode();
        tip->setName(name);
        tip->setParent(root);
        // The first tip goes left and the second right.
        if (root->getLeftChild() == nullptr) {
            root->setLeftChild(tip);
        } else {
            root->setRightChild(tip);
        }
    }
    return Tree(root).getNewickRepresentation();
}

// Branch lengths are written with exactly the bytes of printf's "%.6f" in the C locale (the
// classic writing): exact ties between two six-decimal values round to even, huge values are
// written out in full, signs of negative values, -0.0 and tiny negatives are kept. Then the
// same again in a host program that has set a decimal-comma locale, where printf would write
// "1,500000".
TEST(Tree, BranchLengthsAreWrittenLikePrintfInTheCLocaleWhateverTheLocale) {
    // The list includes values just beside a rounding limit, such as 0.9999995, where rounding up
    // would carry into the whole part, and 4503599627370495.5, the largest double that still has a
    // fraction.
    std::vector<double> values = {0.0,
                                  -0.0,
                                  2.5,
                                  1.0 / 3.0,
                                  -2.0 / 3.0,
                                  0.0000005,
                                  0.0000015,
                                  -1e-7,
                                  0.9999995,
                                  999999.9999995,
                                  123456789.1234565,
                                  4503599627370495.5,
                                  1e22,
                                  1e300,
                                  std::numeric_limits<double>::max(),
                                  -std::numeric_limits<double>::max(),
                                  std::numeric_limits<double>::min(),
                                  std::numeric_limits<double>::denorm_min(),
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN(),
                                  -std::numeric_limits<double>::quiet_NaN()};
    // Every exact tie: the odd multiples of 2^-7 lie halfway between two six-decimal values.
    for (int k = 1; k < 256; k += 2) {
        // For k = 1 the fraction is 0.0078125, halfway between 0.007812 and 0.007813, and the even
        // last digit wins: 0.007812. Adding the whole part is exact for these sizes, so the ties
        // stay ties.
        for (double whole : {0.0, 1.0, 1e6, -3.0}) values.push_back(whole + k / 128.0);
    }
    std::vector<std::string> classic;
    // These strings have to be made before the locale changes, because snprintf follows the locale
    // and would then write commas itself.
    for (double v : values) {
        // The largest double has 309 digits before the point; with sign, point, six decimals and
        // the closing zero byte that is 318 bytes.
        char text[400];
        std::snprintf(text, sizeof text, "%.6f", v);
        classic.push_back(std::string("(A:") + text + ",B:" + text + "):0.000000");
        EXPECT_EQ(cherry(v), classic.back());
    }

    testing_support::DecimalCommaLocale comma;
    if (!comma.active()) GTEST_SKIP() << "no decimal-comma locale installed (Debian: locales-all)";
    char text[16];
    // Without this check the loop below could pass while the locale was still writing points.
    std::snprintf(text, sizeof text, "%.1f", 1.5);
    ASSERT_STREQ(text, "1,5");  // the locale is in force
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(cherry(values[i]), classic[i]) << comma.name();
    }
}

TEST(Tree, CaterpillarsAndBalancedTreesOfManyTipsReadCopyWriteAndRelease) {
    for (int tips : {10000, 100000}) {
        std::unique_ptr<Tree> tree(treeFromNewick(testing_support::caterpillarNewick(tips)));
        // A binary tree of n tips has n - 1 inner nodes, so 10000 tips give 19999 nodes.
        ASSERT_EQ(tree->getNumberOfNodes(), std::size_t(2 * tips - 1));
        Tree copy(*tree);
        const std::string text = copy.getNewickRepresentation();
        // The source is released while its copy lives on, so both deep structures are freed
        // separately.
        tree.reset();
        std::unique_ptr<Tree> again(treeFromNewick(text));
        EXPECT_EQ(again->getNewickRepresentation(), text);
        // The ages survive the text because the branch lengths are whole numbers, which six
        // decimals hold exactly.
        EXPECT_EQ(again->getRootNode()->getAge(), tips - 1.0);
    }
    // balanced: every group over two copies of the group below
    std::string balanced = "(a:1,b:1)";
    // Level 1 is the pair above, and each further level doubles the tips: 2^15 = 32768 at level
    // 15, hence 2^16 - 1 = 65535 nodes.
    for (int level = 2; level <= 15; ++level) {
        balanced = "(" + balanced + ":1," + balanced + ":1)";
    }
    std::unique_ptr<Tree> tree(treeFromNewick(balanced + ";"));
    EXPECT_EQ(tree->getNumberOfNodes(), std::size_t((1 << 16) - 1));
    Tree copy(*tree);
    EXPECT_EQ(copy.getNewickRepresentation().size(), tree->getNewickRepresentation().size());
}

}  // namespace
