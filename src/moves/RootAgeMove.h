#ifndef QUORVANTA_MOVES_ROOTAGEMOVE_H
#define QUORVANTA_MOVES_ROOTAGEMOVE_H

#include "moves/Move.h"

class TimeTree;

// Moves the root's age by a sliding window reflected at the age of its older child. Changes:
// the tree's ages. Tuning parameter: the window width w.
class RootAgeMove : public Move {
  public:
    RootAgeMove(double weight, TimeTree* tree, double window);

    unsigned changes() const override { return kTree; }
    double propose(ReplayableRandom& random) override;
    void undo() override;

  private:
    TimeTree* tree;
    double old = 0.0;
};

#endif
