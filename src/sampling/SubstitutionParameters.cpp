/*
 * Turns a model notation and the --prior texts into one flat vector of parameter values, blocks
 * over it with their priors, and the two model objects built from it. make() fills the vector,
 * groups the estimated entries into blocks, applies the priors and runs update() once. Afterwards
 * a caller changes the values and must call update() before the model objects follow, whereas
 * lnPrior() reads the vector directly. Names, flags and values share one index, and blocks refer
 * to values by position.
 */
#include "sampling/SubstitutionParameters.h"

#include <cmath>
#include <utility>

#include "data/Alignment.h"
#include "data/BaseFrequencies.h"

namespace {

// Keyed by block name, not parameter name: every name not tested here falls through to the
// log-normal.
PriorDistribution defaultPrior(const std::string& name) {
    if (name == "rates") return PriorDistribution::dirichlet(std::vector<double>(6, 1.0));
    if (name == "frequencies") return PriorDistribution::dirichlet(std::vector<double>(4, 1.0));
    if (name == "alpha") return PriorDistribution::exponential(1.0);
    if (name == "pinv") return PriorDistribution::uniform(0.0, 1.0);
    return PriorDistribution::logNormal(1.0, 1.25);  // kappa, kappa_AG, kappa_CT
}

// rfind with position 0 can match only at the start, so this is a prefix test: "rate_AC" passes,
// the block name "rates" does not.
bool isRate(const std::string& name) { return name.rfind("rate_", 0) == 0; }
bool isFrequency(const std::string& name) { return name.rfind("freq_", 0) == 0; }

}  // namespace

// The argument is moved into modelNotation, so the family is read from the member, which is
// declared before substitution and therefore already initialised.
SubstitutionParameters::SubstitutionParameters(ModelNotation notation, bool medianRates)
    : modelNotation(std::move(notation)),
      gammaRates(medianRates ? SiteModel::GammaRates::kMedian : SiteModel::GammaRates::kMean),
      substitution(modelNotation.family()) {}

std::vector<PriorParser::Target> SubstitutionParameters::priorTargets(
    const ModelNotation& notation) {
    std::vector<PriorParser::Target> targets;
    // A simplex yields one target, at its first estimated member. Its dimension is fixed rather
    // than counted, because make() also estimates rates that the notation leaves fixed.
    bool rates = false, frequencies = false;
    for (const ModelNotation::Parameter& p : notation.parameters()) {
        if (!p.estimated) continue;
        if (isRate(p.name)) {
            if (!rates) targets.push_back({"rates", 6});
            rates = true;
        } else if (isFrequency(p.name)) {
            if (!frequencies) targets.push_back({"frequencies", 4});
            frequencies = true;
        } else {
            targets.push_back({p.name, 1});
        }
    }
    return targets;
}

