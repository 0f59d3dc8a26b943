#ifndef QUORVANTA_MOVES_SCALEMOVE_H
#define QUORVANTA_MOVES_SCALEMOVE_H

#include "moves/Move.h"

// Scales one positive rate (the birth rate or the clock rate).
//
// Changes: the value behind the pointer (named by `changes`). Tuning parameter: the step size s,
// the width of the proposal in log space.
class ScaleMove : public Move {
  public:
    ScaleMove(std::string name, double weight, double* value, unsigned changes,
              double stepSize = 1.0);

    unsigned changes() const override { return changed; }
    double propose(ReplayableRandom& random) override;
    void undo() override;

  private:
    double* value;
    unsigned changed;
    double old = 0.0;
};

#endif
