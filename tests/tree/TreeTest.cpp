#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "tree/Tree.h"

using testing_support::treeFromNewick;

namespace {

std::vector<std::string> namesInListOrder(const Tree& tree) {
    std::vector<std::string> names;
    for (TreeNode* n : tree.getNodes()) names.push_back(n->isTip() ? n->getName() : "*");
    return names;
}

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
        EXPECT_NE(copied[i], nodes[i]);
    }
}

TEST(Tree, FillingPlacesTipsInFrontOfAndInnerNodesBehindTheList) {
    std::unique_ptr<Tree> tree(treeFromNewick("((A:1,B:1):1,C:2);"));
    tree->fillNodesByPhylogeneticTraversal(tree->getRootNode()->getLeftChild());
    EXPECT_EQ(namesInListOrder(*tree),
              (std::vector<std::string>{"B", "A", "C", "B", "A", "*", "*", "*"}));
}

TEST(Tree, CopiesKeepTheSourceIndicesAndAreIndependent) {
    std::unique_ptr<Tree> tree(treeFromNewick("((A:1,B:1):1,C:2);"));
    tree->getRootNode()->getRightChild()->setIndex(42);
    Tree copy(*tree);
    EXPECT_EQ(copy.getRootNode()->getRightChild()->getIndex(), 42);  // not renumbered
    tree.reset();
    EXPECT_EQ(copy.getNewickRepresentation(),
              "((A:1.000000,B:1.000000):1.000000,C:2.000000):0.000000");

    Tree assigned(nullptr);
    assigned = copy;
    assigned = assigned;
    EXPECT_EQ(assigned.getNewickRepresentation(), copy.getNewickRepresentation());
    EXPECT_NE(assigned.getRootNode(), copy.getRootNode());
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
    for (const Case& c : cases) {
        std::unique_ptr<Tree> tree(treeFromNewick(c.input));
        EXPECT_EQ(tree->getNewickRepresentation(), c.text) << c.input;
    }
}

TEST(Tree, NegativeBranchLengthsAreWrittenWithTheirSign) {
    std::unique_ptr<Tree> tree(treeFromNewick("(A:1,B:1);"));
    tree->getRootNode()->getLeftChild()->setAge(1.5);
    EXPECT_EQ(tree->getNewickRepresentation(), "(A:-0.500000,B:1.000000):0.000000");
    EXPECT_EQ(tree->computeNewickRecursively(*tree->getRootNode()->getLeftChild()), "A:-0.500000");
}

TEST(Tree, CaterpillarsAndBalancedTreesOfManyTipsReadCopyWriteAndRelease) {
    for (int tips : {10000, 100000}) {
        std::unique_ptr<Tree> tree(treeFromNewick(testing_support::caterpillarNewick(tips)));
        ASSERT_EQ(tree->getNumberOfNodes(), std::size_t(2 * tips - 1));
        Tree copy(*tree);
        const std::string text = copy.getNewickRepresentation();
        tree.reset();
        std::unique_ptr<Tree> again(treeFromNewick(text));
        EXPECT_EQ(again->getNewickRepresentation(), text);
        EXPECT_EQ(again->getRootNode()->getAge(), tips - 1.0);
    }
    // balanced: every group over two copies of the group below
    std::string balanced = "(a:1,b:1)";
    for (int level = 2; level <= 15; ++level) {
        balanced = "(" + balanced + ":1," + balanced + ":1)";
    }
    std::unique_ptr<Tree> tree(treeFromNewick(balanced + ";"));
    EXPECT_EQ(tree->getNumberOfNodes(), std::size_t((1 << 16) - 1));
    Tree copy(*tree);
    EXPECT_EQ(copy.getNewickRepresentation().size(), tree->getNewickRepresentation().size());
}

}  // namespace
