#include "sampling/Posterior.h"

#include <cmath>

#include "moves/Move.h"
#include "substitution/TreeLikelihood.h"
#include "tree/TimeTree.h"

namespace {
constexpr unsigned kLikelihoodReads = Move::kTree | Move::kClockRate;
constexpr unsigned kTreePriorReads = Move::kTree | Move::kBirthRate;
}  // namespace

Posterior::Posterior(const ModelSettings& m, const TimeTree* t, const Alignment* alignment,
                     const double* lambda, const double* mu)
    : model(m),
      tree(t),
      birthRate(lambda),
      clockRate(mu),
      likelihood(std::make_unique<TreeLikelihood>(t, alignment, mu)) {}

Posterior::~Posterior() = default;

double Posterior::computeTreePrior() const {
    const double power = model.treePriorPower(tree->numberOfTips());
    const double lambda = *birthRate;
    if (!(lambda > 0.0)) return -INFINITY;
    return power * std::log(lambda) - lambda * tree->length();
}

double Posterior::computeBirthRatePrior() const {
    const double lambda = *birthRate;
    if (!(lambda >= 0.0)) return -INFINITY;
    return std::log(model.birthRatePriorRate) - model.birthRatePriorRate * lambda;
}

double Posterior::computeClockRatePrior() const {
    if (!model.estimateClock) return 0.0;
    const double mu = *clockRate;
    if (!(mu >= 0.0 && mu <= ModelSettings::kClockRateUpperBound)) return -INFINITY;
    return -std::log(ModelSettings::kClockRateUpperBound);
}

double Posterior::computeRootAgePrior() const {
    if (!model.calibrated) return 0.0;
    const double h = tree->height();
    if (!(h >= model.rootAgeLow && h <= model.rootAgeHigh)) return -INFINITY;
    return -std::log(model.rootAgeHigh - model.rootAgeLow);
}

double Posterior::evaluate() {
    lnLikelihood_ = likelihood->lnLikelihood();
    lnTreePrior = computeTreePrior();
    lnBirthRatePrior = computeBirthRatePrior();
    lnClockRatePrior = computeClockRatePrior();
    lnRootAgePrior = computeRootAgePrior();
    return value();
}

void Posterior::store(unsigned changes) {
    stored = {lnLikelihood_, lnTreePrior, lnBirthRatePrior, lnClockRatePrior, lnRootAgePrior};
    if (changes & kLikelihoodReads) likelihood->store();
}

double Posterior::update(unsigned changes) {
    // The priors are cheap and read first: a proposal outside a prior's support is rejected
    // without the likelihood (whose cache is then simply restored).
    if (changes & kTreePriorReads) lnTreePrior = computeTreePrior();
    if (changes & Move::kBirthRate) lnBirthRatePrior = computeBirthRatePrior();
    if (changes & Move::kClockRate) lnClockRatePrior = computeClockRatePrior();
    if (changes & Move::kTree) lnRootAgePrior = computeRootAgePrior();
    if (changes & kLikelihoodReads) {
        if (lnPrior() == -INFINITY) return -INFINITY;
        lnLikelihood_ = likelihood->lnLikelihood();
    }
    return value();
}

void Posterior::accept(unsigned changes) {
    if (changes & kLikelihoodReads) likelihood->accept();
}

void Posterior::restore(unsigned changes) {
    lnLikelihood_ = stored.likelihood;
    lnTreePrior = stored.tree;
    lnBirthRatePrior = stored.birthRate;
    lnClockRatePrior = stored.clockRate;
    lnRootAgePrior = stored.rootAge;
    if (changes & kLikelihoodReads) likelihood->restore();
}

void Posterior::setThreads(unsigned count) { likelihood->setThreads(count); }
