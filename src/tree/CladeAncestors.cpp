/*
 * Finds common ancestors through one scratch array, depth, which is all -1 between searches: each
 * search marks a path, reads it and wipes it, so calls on one object must not overlap.
 */
#include "tree/CladeAncestors.h"

#include <algorithm>

#include "tree/TimeTree.h"

CladeAncestors::CladeAncestors(std::vector<std::vector<int>> c, int numberOfNodes)
    : clades(std::move(c)), depth(static_cast<std::size_t>(numberOfNodes), -1) {
    found.reserve(clades.size());
}

int CladeAncestors::find(const TimeTree& tree, std::size_t c) {
    const std::vector<int>& tips = clades[c];
    int steps = 0;
    for (int v = tips[0]; v >= 0; v = tree.parent(v)) depth[v] = steps++;
    int top = 0;
    for (int t : tips) {
        int v = t;
        while (depth[v] < 0) v = tree.parent(v);
        top = std::max(top, depth[v]);
    }
    int ancestor = tips[0];
    // If the other tips meet the path at depths 1 and 3, top is 3 and three parent steps reach the
    // ancestor.
    for (int k = 0; k < top; ++k) ancestor = tree.parent(ancestor);
    // A mark left behind would stop a later climb too early.
    for (int v = tips[0]; v >= 0; v = tree.parent(v)) depth[v] = -1;
    return ancestor;
}

const std::vector<int>& CladeAncestors::innerNonRoot(const TimeTree& tree) {
    found.clear();
    for (std::size_t c = 0; c < clades.size(); ++c) {
        const int v = find(tree, c);
        // A one-tip clade is its own ancestor, so it drops out here.
        if (v != tree.root() && !tree.isTip(v)) found.push_back(v);
    }
    // The next call overwrites this list.
    return found;
}
