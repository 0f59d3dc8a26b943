#ifndef QUORVANTA_MOVES_SIMPLEXMOVE_H
#define QUORVANTA_MOVES_SIMPLEXMOVE_H

#include <vector>

#include "moves/Move.h"

// A block of K values on the simplex (all positive, summing to 1: base frequencies, GTR's
// exchangeabilities) moved together by a Dirichlet proposal centred on the current values, as
// MrBayes moves them.
//
// Proposal: x' ~ Dirichlet(c x), c = 1 / s^2 with s the step size, so that each component moves
// by about s times its own square root; the block stays on the simplex.
// Hastings ratio: q(x | x') / q(x' | x) with
//   ln q(y | x) = ln Gamma(c) - sum_i ln Gamma(c x_i) + sum_i (c x_i - 1) ln y_i
// (the sum of the c x_i is c). Jacobian: none, the proposal and the prior being densities on the
// same K - 1 free components.
// Changes: the block (named by `changes`). Tuning parameter: s (larger: bigger steps).
class SimplexMove : public Move {
  public:
    SimplexMove(std::string name, double weight, double* values, int count, unsigned changes,
                double stepSize = 0.1);

    unsigned changes() const override { return changed; }
    double propose(ReplayableRandom& random) override;
    void undo() override;

  private:
    double* values;
    int count;
    unsigned changed;
    std::vector<double> old;
    std::vector<double> draws;
};

#endif
