#ifndef QUORVANTA_MOVES_UPPERSCALEMOVE_H
#define QUORVANTA_MOVES_UPPERSCALEMOVE_H

#include <vector>

#include "moves/Move.h"

class TimeTree;

// Stretches the top of the tree: picks an inner node v other than the root and scales every age
// above v's age b about b, a' = b + m (a - b), leaving the ages at or below b (v's among them)
// where they are. The old part of a tree (the root and the long branches below it, on trees of
// coalescent shape) moves as one while the young clades stay, which neither the tree scaler (it
// moves the young ages by the same factor) nor the root-age move (the root alone) does.
// The map is increasing, so the order of all ages, tips at 0 included, is kept and no proposal
// is refused. Changes: the tree's ages. Tuning parameter: the step size s, the width of ln m.
class UpperScaleMove : public Move {
  public:
    UpperScaleMove(double weight, TimeTree* tree, double stepSize = 0.5);

    unsigned changes() const override { return kTree; }
    double propose(ReplayableRandom& random) override;
    void undo() override;

  private:
    TimeTree* tree;
    std::vector<double> oldAges;  // of the inner nodes n, n + 1, ...
};

#endif
