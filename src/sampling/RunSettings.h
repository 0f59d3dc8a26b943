#ifndef QUORVANTA_SAMPLING_RUNSETTINGS_H
#define QUORVANTA_SAMPLING_RUNSETTINGS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sampling/CladeLog.h"
#include "sampling/ModelSettings.h"

// Everything a run of the sampler is told on its command line.
struct RunSettings {
    ModelSettings model;
    std::string alignmentFile;
    std::string treeFile;             // empty: start from UPGMA
    bool requireUltrametric = false;  // refuse a start tree that is not ultrametric
    bool fixTopology = false;
    bool fixTree = false;
    long long iterations = 1000000;
    long long sampleEvery = 1000;
    long long treesEvery = 0;  // 0: sampleEvery
    long long burnin = -1;     // -1: 10 % of the iterations
    bool seedGiven = false;
    uint32_t seed = 0;
    int chains = 1;
    unsigned threads = 1;
    std::string out = "quorvanta";
    bool overwrite = false;
    bool resume = false;
    bool quiet = false;
    // The likelihood switched off (the data still read and checked): the chains sample the
    // prior that the tree prior, the calibration and the model's priors induce together.
    bool samplePrior = false;
    // Clades whose ancestor's age and monophyly are logged, without a prior (--log-clade).
    std::vector<CladeLog::Clade> loggedClades;
    // The record of the run's settings, written as PREFIX.analysis.toml beside its outputs
    // before its first state (nothing is written when empty; a resumed run keeps the file).
    std::string analysisRecord;
    // --weight NAME=W, in the order given: the move NAME gets weight W (0 leaves it out).
    std::vector<std::pair<std::string, double>> moveWeights;

    long long treesEveryIterations() const { return treesEvery > 0 ? treesEvery : sampleEvery; }
    long long burninIterations() const { return burnin >= 0 ? burnin : iterations / 10; }
};

#endif
