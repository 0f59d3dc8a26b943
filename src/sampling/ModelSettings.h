#ifndef QUORVANTA_SAMPLING_MODELSETTINGS_H
#define QUORVANTA_SAMPLING_MODELSETTINGS_H

#include <cstddef>
#include <string>
#include <vector>

#include "priors/PriorDistribution.h"

// The model of a run of the sampler: the substitution and site model, the tree prior, the priors
// on the birth rate, the clock rate and the model's parameters, and the optional calibration of
// the root's age.
//
// Under the Yule and branch-exponential priors the tree prior's rate is the birth rate lambda;
// under the birth-death prior it is the net diversification rate r, with the turnover a and the
// sampling proportion rho beside it (BirthDeathProcess).
struct ModelSettings {
    enum class TreePrior { kYule, kBranchExponential, kBirthDeath };

    TreePrior treePrior = TreePrior::kYule;
    double birthRatePriorRate = 1.0;   // lambda ~ Gamma(shape, rate): Exponential(rate) at shape 1
    double birthRatePriorShape = 1.0;
    double samplingProportion = 1.0;
    PriorDistribution diversificationPrior = PriorDistribution::exponential(1.0);
    PriorDistribution turnoverPrior = PriorDistribution::uniform(0.0, 1.0);
    bool birthDeath() const { return treePrior == TreePrior::kBirthDeath; }
    // The --model text as ModelNotation writes it back ("JC": the Jukes-Cantor likelihood), the
    // Gamma rates at the intervals' medians instead of their means, and the --prior texts of the
    // model's parameters, each read by PriorParser.
    std::string substitutionModel = "JC";
    bool medianGammaRates = false;
    std::vector<std::string> parameterPriors;
    bool estimateClock = false;       // false: the clock rate stays at clockRate
    double clockRate = 1.0;           // the fixed rate, or the start when estimated
    static constexpr double kClockRateUpperBound = 100.0;  // mu ~ Uniform(0, 100) when estimated
    bool calibrated = false;  // root age ~ Uniform(rootAgeLow, rootAgeHigh)
    double rootAgeLow = 0.0;
    double rootAgeHigh = 0.0;
    // Node calibrations: the age of the most recent common ancestor of the tips has the
    // density, and, unless the calibration is free, the tips form a clade of their own (a tree
    // where they do not has prior 0); a constraint keeps the clade without a density. The text
    // is the option as given, for the checkpoint.
    struct Calibration {
        std::string name;
        std::vector<int> tips;
        PriorDistribution density = PriorDistribution::exponential(1.0);
        bool monophyletic = true;
        bool dated = true;  // false: a constraint, the clade without a density on its age
        std::string text;
    };
    std::vector<Calibration> calibrations;

    // Partitions: sets of sites, each with its own substitution and site model, their
    // parameters and a relative rate (the rates' mean weighted by the partitions' sites is 1,
    // their prior flat there); one tree and one clock for all. A partition's likelihood is that
    // of its sites at the clock rate times its rate. Empty: substitutionModel on every site.
    struct Partition {
        std::string name;
        std::vector<std::size_t> sites;   // 0-based, ascending, each in one partition only
        std::string model = "JC";         // ModelNotation's text
        std::vector<std::string> priors;  // --prior texts of its parameters, without the prefix
        std::string text;                 // as given, for the checkpoint
    };
    std::vector<Partition> partitions;
    bool fixPartitionRates = false;  // every rate stays 1

    // The power k of lambda in the tree prior lambda^k exp(-lambda T) of n tips (under the
    // birth-death prior that of r at turnover 0 and full sampling, where it is the Yule prior).
    double treePriorPower(int n) const {
        return treePrior == TreePrior::kBranchExponential ? 2.0 * n - 2.0 : n - 1.0;
    }
};

#endif
