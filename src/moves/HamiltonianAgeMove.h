#ifndef QUORVANTA_MOVES_HAMILTONIANAGEMOVE_H
#define QUORVANTA_MOVES_HAMILTONIANAGEMOVE_H

#include <memory>
#include <vector>

#include "moves/Move.h"

class Alignment;
class AgeGradient;
class TimeTree;

// Hamiltonian Monte Carlo on every inner node age at once, the topology held fixed.
//
// Coordinates. With all tips at age 0, the ages of a fixed topology are given one to one by
//   eta_root = ln t_root,   eta_v = logit(r_v), r_v = t_v / t_parent(v)   (other inner nodes),
// every eta free on the real line (t_v = r_v t_parent(v) lies below the parent and above its
// children whatever the etas). The target in eta is the posterior times the Jacobian
//   |dt / d eta| = t_root * prod over non-root inner v of t_parent(v) r_v (1 - r_v).
//
// Proposal. Momenta p ~ N(0, M) with a diagonal mass matrix M; L leapfrog steps of size e under
// H(eta, p) = -ln posterior(t(eta)) - ln |dt/d eta| + p' M^-1 p / 2; then the ages of the end
// point. Leapfrog steps keep volume and, with the momenta negated, are their own reverse, so
//   log Hastings ratio = ln|dt/d eta|(end) - ln|dt/d eta|(start) + K(p start) - K(p end)
// (K = p' M^-1 p / 2), to which the chain adds the posterior ratio: exp(H start - H end) is the
// acceptance probability. The gradient of the log likelihood comes from AgeGradient, the
// priors' from their closed forms (a uniform root-age calibration adds nothing inside its
// range; a trajectory that ends outside is rejected by the prior).
//
// Tuning: the step size e (the chain adapts it towards targetAcceptance()); while adapting, the
// move also estimates the variance of each eta from the states it starts from, in windows of
// doubling length, and after each window sets M^-1 to that variance (shrunk a little towards
// 1e-3). Frozen after the burn-in. Changes: the tree's ages. Needs all tips at age 0.
class HamiltonianAgeMove : public Move {
  public:
    HamiltonianAgeMove(double weight, TimeTree* tree, const Alignment* alignment,
                       const double* birthRate, const double* clockRate, int leapfrogSteps);
    ~HamiltonianAgeMove() override;

    unsigned changes() const override { return kTree; }
    double propose(ReplayableRandom& random) override;
    void undo() override;

    double targetAcceptance() const override { return 0.7; }
    void setAdapting(bool on) override { adapting = on; }
    std::vector<double> tuningState() const override;
    bool setTuningState(const std::vector<double>& state) override;

    int leapfrogSteps() const { return steps; }
    // 1 / M per node (inner nodes only are used), for tests and reports.
    const std::vector<double>& inverseMass() const { return invMass; }

  private:
    bool toCoordinates();       // eta from the tree's ages; false when not possible
    bool toAges();              // the tree's ages from eta; false when they do not fit
    bool gradientAtTree();      // grad = d ln target / d eta at the tree's ages
    double lnJacobian() const;  // ln |dt / d eta| at the tree's ages
    void observe();             // one sample of eta for the mass matrix

    TimeTree* tree;
    const double* birthRate;
    std::unique_ptr<AgeGradient> likelihood;
    int steps;
    bool adapting = false;

    std::vector<int> postorder;
    std::vector<int> preorder;  // inner nodes, every parent before its children
    std::vector<double> oldAges, eta, momentum, grad, ageGrad, total;
    std::vector<double> invMass;
    // Mass-matrix estimation: the current window's length and samples, per node mean and sum
    // of squared deviations (Welford).
    double windowLength = 50.0, windowCount = 0.0;
    std::vector<double> mean, squares;
    bool moved = false;
};

#endif
