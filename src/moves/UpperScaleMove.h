#ifndef QUORVANTA_MOVES_UPPERSCALEMOVE_H
#define QUORVANTA_MOVES_UPPERSCALEMOVE_H

#include <memory>
#include <string>
#include <vector>

#include "moves/Move.h"

class CladeAncestors;
class TimeTree;

// Stretches the top of the tree: picks an inner node v other than the root and scales every age
// above v's age b about b, a' = b + m (a - b), leaving the ages at or below b (v's among them)
// where they are. The old part of a tree (the root and the long branches below it, on trees of
// coalescent shape) moves as one while the young clades stay, which neither the tree scaler (it
// moves the young ages by the same factor) nor the root-age move (the root alone) does.
// The map is increasing, so the order of all ages, tips at 0 included, is kept and no proposal
// is refused.
//
// Given clades (sets of tips), the same scale about the older child of one of their ancestors
// ("clade-scale"): v is that older child for an ancestor drawn uniformly among the clades'
// ancestors that are inner nodes other than the root. The ancestor, its parent and every age
// above the child's move together, the clade's own young ages stay. The topology is kept and
// the child's age b with it, so the reverse draws the same v with the same probability and the
// log Hastings ratio is again k ln m.
// Changes: the tree's ages. Tuning parameter: the step size s, the width of ln m.
class UpperScaleMove : public Move {
  public:
    UpperScaleMove(double weight, TimeTree* tree, double stepSize = 0.5);
    UpperScaleMove(const std::string& name, double weight, TimeTree* tree,
                   std::vector<std::vector<int>> clades, double stepSize = 0.5);
    ~UpperScaleMove() override;

    unsigned changes() const override { return kTree; }
    double propose(ReplayableRandom& random) override;
    void undo() override;

  private:
    TimeTree* tree;
    std::unique_ptr<CladeAncestors> clades;  // null: v among every inner node
    std::vector<double> oldAges;  // of the inner nodes n, n + 1, ...
};

#endif
