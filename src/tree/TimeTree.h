#ifndef QUORVANTA_TREE_TIMETREE_H
#define QUORVANTA_TREE_TIMETREE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Tree;

// A rooted binary time tree held in flat arrays, for code that changes a tree many times a
// second (the sampler's moves) and for the likelihood that follows those changes.
//
// Invariants of a complete tree of n tips (n >= 1):
// - there are 2n - 1 nodes, numbered 0 to 2n - 2; nodes 0 to n - 1 are the tips, n to 2n - 2
//   the inner nodes. A node keeps its number for ever: moves rewire the links between nodes,
//   they never renumber them, so a number can address per-node storage across moves.
// - every inner node has two children and is the parent of both; tips have no children (-1);
//   the root is the one node whose parent is -1. The root is any inner node, not always the
//   last one.
// - ages are times before the present; a branch length is the parent's age minus the node's
//   age, the same subtraction TreeNode::getBranchLength makes, and 0 at the root.
// The tip names are shared between copies (copying a tree copies only the arrays), so a
// sampler can keep a copy of the current state at the cost of a few arrays.
//
// isValid checks the invariants; the rewiring operations do not, so that a move can pass
// through intermediate states.
class TimeTree {
  public:
    TimeTree() = default;
    // n tips with the given names, every node unlinked and at age 0 (complete it with
    // setChildren and setRoot).
    explicit TimeTree(std::vector<std::string> tipNames);

    // The tree of `tree` with its tips renumbered by name: the tip named tipNames[i] becomes
    // tip i. Inner nodes are numbered n, n + 1, ... in post-order (left subtree, right subtree,
    // node), so the root is 2n - 2. Returns false and sets message when the tree is empty, has a
    // node with one child, or its tip names are not tipNames once each (the message lists the
    // names that do not match).
    static bool fromTree(const Tree& tree, const std::vector<std::string>& tipNames,
                         TimeTree& result, std::string& message);

    // A Tree of the same shape, ages and names whose nodes carry this tree's numbers as their
    // indices, so tip i of the result is row i of an alignment in tipNames order.
    Tree toTree() const;

    int numberOfTips() const { return tips; }
    int numberOfNodes() const { return static_cast<int>(ages.size()); }
    int root() const { return rootNode; }
    bool isTip(int v) const { return v < tips; }
    int parent(int v) const { return parents[v]; }
    int left(int v) const { return lefts[v]; }
    int right(int v) const { return rights[v]; }
    // The other child of v's parent (v must not be the root).
    int sibling(int v) const {
        const int p = parents[v];
        return lefts[p] == v ? rights[p] : lefts[p];
    }
    double age(int v) const { return ages[v]; }
    double branchLength(int v) const { return parents[v] < 0 ? 0.0 : ages[parents[v]] - ages[v]; }
    const std::string& name(int tip) const { return (*names)[tip]; }
    const std::vector<std::string>& tipNames() const { return *names; }

    // The age of the root, and the sum of all branch lengths.
    double height() const { return ages[rootNode]; }
    double length() const;

    void setAge(int v, double a) { ages[v] = a; }
    // Makes l and r the children of v and v their parent.
    void setChildren(int v, int l, int r);
    // In parent p, the child oldChild is replaced by newChild, whose parent becomes p.
    void replaceChild(int p, int oldChild, int newChild);
    // v becomes the root (its parent is cleared).
    void setRoot(int v);

    // The nodes in post-order from the root: every node after both its children.
    void postOrder(std::vector<int>& order) const;
    // The same, left child first, for a tree that may not be complete: false when the links
    // from the root do not reach every node exactly once through two valid children per inner
    // node (a missing or unknown child, a node met twice as in a cycle, a node never met).
    // stack and seen are working room the caller keeps, so that a call allocates nothing once
    // they have grown; seen[v] is 1 afterwards for every node met.
    bool checkedPostOrder(std::vector<int>& order, std::vector<int>& stack,
                          std::vector<char>& seen) const;
    // Whether v lies in the subtree below (or at) top.
    bool isDescendant(int v, int top) const;

    // Checks the invariants above; on failure sets why (when given).
    bool isValid(std::string* why = nullptr) const;

    // The same links, children in the same order, the same ages and the same tip names.
    bool operator==(const TimeTree& other) const;
    bool operator!=(const TimeTree& other) const { return !(*this == other); }

  private:
    int tips = 0;
    int rootNode = -1;
    std::vector<int> parents;
    std::vector<int> lefts;
    std::vector<int> rights;
    std::vector<double> ages;
    std::shared_ptr<const std::vector<std::string>> names;
};

#endif
