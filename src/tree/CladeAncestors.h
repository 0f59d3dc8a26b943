#ifndef QUORVANTA_TREE_CLADEANCESTORS_H
#define QUORVANTA_TREE_CLADEANCESTORS_H

#include <vector>

class TimeTree;

// The most recent common ancestors of fixed sets of tips (clades, each of at least one tip) in
// a tree whose topology changes: find() walks the tree as it is now. The first tip's path to the
// root is numbered from the tip; every other tip climbs until it meets that path, and the
// highest meeting place is the ancestor of them all: O(tips times depth) per clade, no
// allocation after construction.
class CladeAncestors {
  public:
    CladeAncestors(std::vector<std::vector<int>> clades, int numberOfNodes);

    std::size_t size() const { return clades.size(); }
    // The ancestor of clade c in tree.
    int find(const TimeTree& tree, std::size_t c);
    // The ancestors of every clade that are inner nodes other than the root, in the clades'
    // order (one entry per clade: an ancestor shared by two clades is listed twice).
    const std::vector<int>& innerNonRoot(const TimeTree& tree);

  private:
    std::vector<std::vector<int>> clades;
    std::vector<int> depth;  // a node's place on the first tip's path, or -1
    std::vector<int> found;
};

#endif
