#ifndef QUORVANTA_MOVES_NARROWEXCHANGEMOVE_H
#define QUORVANTA_MOVES_NARROWEXCHANGEMOVE_H

#include "moves/Move.h"

class TimeTree;

// Narrow exchange: in a node g with an inner child, the older child p swaps one of its children
// with g's other child u (p's "uncle" child), ages unchanged. Changes: the tree's topology. No
// tuning parameter. Needs a tree of at least three tips.
//
// With atRoot, g is always the root ("root-exchange"): the exchanges that change the root's
// split, which the plain move proposes in only 2 of its 2 G choices.
class NarrowExchangeMove : public Move {
  public:
    NarrowExchangeMove(double weight, TimeTree* tree, bool atRoot = false);

    unsigned changes() const override { return kTree; }
    double propose(ReplayableRandom& random) override;
    void undo() override;

  private:
    // Inner nodes with at least one inner child.
    int eligibleCount() const;

    TimeTree* tree;
    bool atRoot;
    int g = -1, p = -1, i = -1, u = -1;
};

#endif
