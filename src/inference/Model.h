#ifndef QUORVANTA_INFERENCE_MODEL_H
#define QUORVANTA_INFERENCE_MODEL_H

#include <string>

class Alignment;
class ExponentialDistribution;
class PhyloCTMC;
class PureBirthProcess;
class RateMatrix_JC;
class Tree;
class UniformDistribution;

// Everything the sampler works on: the data (the first tree of "primates.tre" and the alignment
// named by the caller), the birth rate and the clock rate (both starting at 1), their priors
// (exponential with rate 1; uniform between 0 and 100), the pure-birth tree prior and the
// Jukes-Cantor likelihood.
//
// The densities hold non-owning pointers to the parameter values, the tree, the alignment and
// the rate matrix and read through them at every evaluation: a parameter changes by having its
// value overwritten in place, and every log density is computed afresh on each call.
//
// Tips are matched to alignment rows by position (tip index i to row i), never by name. A tree
// file without a tree, or a tree whose tip count differs from the alignment's taxon count, is
// reported on standard error and ends the process with status 1.
class Model {
  public:
    explicit Model(const std::string& alignmentFileName);
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;
    virtual ~Model();

    double getBirthRate() const;
    void setBirthRate(double r);
    double getClockRate() const;
    void setClockRate(double r);
    double getBirthRatePrior();
    double getClockRatePrior();
    double getTreePrior();
    double getLikelihood();

  private:
    Alignment* alignment;
    double* birthRate;
    double* clockRate;
    RateMatrix_JC* rateMatrix;
    Tree* tree;
    PureBirthProcess* treePrior;
    ExponentialDistribution* birthRatePrior;
    UniformDistribution* clockRatePrior;
    PhyloCTMC* likelihood;
    // The priors' own settings, released after the priors.
    double* clockRateLowerBound;
    double* clockRateUpperBound;
    double* birthRatePriorRate;
};

#endif
