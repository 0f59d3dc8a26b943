#ifndef QUORVANTA_MOVES_NODEAGEMOVE_H
#define QUORVANTA_MOVES_NODEAGEMOVE_H

#include "moves/Move.h"

class TimeTree;

// Draws a new age for one inner node that is not the root, uniformly between the age of its
// older child and the age of its parent. Changes: the tree's ages. No tuning parameter. Needs a
// tree of at least three tips.
class NodeAgeMove : public Move {
  public:
    NodeAgeMove(double weight, TimeTree* tree);

    unsigned changes() const override { return kTree; }
    double propose(ReplayableRandom& random) override;
    void undo() override;

    // One of the n - 2 inner nodes other than the root, each with probability 1 / (n - 2), from
    // one draw, and the interval its age may take: lo = its older child's age, hi = its parent's.
    // Needs n >= 3.
    static int drawInnerNode(const TimeTree& tree, ReplayableRandom& random, double& lo,
                             double& hi);

  private:
    TimeTree* tree;
    int node = -1;
    double old = 0.0;
};

#endif
