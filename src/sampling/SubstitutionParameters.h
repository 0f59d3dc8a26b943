#ifndef QUORVANTA_SAMPLING_SUBSTITUTIONPARAMETERS_H
#define QUORVANTA_SAMPLING_SUBSTITUTIONPARAMETERS_H

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "priors/PriorDistribution.h"
#include "priors/PriorParser.h"
#include "substitution/ModelNotation.h"
#include "substitution/SiteModel.h"
#include "substitution/SubstitutionModel.h"

class Alignment;

// The substitution and site model of a run: the named parameters of its notation, the ones it
// estimates with their priors and the moves' blocks, and the model objects the likelihood reads.
//
// The parameters are those of ModelNotation::parameters(), in its order, with one change: GTR's
// exchangeabilities, when estimated, are all six on the simplex (they sum to 1, with a Dirichlet
// prior, as MrBayes has them), where the notation writes them relative to GT = 1. Only the ratios
// enter the rate matrix, so both describe the same models.
//
// Blocks (what one move changes): each estimated scalar (kappa, kappa_AG, kappa_CT, alpha: > 0;
// pinv: in [0, 1)) and each estimated simplex (rates: the six exchangeabilities; frequencies: the
// four base frequencies). Default priors, as BEAST 2 and MrBayes have them: kappa, kappa_AG and
// kappa_CT ~ LogNormal(1, 1.25); rates ~ Dirichlet(1, 1, 1, 1, 1, 1); frequencies ~
// Dirichlet(1, 1, 1, 1); alpha ~ Exponential(mean 1); pinv ~ Uniform(0, 1). --prior replaces one
// by name (the scalars by their log column, the simplexes as "rates" and "frequencies").
//
// Invariants: values() holds every parameter (fixed ones at their values); after a successful
// update() model() and sites() describe exactly values(); lnPrior() is the sum over the blocks
// of the prior's log density at the current values.
class SubstitutionParameters {
  public:
    enum class Kind { kPositive, kUnitInterval, kSimplex };
    struct Block {
        std::string name;  // the block's name for --prior, and its move's name
        std::size_t first = 0, count = 1;
        Kind kind = Kind::kPositive;
        PriorDistribution prior = PriorDistribution::uniform(0.0, 1.0);
    };

    // model: a notation text that ModelNotation::parse accepts; priors: --prior texts that
    // parsePrior accepts for this model. Returns nothing, and why in message, when the
    // notation's empirical frequencies cannot be taken from the alignment (a base that never
    // occurs) or the starting values make no valid model.
    static std::optional<SubstitutionParameters> make(const std::string& model, bool medianRates,
                                                      const std::vector<std::string>& priors,
                                                      const Alignment& alignment,
                                                      std::string& message);

    // The names --prior takes for this model: its blocks, each with its dimension.
    static std::vector<PriorParser::Target> priorTargets(const ModelNotation& notation);

    // Jukes-Cantor with one class and no invariable sites: the likelihood's fast path.
    bool isJukesCantor() const;

    std::vector<double>& values() { return parameterValues; }
    const std::vector<double>& values() const { return parameterValues; }
    const std::vector<Block>& blocks() const { return parameterBlocks; }
    // The log columns, one per estimated value, in the order of values(), and their values.
    const std::vector<std::string>& columns() const { return columnNames; }
    void appendColumnValues(std::vector<double>& out) const;
    // The estimated values in order (what a checkpoint keeps), and putting them back; false
    // when the count does not fit.
    std::vector<double> estimatedValues() const;
    bool setEstimatedValues(const std::vector<double>& values);

    // Sets the model and the site model from values(); false (both unchanged) when the values
    // make no valid model (a rate or frequency not positive, alpha not positive, p outside
    // [0, 1)).
    bool update();
    double lnPrior() const;

    const SubstitutionModel& model() const { return substitution; }
    const SiteModel& sites() const { return siteModel; }
    const ModelNotation& notation() const { return modelNotation; }

  private:
    SubstitutionParameters(ModelNotation notation, bool medianRates);

    ModelNotation modelNotation;
    SiteModel::GammaRates gammaRates;
    std::vector<std::string> names;  // per value
    std::vector<char> estimated;     // per value
    std::vector<double> parameterValues;
    std::vector<Block> parameterBlocks;
    std::vector<std::string> columnNames;
    std::size_t alphaIndex = 0, pinvIndex = 0;  // into values(), where there are such
    SubstitutionModel substitution;
    SiteModel siteModel;
};

#endif
