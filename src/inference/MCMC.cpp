/*
 * Samples the birth rate by Metropolis-Hastings and logs the chain. The constructors build the
 * model and open both output files; run then repeats updateBirthRate and calls monitorParameters
 * on every tenth pass. The current state lives in the model itself: a proposal is written there
 * before it is judged, and overwritten with the old rate if rejected.
 */
#include "inference/MCMC.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace {

const char* const kLogFileName = "my_analysis.log";
const char* const kTreeLogFileName = "my_analysis.trees";

// Ends the process on a file that cannot be created or written, with the system's reason (errno
// is cleared before each checked operation, so a stream that failed on its own says so).
[[noreturn]] void failOutput(const char* what, const char* fileName) {
    const char* reason = errno != 0 ? std::strerror(errno) : "the stream failed";
    std::cerr << "Error: cannot " << what << " \"" << fileName << "\": " << reason << std::endl;
    std::exit(1);
}

}  // namespace

MCMC::MCMC(const std::string& alignmentFileName) : model(alignmentFileName), rng() {
    // The model is complete by now, so input that ends the process in its constructor leaves an
    // earlier run's output files untouched.
    openOutputs();
}

MCMC::MCMC(const std::string& alignmentFileName, const RandomNumberGenerator& generator)
    : model(alignmentFileName), rng(generator) {
    openOutputs();
}

MCMC::~MCMC() {
    treeStream.close();
    logStream.close();
}

void MCMC::openOutputs() {
    errno = 0;
    logStream.open(kLogFileName);
    if (!logStream) failOutput("create the parameter log", kLogFileName);
    errno = 0;
    treeStream.open(kTreeLogFileName);
    if (!treeStream) failOutput("create the tree log", kTreeLogFileName);
}

void MCMC::run(int numIterations) {
    for (int i = 0; i < numIterations; ++i) {
        updateBirthRate();
        if (i % 10 == 0) monitorParameters(i);
    }
    std::cout << "Hooray, we finished our MCMC run!" << std::endl;
}

void MCMC::updateBirthRate() {
    const double oldValue = model.getBirthRate();
    const double u1 = rng.uniform01();
    const double proposed = ((u1 - 0.5) * 7.32) + oldValue;
    // Both old densities must be read before setBirthRate, because the model evaluates whatever
    // rate it currently holds.
    const double lnPriorOld = model.getBirthRatePrior();
    const double lnTreePriorOld = model.getTreePrior();
    model.setBirthRate(proposed);
    const double lnPriorNew = model.getBirthRatePrior();
    const double lnTreePriorNew = model.getTreePrior();
    // The window is symmetric, so there is no Hastings term; the likelihood does not read the
    // birth rate and cancels.
    const double lnRatio = ((lnPriorNew - lnPriorOld) + lnTreePriorNew) - lnTreePriorOld;
    const double u2 = rng.uniform01();
    // A negative rate gives NaN, and comparing with NaN is false, so without the isnan test it
    // would be accepted. With lnRatio = -0.5, u2 up to about 0.607 accepts.
    if (std::isnan(lnRatio) || std::log(u2) > lnRatio) model.setBirthRate(oldValue);
}

void MCMC::updateClockRate() {}

void MCMC::monitorParameters(int iteration) {
    errno = 0;
    logStream << iteration << '\t' << model.getBirthRate() << '\t' << model.getClockRate() << '\t'
              << '\n';
    logStream.flush();
    if (!logStream) failOutput("write to the parameter log", kLogFileName);
}
