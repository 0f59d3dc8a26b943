#ifndef QUORVANTA_MOVES_NODESLIDEMOVE_H
#define QUORVANTA_MOVES_NODESLIDEMOVE_H

#include <memory>
#include <string>
#include <vector>

#include "moves/Move.h"

class CladeAncestors;

class TimeTree;

// A Bactrian random walk on the age of one inner node that is not the root, within the interval
// its older child and its parent leave it, reflected at both ends.
//
// Proposal: v uniform among the n - 2 inner nodes other than the root; lo = the older child's
// age, hi = the parent's (both untouched); a' = a + s (hi - lo) e, folded back into [lo, hi] by
// reflection at both ends (as often as it takes), with e from the Bactrian kernel of Yang and
// Rodriguez (2013): e = m B + sqrt(1 - m^2) Z, B = +-1 with probability 1/2 each, Z ~ N(0, 1),
// m = 0.95 (mean 0, variance 1, little mass near 0, so few proposals are wasted on tiny steps).
// The step is a fraction s of the interval, which the reverse move sees unchanged; e's density
// is symmetric and the reflection maps the same unfolded steps each way, so q(a' | a) =
// q(a | a') and the log Hastings ratio is 0. Jacobian: none. A proposal landing exactly on an
// end is refused (ages stay strictly ordered).
//
// Where the data pin an age down to a small part of its interval (wide alignments, deep trees)
// the uniform draw of node-age is rarely accepted; this walk's step is tuned to the posterior's
// width instead (as a fraction of the interval, the same for every node).
//
// Given clades (sets of tips), the same walk on the age of their ancestors only ("clade-slide"):
// v uniform among the most recent common ancestors of the clades that are not the root (an
// ancestor shared by two clades counts twice). The move keeps the topology, so the reverse move
// draws from the same list and the log Hastings ratio is still 0. Calibrated ages are what a
// dating analysis reports, and on a deep tree the uniform choice of node-slide reaches each of
// them once in a hundred proposals or more.
// Changes: the tree's ages. Tuning parameter: s. Needs a tree of at least three tips.
class NodeSlideMove : public Move {
  public:
    NodeSlideMove(double weight, TimeTree* tree, double stepSize = 0.3);
    NodeSlideMove(const std::string& name, double weight, TimeTree* tree,
                  std::vector<std::vector<int>> clades, double stepSize = 0.3);
    ~NodeSlideMove() override;

    unsigned changes() const override { return kTree; }
    double propose(ReplayableRandom& random) override;
    void undo() override;

    static constexpr double kBactrianM = 0.95;

  private:
    TimeTree* tree;
    std::unique_ptr<CladeAncestors> clades;  // null: every inner node
    int node = -1;
    double old = 0.0;
};

#endif
