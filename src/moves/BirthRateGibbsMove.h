#ifndef QUORVANTA_MOVES_BIRTHRATEGIBBSMOVE_H
#define QUORVANTA_MOVES_BIRTHRATEGIBBSMOVE_H

#include "moves/Move.h"

class TimeTree;

// Draws the birth rate afresh from its full conditional posterior.
//
// Both tree priors have the form p(tree | lambda) ∝ lambda^k exp(-lambda T), T the tree length
// (k = n - 1 for the Yule prior, 2n - 2 for exponential branches), and the birth rate's prior is
// a Gamma of shape a and rate r (the exponential of rate r where a = 1), so given the tree
//     lambda | tree ~ Gamma(k + a, rate r + T),
// which neither the likelihood nor any other prior reads. The proposal is that Gamma draw, and
// its Hastings ratio q(old) / q(new) cancels the posterior ratio: the chain accepts it (up to
// the rounding of the two sums), at the cost of a tree length and no likelihood.
//
// Changes: the birth rate. No tuning parameter.
class BirthRateGibbsMove : public Move {
  public:
    // power: k above; priorRate: r; priorShape: a.
    BirthRateGibbsMove(double weight, double* birthRate, const TimeTree* tree, double power,
                       double priorRate, double priorShape = 1.0);

    unsigned changes() const override { return kBirthRate; }
    double propose(ReplayableRandom& random) override;
    void undo() override;
    bool isGibbs() const override { return true; }

  private:
    double* birthRate;
    const TimeTree* tree;
    double shape;
    double priorRate;
    double old = 0.0;
};

#endif
