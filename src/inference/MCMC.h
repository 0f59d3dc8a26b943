#ifndef QUORVANTA_INFERENCE_MCMC_H
#define QUORVANTA_INFERENCE_MCMC_H

#include <fstream>
#include <string>

#include "distributions/RandomNumberGenerator.h"
#include "inference/Model.h"

// The Metropolis-Hastings sampler: one sliding-window move of the birth rate per iteration, and
// a line "iteration TAB birth rate TAB clock rate TAB" in "my_analysis.log" after the move of
// every tenth iteration. "my_analysis.trees" is created (or truncated) and left empty.
//
// Every move uses exactly two uniform draws. An output file that cannot be created, or a log
// line that cannot be written, is reported on standard error with the system's reason and ends
// the process with status 1.
class MCMC {
  public:
    // The generator is seeded from the clock.
    explicit MCMC(const std::string& alignmentFileName);
    // The generator starts in the given state: for reproducible runs.
    MCMC(const std::string& alignmentFileName, const RandomNumberGenerator& generator);
    MCMC(const MCMC&) = delete;
    MCMC& operator=(const MCMC&) = delete;
    virtual ~MCMC();

    void run(int numIterations);
    void updateBirthRate();
    // The clock rate has no move: this does nothing and run does not call it.
    void updateClockRate();
    void monitorParameters(int iteration);

  private:
    void openOutputs();

    Model model;
    RandomNumberGenerator rng;
    std::ofstream logStream;
    std::ofstream treeStream;
};

#endif
