#ifndef QUORVANTA_SUMMARY_TREESAMPLE_H
#define QUORVANTA_SUMMARY_TREESAMPLE_H

#include <string>
#include <vector>

// One tree of a tree log, as flat arrays.
//
// Invariants of a tree over n taxa with m inner nodes: nodes 0 to n - 1 are the tips, tip t being
// taxon t of the reader's taxon list; nodes n to n + m - 1 are the inner nodes in post-order (every
// node after all its children), so the root is the last node and every node's parent has a larger
// number. An inner node has two or more children (a log may hold a basal trichotomy).
//
// Ages: a tip's age is how far it lies below the tip farthest from the root (its depth, the sum of
// the branch lengths from the root, short of the largest depth), taken as 0 where that is at most
// 1e-5 of the tree's height (tips at the present, lengths rounded in writing); dated tips keep
// theirs. An inner node is as old as its oldest child's age plus that child's branch length, so a
// node above tips at the present has exactly the length written. A branch given without a length
// counts as length 0.
struct TreeSample {
    enum class Rooting { unmarked, rooted, unrooted };  // [&R], [&U] before the tree, or neither

    std::string name;         // the tree's name in the file ("STATE_1000"), or "tree K" (from 1)
    unsigned long line = 0;   // the line on which the tree starts
    int tips = 0;             // n
    std::vector<int> parent;  // per node; -1 at the root
    std::vector<double> age;  // per node
    Rooting rooting = Rooting::unmarked;

    int numberOfNodes() const { return static_cast<int>(parent.size()); }
    int root() const { return numberOfNodes() - 1; }
};

#endif
