#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tree/TreeNode.h"

namespace {

// A root at age 2 over a tip A (age 0) and an inner node X (age 1) over B and C.
TreeNode* smallStructure() {
    TreeNode* root = new TreeNode();
    root->setAge(2.0);
    TreeNode* a = new TreeNode();
    a->setName("A");
    TreeNode* x = new TreeNode();
    x->setAge(1.0);
    x->setIndex(7);
    TreeNode* b = new TreeNode();
    b->setName("B");
    TreeNode* c = new TreeNode();
    c->setName("C");
    for (auto [parent, left, right] : {std::tuple{root, a, x}, std::tuple{x, b, c}}) {
        left->setParent(parent);
        right->setParent(parent);
        parent->setLeftChild(left);
        parent->setRightChild(right);
    }
    return root;
}

TEST(TreeNode, StartsEmptyAtTheDefaults) {
    TreeNode n;
    EXPECT_EQ(n.getParent(), nullptr);
    EXPECT_EQ(n.getLeftChild(), nullptr);
    EXPECT_EQ(n.getRightChild(), nullptr);
    EXPECT_EQ(n.getIndex(), 0);
    EXPECT_EQ(n.getAge(), 0.0);
    EXPECT_EQ(n.getName(), "");
    EXPECT_TRUE(n.isRoot());
    EXPECT_TRUE(n.isTip());
}

TEST(TreeNode, BranchLengthIsTheParentsAgeMinusTheOwnAge) {
    TreeNode* root = smallStructure();
    TreeNode* x = root->getRightChild();
    EXPECT_EQ(root->getBranchLength(), 0.0);  // whatever the root's age
    EXPECT_EQ(root->getLeftChild()->getBranchLength(), 2.0);
    EXPECT_EQ(x->getBranchLength(), 1.0);
    x->setAge(3.0);  // a parent younger than its child
    EXPECT_EQ(x->getBranchLength(), -1.0);
    EXPECT_FALSE(x->isTip());
    EXPECT_FALSE(x->isRoot());
    delete root;
}

TEST(TreeNode, SetIndexKeepsTheLow32Bits) {
    TreeNode n;
    n.setIndex((std::size_t{1} << 32) + 5);
    EXPECT_EQ(n.getIndex(), 5);
}

TEST(TreeNode, CopyIsDeepAndKeepsTheSourcesParentAtTheTop) {
    TreeNode* root = smallStructure();
    TreeNode* x = root->getRightChild();
    TreeNode copy(*x);
    EXPECT_EQ(copy.getParent(), root);  // the top keeps the source's parent pointer
    EXPECT_EQ(copy.getIndex(), 7);
    EXPECT_EQ(copy.getAge(), 1.0);
    ASSERT_NE(copy.getLeftChild(), nullptr);
    EXPECT_NE(copy.getLeftChild(), x->getLeftChild());
    EXPECT_EQ(copy.getLeftChild()->getParent(), &copy);
    EXPECT_EQ(copy.getRightChild()->getName(), "C");
    EXPECT_EQ(copy.getRightChild()->getParent(), &copy);
    delete root;  // the copy survives its source
    EXPECT_EQ(copy.getLeftChild()->getName(), "B");
}

TEST(TreeNode, AssignmentReplacesTheSubtreesAndIgnoresItself) {
    TreeNode* source = smallStructure();
    TreeNode* target = smallStructure();
    target->getLeftChild()->setName("old");
    *target = *source->getRightChild();
    EXPECT_EQ(target->getLeftChild()->getName(), "B");
    EXPECT_EQ(target->getParent(), source);
    EXPECT_EQ(target->getLeftChild()->getParent(), target);

    TreeNode& same = *target;
    *target = same;
    EXPECT_EQ(target->getLeftChild()->getName(), "B");
    delete source;
    delete target;
}

// The subtree as "age(left,right)" with names at the tips, e.g. "2(A,1(B,C))"; also checks that
// every child points back to its parent.
std::string shape(const TreeNode* n) {
    if (n->isTip()) return n->getName();
    EXPECT_EQ(n->getLeftChild()->getParent(), n);
    EXPECT_EQ(n->getRightChild()->getParent(), n);
    std::ostringstream o;
    o << n->getAge() << '(' << shape(n->getLeftChild()) << ',' << shape(n->getRightChild()) << ')';
    return o.str();
}

// Copying a node onto a node of its own structure: freeing the target's children first would
// free the source (a use-after-free under AddressSanitizer), and copying into the source while
// reading it would never end.
TEST(TreeNode, AssignmentBetweenNodesOfOneStructure) {
    TreeNode* root = smallStructure();
    *root = *root->getRightChild();  // the source X is released by this very assignment
    EXPECT_EQ(shape(root), "1(B,C)");
    EXPECT_EQ(root->getIndex(), 7);
    delete root;

    root = smallStructure();
    *root->getLeftChild() = *root->getRightChild();  // a sibling: B and C twice
    EXPECT_EQ(shape(root), "2(1(B,C),1(B,C))");
    delete root;

    root = smallStructure();
    TreeNode* x = root->getRightChild();
    *x = *root;  // the structure as it was before, below X
    EXPECT_EQ(root->getRightChild(), x);
    EXPECT_EQ(x->getParent(), nullptr);  // the root's parent pointer, copied
    x->setParent(root);
    EXPECT_EQ(shape(root), "2(A,2(A,1(B,C)))");
    *x->getRightChild()->getLeftChild() = *root;  // a grandchild of a copy, from the top again
    EXPECT_EQ(shape(x->getRightChild()->getLeftChild()), "2(A,2(A,1(B,C)))");
    delete root;
}

TEST(TreeNode, SettingAChildReleasesTheOldSubtreeButNotTheSameNode) {
    TreeNode* root = smallStructure();
    TreeNode* x = root->getRightChild();
    root->setRightChild(x);  // the very child already there: nothing happens
    EXPECT_EQ(root->getRightChild()->getAge(), 1.0);
    TreeNode* d = new TreeNode();
    d->setName("D");
    d->setParent(root);
    root->setRightChild(d);  // X, B and C are released (the sanitizer run checks)
    EXPECT_EQ(root->getRightChild()->getName(), "D");
    delete root;
}

// A child taken from inside the subtree it replaces: releasing that subtree whole would free the
// new child too and leave a dangling pointer (a use-after-free under AddressSanitizer).
TEST(TreeNode, SettingAChildFromInsideTheReplacedSubtreeKeepsIt) {
    TreeNode* root = smallStructure();
    TreeNode* c = root->getRightChild()->getRightChild();
    root->setRightChild(c);  // X and B are released, C is lifted
    c->setParent(root);
    EXPECT_EQ(shape(root), "2(A,C)");
    delete root;

    TreeNode top;
    TreeNode* below = smallStructure();
    top.setLeftChild(below);
    below->setParent(&top);
    TreeNode* b = below->getRightChild()->getLeftChild();
    top.setLeftChild(b);  // two levels up: the old root, A, X and C are released
    EXPECT_EQ(top.getLeftChild(), b);
    EXPECT_EQ(b->getName(), "B");
    EXPECT_TRUE(b->isTip());
}

TEST(TreeNode, DeepStructuresCopyAndReleaseWithoutDeepRecursion) {
    TreeNode* root = new TreeNode();
    TreeNode* n = root;
    for (int i = 0; i < 200000; ++i) {
        TreeNode* tip = new TreeNode();
        TreeNode* inner = new TreeNode();
        tip->setParent(n);
        inner->setParent(n);
        n->setLeftChild(inner);
        n->setRightChild(tip);
        n = inner;
    }
    TreeNode* copy = new TreeNode(*root);
    delete root;
    int depth = 0;
    for (TreeNode* m = copy; m != nullptr; m = m->getLeftChild()) ++depth;
    EXPECT_EQ(depth, 200001);
    delete copy;
}

}  // namespace
