#ifndef QUORVANTA_SUBSTITUTION_TREEDESCRIPTION_H
#define QUORVANTA_SUBSTITUTION_TREEDESCRIPTION_H

#include <cstddef>
#include <vector>

// What an incremental likelihood's cached values were computed for, and so what an evaluation
// compares the tree with: per inner node its two children, per node the length of the branch
// above it (as the child of its cached parent), the root, and the value it gave. A likelihood
// keeps one for its cache and a copy as of store(); the copies are of equal sizes, so neither
// store() nor restore() allocates.
struct TreeDescription {
    bool valid = false;
    int root = -1;
    double lnLikelihood = 0.0;
    std::vector<int> left, right;
    std::vector<double> branch;

    // Nothing cached, for a tree of the given number of nodes.
    void reset(std::size_t nodes) {
        valid = false;
        root = -1;
        lnLikelihood = 0.0;
        left.assign(nodes, -1);
        right.assign(nodes, -1);
        branch.assign(nodes, 0.0);
    }
};

#endif
