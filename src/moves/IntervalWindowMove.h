#ifndef QUORVANTA_MOVES_INTERVALWINDOWMOVE_H
#define QUORVANTA_MOVES_INTERVALWINDOWMOVE_H

#include "moves/Move.h"

// One value in an interval [lower, upper) (the proportion of invariable sites in [0, 1)) moved by
// a sliding window reflected at both ends.
//
// Proposal: y = x + s (u - 1/2), u ~ U(0, 1), folded back into [lower, upper] by reflection at the
// ends (as often as it takes). Hastings ratio: 1 (log 0): the reflected window is symmetric,
// each way reaching x' from x through the same set of unfolded steps. Jacobian: none. A value
// that lands exactly on upper (outside the half-open interval) is rejected.
// Changes: the value (named by `changes`). Tuning parameter: the window's width s.
class IntervalWindowMove : public Move {
  public:
    IntervalWindowMove(std::string name, double weight, double* value, double lower,
                       double upper, unsigned changes, double stepSize = 0.1);

    unsigned changes() const override { return changed; }
    double propose(ReplayableRandom& random) override;
    void undo() override;

  private:
    double* value;
    double lower, upper;
    unsigned changed;
    double old = 0.0;
};

#endif
