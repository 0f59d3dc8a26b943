#ifndef QUORVANTA_SUMMARY_SUMMARYTREE_H
#define QUORVANTA_SUMMARY_SUMMARYTREE_H

#include <string>
#include <vector>

// Which statistic of a clade's sampled ages becomes its node's age in a summary tree.
enum class HeightKind { mean, median };

// A summary tree: one sampled topology with every node annotated by its clade's statistics.
//
// Invariants: nodes 0 to n - 1 are the tips, tip t being taxa[t]; the inner nodes follow in
// post-order, so the root is the last node and every parent has a larger number than its
// children; children are listed in drawing order (smaller clades first, then by their first
// taxon). A node's age is at least each child's age, so no branch is negative.
struct SummaryTree {
    struct Node {
        int parent = -1;
        std::vector<int> children;
        double age = 0.0;        // the mean or median age, raised to the oldest child's if lower
        double posterior = 1.0;  // the clade's posterior probability
        double heightMean = 0.0;
        double heightMedian = 0.0;
        double hpdLow = 0.0;  // 95 % highest-posterior-density interval of the clade's age
        double hpdHigh = 0.0;
        // Where the node is a calibrated or constrained clade of the run (CalibratedClades):
        // its name, and the calibration's density as typed (empty for a constraint).
        std::string calibration;
        std::string calibrationDensity;
    };
    std::vector<std::string> taxa;
    std::vector<Node> nodes;
    HeightKind heights = HeightKind::mean;
    // False where the trees summarised are not time trees: then no node has a height (NaN), and
    // a node's age is only its place in a drawing (the most branches between it and a tip).
    bool timeTree = true;

    int numberOfTips() const { return static_cast<int>(taxa.size()); }
    int root() const { return static_cast<int>(nodes.size()) - 1; }
};

#endif
