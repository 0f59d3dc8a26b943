#ifndef QUORVANTA_SAMPLING_POSTERIOR_H
#define QUORVANTA_SAMPLING_POSTERIOR_H

#include <memory>
#include <vector>

#include "sampling/ModelSettings.h"
#include "substitution/SharingChoice.h"

class Alignment;
class MixtureTreeLikelihood;
class SubstitutionParameters;
class TimeTree;
class TaskPool;
class TreeLikelihood;

// The unnormalised log posterior of a state (tree, birth rate lambda, clock rate mu):
//
//   ln likelihood                          along the tree at clock rate mu: Jukes-Cantor, or the
//                                          substitution and site model of the parameters
// + ln p(tree | lambda)                    yule: (n - 1) ln lambda - lambda T
//                                          branch-exponential: (2n - 2) ln lambda - lambda T
//                                          birth-death: BirthDeathProcess's density at the net
//                                          diversification rate (in lambda's place), the turnover
//                                          and the sampling proportion
// + ln p(lambda) = ln r - r lambda         r the rate of its exponential prior; for a Gamma
//                  (a - 1) ln lambda - r lambda + a ln r - ln Gamma(a)   of shape a, rate r
//                                          birth-death: the priors of the diversification rate
//                                          and of the turnover, summed
// + ln p(mu)     = -ln 100 on [0, 100]     when the clock rate is estimated, else 0
// + ln p(root)   = -ln (hi - lo) on [lo, hi] with a root-age calibration, else 0,
//                  + the sum over the node calibrations of ln f(age of the tips' ancestor)
//                  (minus infinity where a calibrated clade that must be one is not)
// + ln p(theta)                            the priors of the model's estimated parameters
//
// with n tips and T the tree length (the sum of the branch lengths). The prior is the sum of
// the five prior parts in that order, the posterior likelihood + prior. Without parameters, or
// for Jukes-Cantor alone, the likelihood is TreeLikelihood's; otherwise MixtureTreeLikelihood's,
// reading the parameters' models.
//
// With partitions the likelihood is the sum over the partitions, in their order, of each one's
// likelihood of its sites at the clock rate times its relative rate, under its own parameters;
// the parameter part is the sum of the partitions' parameter priors, and minus infinity where a
// relative rate is not positive (their prior is flat on the set where their weighted mean is 1,
// which the moves keep).
//
// Each part is cached: update(changes) recomputes only the parts that read what a move changed
// (Move::Changes bits), and restore() puts the cached values back after a rejected move, so a
// chain never recomputes what it has. The state is read through the pointers given; the tree
// and the clock rate must outlive this object.
class Posterior {
  public:
    // parameters may be null (Jukes-Cantor); it must outlive this object. turnover is read
    // under the birth-death prior only (and must then be given).
    Posterior(const ModelSettings& model, const TimeTree* tree, const Alignment* alignment,
              const double* birthRate, const double* clockRate,
              SubstitutionParameters* parameters = nullptr, const double* turnover = nullptr);
    // A partition of the alignment: its sites as an alignment of their own, its parameters
    // (never null) and its relative rate, read through the pointers; all must outlive this
    // object.
    struct PartitionData {
        const Alignment* alignment;
        SubstitutionParameters* parameters;
        const double* rate;
    };
    Posterior(const ModelSettings& model, const TimeTree* tree,
              const std::vector<PartitionData>& partitions, const double* birthRate,
              const double* clockRate, const double* turnover);
    ~Posterior();
    Posterior(const Posterior&) = delete;
    Posterior& operator=(const Posterior&) = delete;

    // Every part afresh; the posterior.
    double evaluate();
    // Before a move that changes the parts named by changes.
    void store(unsigned changes);
    // After the move: the parts that read what changed, recomputed; the new posterior.
    double update(unsigned changes);
    // update() with the likelihood's sum over the sites left pending (without partitions): the
    // value returned is then within *error of update()'s (0: it is update()'s), and
    // finishUpdate() gives update()'s value. A chain that rejects the proposal from this value
    // alone never pays for the exact sum; accept() and restore() work either way.
    double updateBounded(unsigned changes, double& error);
    double finishUpdate();
    void accept(unsigned changes);
    // After the state was put back as it was at store().
    void restore(unsigned changes);

    double value() const { return lnLikelihood_ + lnPrior(); }
    double lnLikelihood() const { return lnLikelihood_; }
    double lnPrior() const {
        return lnTreePrior + lnBirthRatePrior + lnClockRatePrior + lnRootAgePrior +
               lnParameterPrior;
    }
    double lnTreePriorPart() const { return lnTreePrior; }
    double lnBirthRatePriorPart() const { return lnBirthRatePrior; }
    double lnClockRatePriorPart() const { return lnClockRatePrior; }
    double lnRootAgePriorPart() const { return lnRootAgePrior; }
    double lnParameterPriorPart() const { return lnParameterPrior; }

    void setThreads(unsigned count);

    // The partitions (none without them), each one's log-likelihood as last computed, and the
    // clock rate its likelihood reads (the clock rate times its relative rate, as of the last
    // evaluate(), update() or restore(): what a gradient of the current state reads too).
    std::size_t numberOfPartitions() const { return partitionParts.size(); }
    double partitionLnLikelihood(std::size_t p) const { return partitionParts[p]->lnL; }
    const double* partitionClockRate(std::size_t p) const { return &partitionParts[p]->clock; }

  private:
    struct Parts {
        double likelihood, tree, birthRate, clockRate, rootAge, parameters;
    };
    double computeTreePrior() const;
    double computeBirthRatePrior() const;
    double computeClockRatePrior() const;
    double computeRootAgePrior();
    double computeParameterPrior();
    double computeLikelihood();

    ModelSettings model;
    const TimeTree* tree;
    const double* birthRate;
    const double* clockRate;
    SubstitutionParameters* parameters;
    const double* turnover;
    std::unique_ptr<TreeLikelihood> likelihood;             // Jukes-Cantor
    std::unique_ptr<MixtureTreeLikelihood> mixture;         // every other model
    struct PartitionPart {
        PartitionData data;
        double clock = 1.0;
        std::unique_ptr<TreeLikelihood> likelihood;
        std::unique_ptr<MixtureTreeLikelihood> mixture;
        double lnL = 0.0, storedLnL = 0.0;
    };
    std::vector<std::unique_ptr<PartitionPart>> partitionParts;
    void refreshPartitionClocks();
    // With threads and partitions all narrower than a likelihood's width for threads, the
    // partitions are shared among the threads, one task each (each partition's own threads then
    // stay 1), while SharingChoice measures that faster than one thread; the sum is still taken
    // in partition order, so the bits do not depend on it.
    std::unique_ptr<TaskPool> partitionPool;
    SharingChoice partitionSharing;
    static void evaluatePartition(void* owner, std::size_t index);
    double partitionWork() const;  // node computations times patterns, summed
    double lnLikelihood_ = 0.0;
    double lnTreePrior = 0.0;
    double lnBirthRatePrior = 0.0;
    double lnClockRatePrior = 0.0;
    double lnRootAgePrior = 0.0;
    std::vector<int> cladeOrder, cladeIn, cladeBelow;  // room for the calibrated clades
    double lnParameterPrior = 0.0;
    bool likelihoodPending = false;  // lnLikelihood_ is SiteSum::bounded's
    Parts stored{};
};

#endif
