#ifndef QUORVANTA_SAMPLING_MODELSETTINGS_H
#define QUORVANTA_SAMPLING_MODELSETTINGS_H

#include <string>
#include <vector>

#include "priors/PriorDistribution.h"

// The model of a run of the sampler: the substitution and site model, the tree prior, the priors
// on the birth rate, the clock rate and the model's parameters, and the optional calibration of
// the root's age.
struct ModelSettings {
    enum class TreePrior { kYule, kBranchExponential };

    TreePrior treePrior = TreePrior::kYule;
    double birthRatePriorRate = 1.0;   // lambda ~ Gamma(shape, rate): Exponential(rate) at shape 1
    double birthRatePriorShape = 1.0;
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

    // The power k of lambda in the tree prior lambda^k exp(-lambda T) of n tips.
    double treePriorPower(int n) const {
        return treePrior == TreePrior::kYule ? n - 1.0 : 2.0 * n - 2.0;
    }
};

#endif
