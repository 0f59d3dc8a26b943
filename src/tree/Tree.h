#ifndef QUORVANTA_TREE_TREE_H
#define QUORVANTA_TREE_TREE_H

#include <cstddef>
#include <string>
#include <vector>

#include "tree/TreeNode.h"

// A rooted binary time tree that owns all its nodes.
//
// Invariants of a tree built from a root with T tips: the node list holds all 2T - 1 nodes
// exactly once; positions 0 to T - 1 hold the tips, in the reverse of their left-to-right order;
// then come the inner nodes in post-order (left subtree, right subtree, node), so the root is
// last; and each node's index is its position. Copies are deep and keep the indices of their
// source. Changing the structure after construction does not update the list or the indices.
//
// A tree built from no root is empty: no root, no nodes, and an empty Newick text.
class Tree {
  public:
    explicit Tree(TreeNode* rootNode);
    Tree(const Tree& source);
    Tree(Tree&& source) noexcept;
    Tree& operator=(const Tree& source);
    Tree& operator=(Tree&& source) noexcept;
    ~Tree();

    TreeNode* getRootNode() const;
    std::vector<TreeNode*> getNodes() const;
    // The node list itself, without a copy: for loops that run on every evaluation.
    const std::vector<TreeNode*>& getNodeList() const;
    std::size_t getNumberOfNodes() const;
    // The Newick text of the whole tree, without ";" (empty for an empty tree).
    std::string getNewickRepresentation() const;
    // Puts the tips below node at the front of the list (each tip in front of those before it)
    // and appends the inner nodes in post-order.
    void fillNodesByPhylogeneticTraversal(TreeNode* node);
    // The Newick text of the subtree below node: the two members of every group sorted by their
    // texts as byte strings, each followed by ":" and its branch length with six decimals.
    std::string computeNewickRecursively(const TreeNode& node) const;

  private:
    TreeNode* root;
    std::vector<TreeNode*> nodes;
};

#endif
