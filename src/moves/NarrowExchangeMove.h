#ifndef QUORVANTA_MOVES_NARROWEXCHANGEMOVE_H
#define QUORVANTA_MOVES_NARROWEXCHANGEMOVE_H

#include "moves/Move.h"

class TimeTree;

// Narrow exchange: in a node g with an inner child, the older child p swaps one of its children
// with g's other child u (p's "uncle" child), ages unchanged. Changes: the tree's topology. No
// tuning parameter. Needs a tree of at least three tips.
class NarrowExchangeMove : public Move {
  public:
    NarrowExchangeMove(double weight, TimeTree* tree);

    unsigned changes() const override { return kTree; }
    double propose(ReplayableRandom& random) override;
    void undo() override;

  private:
    // Inner nodes with at least one inner child.
    int eligibleCount() const;

    TimeTree* tree;
    int g = -1, p = -1, i = -1, u = -1;
};

#endif
