#ifndef QUORVANTA_TREE_TREENODE_H
#define QUORVANTA_TREE_TREENODE_H

#include <cstddef>
#include <cstdint>
#include <string>

// One node of a rooted binary time tree.
//
// A node owns its two children; the parent pointer never owns. A node is a tip when it has
// neither child and a root when it has no parent. Ages are times before the present; a branch
// length is never stored, it is always the parent's age minus this node's age.
//
// Copying and destruction walk the subtree with an explicit stack, so trees of any depth (a
// caterpillar of a hundred thousand tips) are copied and released without deep recursion.
// Assignment builds the whole copy before it changes the target, so either side may lie inside
// the other (`*root = *root->getLeftChild()`, `*root->getLeftChild() = *root`), and a copy that
// runs out of memory leaves the target as it was.
class TreeNode {
  public:
    TreeNode();
    // Deep copy of the source's whole subtree. The top node of the copy keeps the source's
    // parent pointer; inside the copy every child points to its copied parent.
    TreeNode(const TreeNode& source);
    // The same copy in place of this node's fields and subtrees; the old subtrees are released.
    TreeNode& operator=(const TreeNode& source);
    ~TreeNode();

    double getAge() const;
    // Parent's age minus this node's age; 0.0 for a node without parent.
    double getBranchLength() const;
    int32_t getIndex() const;
    TreeNode* getLeftChild();
    TreeNode* getLeftChild() const;
    TreeNode* getRightChild();
    TreeNode* getRightChild() const;
    TreeNode* getParent();
    TreeNode* getParent() const;
    const std::string& getName() const;
    bool isRoot() const;
    bool isTip() const;

    void setAge(double a);
    // Stores the low 32 bits of the count.
    void setIndex(std::size_t i);
    void setName(const std::string& n);
    // Stores the parent pointer; the parent's child pointers are not touched.
    void setParent(TreeNode* p);
    // Stores the new pointer and destroys the subtree of the left child that was there, all but
    // the new child's own subtree when it lies inside it (so `n->setLeftChild(n->getLeftChild()->
    // getLeftChild())` lifts a grandchild); the very node already there is kept. The child's
    // parent pointer is left to the caller.
    void setLeftChild(TreeNode* c);
    void setRightChild(TreeNode* c);

  private:
    // Releases both subtrees and clears the child pointers.
    void destroyChildren();
    // Deletes top and every node below it except keep and its subtree, which are cut loose.
    static void releaseSubtree(TreeNode* top, const TreeNode* keep);
    // Deep-copies the children of source below this node (which must have none).
    void copyChildrenFrom(const TreeNode& source);

    TreeNode* parent;
    TreeNode* leftChild;
    TreeNode* rightChild;
    int32_t index;
    double age;
    std::string name;
};

#endif
