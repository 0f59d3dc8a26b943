#ifndef QUORVANTA_SAMPLING_POSTERIOR_H
#define QUORVANTA_SAMPLING_POSTERIOR_H

#include <memory>

#include "sampling/ModelSettings.h"

class Alignment;
class TimeTree;
class TreeLikelihood;

// The unnormalised log posterior of a state (tree, birth rate lambda, clock rate mu):
//
//   ln likelihood                          Jukes-Cantor along the tree at clock rate mu
// + ln p(tree | lambda)                    yule: (n - 1) ln lambda - lambda T
//                                          branch-exponential: (2n - 2) ln lambda - lambda T
// + ln p(lambda) = ln r - r lambda         r the rate of its exponential prior
// + ln p(mu)     = -ln 100 on [0, 100]     when the clock rate is estimated, else 0
// + ln p(root)   = -ln (hi - lo) on [lo, hi] with a root-age calibration, else 0
//
// with n tips and T the tree length (the sum of the branch lengths). The prior is the sum of
// the four prior parts in that order, the posterior likelihood + prior.
//
// Each part is cached: update(changes) recomputes only the parts that read what a move changed
// (Move::Changes bits), and restore() puts the cached values back after a rejected move, so a
// chain never recomputes what it has. The state is read through the pointers given; the tree
// and the clock rate must outlive this object.
class Posterior {
  public:
    Posterior(const ModelSettings& model, const TimeTree* tree, const Alignment* alignment,
              const double* birthRate, const double* clockRate);
    ~Posterior();
    Posterior(const Posterior&) = delete;
    Posterior& operator=(const Posterior&) = delete;

    // Every part afresh; the posterior.
    double evaluate();
    // Before a move that changes the parts named by changes.
    void store(unsigned changes);
    // After the move: the parts that read what changed, recomputed; the new posterior.
    double update(unsigned changes);
    void accept(unsigned changes);
    // After the state was put back as it was at store().
    void restore(unsigned changes);

    double value() const { return lnLikelihood_ + lnPrior(); }
    double lnLikelihood() const { return lnLikelihood_; }
    double lnPrior() const {
        return lnTreePrior + lnBirthRatePrior + lnClockRatePrior + lnRootAgePrior;
    }
    double lnTreePriorPart() const { return lnTreePrior; }
    double lnBirthRatePriorPart() const { return lnBirthRatePrior; }
    double lnClockRatePriorPart() const { return lnClockRatePrior; }
    double lnRootAgePriorPart() const { return lnRootAgePrior; }

    void setThreads(unsigned count);

  private:
    struct Parts {
        double likelihood, tree, birthRate, clockRate, rootAge;
    };
    double computeTreePrior() const;
    double computeBirthRatePrior() const;
    double computeClockRatePrior() const;
    double computeRootAgePrior() const;

    ModelSettings model;
    const TimeTree* tree;
    const double* birthRate;
    const double* clockRate;
    std::unique_ptr<TreeLikelihood> likelihood;
    double lnLikelihood_ = 0.0;
    double lnTreePrior = 0.0;
    double lnBirthRatePrior = 0.0;
    double lnClockRatePrior = 0.0;
    double lnRootAgePrior = 0.0;
    Parts stored{};
};

#endif