std::optional<SubstitutionParameters> SubstitutionParameters::make(
    const std::string& model, bool medianRates, const std::vector<std::string>& priors,
    const Alignment& alignment, std::string& message) {
    std::optional<ModelNotation> notation = ModelNotation::parse(model, message);
    if (!notation) return std::nullopt;
    // Must come before the notation is copied into p below, or p would lack the alignment's
    // frequencies.
    if (notation->frequencies() == ModelNotation::Frequencies::kEmpirical) {
        double frequencies[4];
        std::string why;
        if (!BaseFrequencies::empirical(alignment, frequencies, why)) {
            message = "--model " + model + ": the empirical base frequencies (+F) cannot be used: " +
                      why;
            return std::nullopt;
        }
        notation->setEmpiricalFrequencies(frequencies);
    }
    const std::vector<PriorParser::Target> targets = priorTargets(*notation);
    SubstitutionParameters p(*notation, medianRates);

    // The values and their blocks, in the notation's order.
    const std::vector<ModelNotation::Parameter>& list = p.modelNotation.parameters();
    // Looks at the first parameter only, so it relies on the rates leading the list and the first
    // being an estimated one.
    const bool ratesEstimated = !list.empty() && isRate(list.front().name) && list.front().estimated;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const ModelNotation::Parameter& q = list[i];
        const bool estimate = q.estimated || (isRate(q.name) && ratesEstimated);
        p.names.push_back(q.name);
        p.estimated.push_back(estimate ? 1 : 0);
        // Estimated rates all start at 1/6, so the six sum to 1; the notation's own value is used
        // for everything else.
        p.parameterValues.push_back(isRate(q.name) && ratesEstimated ? 1.0 / 6.0 : q.value);
        // Recorded before the skip below, since update() needs the position of a fixed alpha or
        // pinv too.
        if (q.name == "alpha") p.alphaIndex = i;
        if (q.name == "pinv") p.pinvIndex = i;
        if (!estimate) continue;
        p.columnNames.push_back(q.name);
        const bool rate = isRate(q.name), frequency = isFrequency(q.name);
        // Extends the last block while members of the same simplex follow each other. With six
        // estimated rates in front, i = 0 opens a block with first 0 and count 1, and i = 1 to 5
        // raise the count to 6.
        if ((rate || frequency) && !p.parameterBlocks.empty() &&
            p.parameterBlocks.back().kind == Kind::kSimplex &&
            p.parameterBlocks.back().name == (rate ? "rates" : "frequencies")) {
            ++p.parameterBlocks.back().count;
            continue;
        }
        Block b;
        b.name = rate ? "rates" : frequency ? "frequencies" : q.name;
        b.first = i;
        b.count = 1;
        b.kind = rate || frequency ? Kind::kSimplex
                 : q.name == "pinv" ? Kind::kUnitInterval
                                    : Kind::kPositive;
        b.prior = defaultPrior(b.name);
        p.parameterBlocks.push_back(std::move(b));
    }
    // Texts apply in order, so a later one for the same block replaces an earlier one.
    for (const std::string& text : priors) {
        PriorParser::Result r = PriorParser::parse(text, targets);
        if (!r.assignment) {
            message = r.message;
            return std::nullopt;
        }
        for (Block& b : p.parameterBlocks) {
            if (b.name == r.assignment->name) b.prior = r.assignment->distribution;
        }
    }
    // First build of the model objects; until it succeeds they do not reflect the values.
    if (!p.update()) {
        message = "--model " + model + ": its starting values make no valid model";
        return std::nullopt;
    }
    return p;
}

bool SubstitutionParameters::isJukesCantor() const {
    return modelNotation.family() == SubstitutionModel::Family::kJC &&
           modelNotation.gammaCategories() == 1 && !modelNotation.invariableSites();
}

// Appends without clearing out. Walking by index gives the order of columnNames, which make()
// filled the same way.
void SubstitutionParameters::appendColumnValues(std::vector<double>& out) const {
    for (std::size_t i = 0; i < parameterValues.size(); ++i) {
        if (estimated[i]) out.push_back(parameterValues[i]);
    }
}

std::vector<double> SubstitutionParameters::estimatedValues() const {
    std::vector<double> out;
    appendColumnValues(out);
    return out;
}

bool SubstitutionParameters::setEstimatedValues(const std::vector<double>& v) {
    if (v.size() != columnNames.size()) return false;
    std::size_t k = 0;
    for (std::size_t i = 0; i < parameterValues.size(); ++i) {
        // Values are stored before update() judges them: if it returns false they remain, while
        // the model objects keep their former state.
        if (estimated[i]) parameterValues[i] = v[k++];
    }
    return update();
}

bool SubstitutionParameters::update() {
    double exchangeabilities[6], frequencies[4];
    modelNotation.modelInputs(parameterValues.data(), exchangeabilities, frequencies);
    // Works on copies and assigns both only after both accept, so a failure in the site model
    // cannot leave a new substitution model beside old sites.
    SubstitutionModel nextModel = substitution;
    if (!nextModel.setParameters(exchangeabilities, frequencies)) return false;
    const int k = modelNotation.gammaCategories();
    // The index is 0 when the notation has no alpha, which would point at another parameter, so it
    // is used only with several categories. The same holds for pinv below.
    const double alpha = k > 1 ? parameterValues[alphaIndex] : 1.0;
    const double p = modelNotation.invariableSites() ? parameterValues[pinvIndex] : 0.0;
    SiteModel nextSites = siteModel;
    if (!nextSites.setParameters(k, alpha, p, gammaRates)) return false;
    substitution = nextModel;
    siteModel = nextSites;
    return true;
}

double SubstitutionParameters::lnPrior() const {
    double ln = 0.0;
    for (const Block& b : parameterBlocks) {
        // A simplex prior gets a pointer to its first value, so the block's members must lie next
        // to each other. Without blocks the sum is 0.
        ln += b.kind == Kind::kSimplex ? b.prior.lnDensity(parameterValues.data() + b.first)
                                       : b.prior.lnDensity(parameterValues[b.first]);
    }
    return ln;
}
