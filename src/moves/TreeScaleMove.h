#ifndef QUORVANTA_MOVES_TREESCALEMOVE_H
#define QUORVANTA_MOVES_TREESCALEMOVE_H

#include <vector>

#include "moves/Move.h"

class TimeTree;

// Scales the ages of all n - 1 inner nodes by one factor m and divides each of the `down` rates
// by it: with no rates the tree scaler, with the birth rate (and the clock rate) the up-down
// move, which keeps lambda T (and the expected substitutions of every branch) unchanged.
// Tips stay at age 0, so the order of the ages is kept. Changes: the tree, and the rates in
// `down`. Tuning parameter: the step size s, the width of ln m.
class TreeScaleMove : public Move {
  public:
    TreeScaleMove(std::string name, double weight, TimeTree* tree, std::vector<double*> down,
                  unsigned downChanges, double stepSize = 1.0);

    unsigned changes() const override { return kTree | downChanged; }
    double propose(ReplayableRandom& random) override;
    void undo() override;

  private:
    TimeTree* tree;
    std::vector<double*> down;
    unsigned downChanged;
    std::vector<double> oldAges;
    std::vector<double> oldDown;
};

#endif
