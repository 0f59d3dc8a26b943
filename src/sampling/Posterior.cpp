/*
 * Adds up the log posterior of a tree and its parameters, and recomputes just the terms that a
 * move can have changed. A move is framed by store, then update or updateBounded, then accept or
 * restore, with the same change flags throughout, as these decide which terms are reread and which
 * likelihood caches are saved or put back. The sites are scored by one plain likelihood, by one
 * mixture likelihood, or by one of either kind per partition, whose results are summed. Tree,
 * rates and parameters are read through pointers, so the caller changes them in place.
 */
#include "sampling/Posterior.h"

#include <boost/math/special_functions/gamma.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>

#include "distributions/BirthDeathProcess.h"
#include "moves/Move.h"
#include "sampling/SubstitutionParameters.h"
#include "substitution/MixtureTreeLikelihood.h"
#include "substitution/TaskPool.h"
#include "substitution/TreeLikelihood.h"
#include "sampling/CladeLog.h"
#include "tree/TimeTree.h"

namespace {
// These masks say which moves make a term stale. A term that starts to depend on another quantity
// needs that quantity's flag here, or update would go on using the old value.
constexpr unsigned kLikelihoodReads =
    Move::kTree | Move::kClockRate | Move::kSubstitution | Move::kPartitionRates;
constexpr unsigned kParameterPriorReads = Move::kSubstitution | Move::kPartitionRates;
constexpr unsigned kTreePriorReads = Move::kTree | Move::kBirthRate;
}  // namespace

// Exactly one of likelihood and mixture is set, and later code tells them apart by testing
// likelihood for null. The pointers are kept, so what they point to must outlive this object.
Posterior::Posterior(const ModelSettings& m, const TimeTree* t, const Alignment* alignment,
                     const double* lambda, const double* mu, SubstitutionParameters* p,
                     const double* a)
    : model(m), tree(t), birthRate(lambda), clockRate(mu), parameters(p), turnover(a) {
    if (parameters == nullptr || parameters->isJukesCantor()) {
        likelihood = std::make_unique<TreeLikelihood>(t, alignment, mu);
    } else {
        mixture = std::make_unique<MixtureTreeLikelihood>(t, alignment, mu, &parameters->model(),
                                                          &parameters->sites());
    }
}

Posterior::Posterior(const ModelSettings& m, const TimeTree* t,
                     const std::vector<PartitionData>& partitions, const double* lambda,
                     const double* mu, const double* a)
    : model(m), tree(t), birthRate(lambda), clockRate(mu), parameters(nullptr), turnover(a) {
    for (const PartitionData& d : partitions) {
        // Each part has its own heap allocation, as its likelihood keeps the address of
        // part->clock; that address must not move when the vector grows.
        auto part = std::make_unique<PartitionPart>();
        part->data = d;
        if (d.parameters->isJukesCantor()) {
            part->likelihood = std::make_unique<TreeLikelihood>(t, d.alignment, &part->clock);
        } else {
            part->mixture = std::make_unique<MixtureTreeLikelihood>(
                t, d.alignment, &part->clock, &d.parameters->model(), &d.parameters->sites());
        }
        partitionParts.push_back(std::move(part));
    }
    refreshPartitionClocks();
}

Posterior::~Posterior() = default;

// A partition's clock is the shared rate times its own: 0.01 at a relative rate of 2 gives 0.02.
// It is a copy, so it has to be refreshed after either factor changes and before the likelihoods
// read it.
void Posterior::refreshPartitionClocks() {
    for (auto& part : partitionParts) part->clock = *clockRate * *part->data.rate;
}

double Posterior::computeTreePrior() const {
    if (model.birthDeath()) {
        return BirthDeathProcess(*birthRate, *turnover, model.samplingProportion)
            .lnDensity(*tree);
    }
    // With 3 tips, lambda 2 and tree length 5, the Yule power is 2 and the result 2 ln 2 - 10,
    // about -8.61; the branch-exponential power is 4, which gives about -7.23.
    const double power = model.treePriorPower(tree->numberOfTips());
    const double lambda = *birthRate;
    // Written as a negation so that NaN is refused along with zero and negative rates.
    if (!(lambda > 0.0)) return -INFINITY;
    return power * std::log(lambda) - lambda * tree->length();
}

double Posterior::computeBirthRatePrior() const {
    if (model.birthDeath()) {
        return model.diversificationPrior.lnDensity(*birthRate) +
               model.turnoverPrior.lnDensity(*turnover);
    }
    const double lambda = *birthRate;
    if (!(lambda >= 0.0)) return -INFINITY;
    const double r = model.birthRatePriorRate, a = model.birthRatePriorShape;
    // At shape 1 the Gamma density is finite at lambda 0, so this case is handled before zero is
    // refused; the general formula takes the logarithm of lambda.
    if (a == 1.0) return std::log(r) - r * lambda;
    if (!(lambda > 0.0)) return -INFINITY;
    return (a - 1.0) * std::log(lambda) - r * lambda + a * std::log(r) - boost::math::lgamma(a);
}

// A fixed clock adds nothing. An estimated one adds the constant -ln 100, about -4.61, inside the
// bounds, so the bounds are what can reject a proposal.
double Posterior::computeClockRatePrior() const {
    if (!model.estimateClock) return 0.0;
    const double mu = *clockRate;
    if (!(mu >= 0.0 && mu <= ModelSettings::kClockRateUpperBound)) return -INFINITY;
    return -std::log(ModelSettings::kClockRateUpperBound);
}

// Sums the window on the root's age and the node calibrations, and stops at the first one the tree
// breaks. A window from 50 to 60 adds -ln 10, about -2.30.
double Posterior::computeRootAgePrior() {
    double ln = 0.0;
    if (model.calibrated) {
        const double h = tree->height();
        if (!(h >= model.rootAgeLow && h <= model.rootAgeHigh)) return -INFINITY;
        ln = -std::log(model.rootAgeHigh - model.rootAgeLow);
    }
    for (const ModelSettings::Calibration& c : model.calibrations) {
        bool monophyletic = false;
        const int v =
            CladeLog::ancestor(*tree, c.tips, cladeOrder, cladeIn, cladeBelow, monophyletic);
        // Tested before the density, so a constraint without a date still rules out trees that
        // break up its clade.
        if (c.monophyletic && !monophyletic) return -INFINITY;
        if (c.dated) ln += c.density.lnDensity(tree->age(v));
    }
    return ln;
}

// Does more than compute a prior: update brings the substitution models in line with the current
// values. It must therefore run before the likelihood whenever parameters may have changed.
double Posterior::computeParameterPrior() {
    if (!partitionParts.empty()) {
        double ln = 0.0;
        for (auto& part : partitionParts) {
            if (!(*part->data.rate > 0.0) || !part->data.parameters->update()) return -INFINITY;
            ln += part->data.parameters->lnPrior();
        }
        return ln;
    }
    if (parameters == nullptr) return 0.0;
    // The moves change the values; the models follow them here (and refuse values that make no
    // model, which no prior supports).
    if (!parameters->update()) return -INFINITY;
    return parameters->lnPrior();
}

// A running total over the partitions; the difference between two readings is the work done in
// between.
double Posterior::partitionWork() const {
    double work = 0.0;
    for (const auto& part : partitionParts) {
        work += part->likelihood ? double(part->likelihood->nodeComputations()) *
                                       double(part->likelihood->numberOfPatterns())
                                 : double(part->mixture->nodeComputations()) *
                                       double(part->mixture->numberOfPatterns());
    }
    return work;
}

// Static with an untyped owner so that it can serve as the pool's task function. It writes to the
// part at index and to no other, so different indices can run on different threads.
void Posterior::evaluatePartition(void* owner, std::size_t index) {
    PartitionPart& part = *static_cast<Posterior*>(owner)->partitionParts[index];
    part.lnL = part.likelihood ? part.likelihood->lnLikelihood() : part.mixture->lnLikelihood();
}

double Posterior::computeLikelihood() {
    if (!partitionParts.empty()) {
        refreshPartitionClocks();
        // partitionSharing picks between the pool and the plain loop. Both branches record time
        // and work, so that it can compare the two ways on evaluations of different size.
        if (partitionPool && partitionSharing.shared()) {
            // Timed against evaluations alone, in units of node computations times patterns.
            const auto started = std::chrono::steady_clock::now();
            const double before = partitionWork();
            partitionPool->share(partitionParts.size());
            const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - started;
            partitionSharing.record(spent.count(), partitionWork() - before);
        } else if (partitionPool) {
            const auto started = std::chrono::steady_clock::now();
            const double before = partitionWork();
            for (std::size_t p = 0; p < partitionParts.size(); ++p) evaluatePartition(this, p);
            const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - started;
            partitionSharing.record(spent.count(), partitionWork() - before);
        } else {
            for (std::size_t p = 0; p < partitionParts.size(); ++p) evaluatePartition(this, p);
        }
        // Summed in partition order once all parts are done, so rounding does not depend on which
        // thread finished first.
        double ln = 0.0;
        for (auto& part : partitionParts) ln += part->lnL;
        return ln;
    }
    return likelihood ? likelihood->lnLikelihood() : mixture->lnLikelihood();
}

// Recomputes every term whatever has changed. The parameter prior comes first because it updates
// the models that the likelihood then uses.
double Posterior::evaluate() {
    lnParameterPrior = computeParameterPrior();
    lnLikelihood_ = computeLikelihood();
    lnTreePrior = computeTreePrior();
    lnBirthRatePrior = computeBirthRatePrior();
    lnClockRatePrior = computeClockRatePrior();
    lnRootAgePrior = computeRootAgePrior();
    return value();
}

// Completes a pending likelihood first, so that a bounded value is never saved as the state to
// return to. The terms are saved whatever the flags, the likelihood caches just when the move can
// touch them.
void Posterior::store(unsigned changes) {
    finishUpdate();
    stored = {lnLikelihood_,    lnTreePrior,    lnBirthRatePrior,
              lnClockRatePrior, lnRootAgePrior, lnParameterPrior};
    if (!(changes & kLikelihoodReads)) return;
    if (!partitionParts.empty()) {
        for (auto& part : partitionParts) {
            part->storedLnL = part->lnL;
            part->likelihood ? part->likelihood->store() : part->mixture->store();
        }
    } else if (likelihood) {
        likelihood->store();
    } else {
        mixture->store();
    }
}

double Posterior::update(unsigned changes) {
    double error = 0.0;
    updateBounded(changes, error);
    return finishUpdate();
}

// A nonzero error means that the likelihood is not finished: the returned value is provisional
// until finishUpdate, accept or store completes it. With partitions the likelihood is computed in
// full and error stays 0.
double Posterior::updateBounded(unsigned changes, double& error) {
    error = 0.0;
    // The priors are cheap and read first: a proposal outside a prior's support is rejected
    // without the likelihood (whose cache is then simply restored).
    if (changes & kTreePriorReads) lnTreePrior = computeTreePrior();
    if (changes & Move::kBirthRate) lnBirthRatePrior = computeBirthRatePrior();
    if (changes & Move::kClockRate) lnClockRatePrior = computeClockRatePrior();
    if (changes & Move::kTree) lnRootAgePrior = computeRootAgePrior();
    if (changes & kParameterPriorReads) lnParameterPrior = computeParameterPrior();
    if (changes & kLikelihoodReads) {
        // lnLikelihood_ still holds the previous state's value here, so the caller has to use the
        // returned -INFINITY and then call restore.
        if (lnPrior() == -INFINITY) return -INFINITY;
        if (!partitionParts.empty()) {
            lnLikelihood_ = computeLikelihood();
        } else {
            lnLikelihood_ = likelihood ? likelihood->lnLikelihoodBounded(error)
                                       : mixture->lnLikelihoodBounded(error);
            likelihoodPending = error != 0.0;
        }
    }
    return value();
}

// Does nothing beyond returning the value when no likelihood is pending, so it may be called more
// than once.
double Posterior::finishUpdate() {
    if (likelihoodPending) {
        lnLikelihood_ =
            likelihood ? likelihood->finishLnLikelihood() : mixture->finishLnLikelihood();
        likelihoodPending = false;
    }
    return value();
}

void Posterior::accept(unsigned changes) {
    // An accepted state needs its exact likelihood, as it is the one the next proposal is compared
    // with.
    finishUpdate();
    if (!(changes & kLikelihoodReads)) return;
    if (!partitionParts.empty()) {
        for (auto& part : partitionParts) {
            part->likelihood ? part->likelihood->accept() : part->mixture->accept();
        }
    } else if (likelihood) {
        likelihood->accept();
    } else {
        mixture->accept();
    }
}

// The caller must put the tree and the parameter values back first, since the models and partition
// clocks are rebuilt from them here. A pending likelihood is dropped rather than finished, as its
// result belongs to the rejected state.
void Posterior::restore(unsigned changes) {
    likelihoodPending = false;
    lnLikelihood_ = stored.likelihood;
    lnTreePrior = stored.tree;
    lnBirthRatePrior = stored.birthRate;
    lnClockRatePrior = stored.clockRate;
    lnRootAgePrior = stored.rootAge;
    lnParameterPrior = stored.parameters;
    // The values are back as they were; so are the models made from them.
    if ((changes & Move::kSubstitution) && parameters != nullptr) parameters->update();
    if (!partitionParts.empty()) {
        if (changes & Move::kSubstitution) {
            for (auto& part : partitionParts) part->data.parameters->update();
        }
        // Done whatever the flags, as the clocks are cheap products and would otherwise keep the
        // rejected rates.
        refreshPartitionClocks();
    }
    if (!(changes & kLikelihoodReads)) return;
    if (!partitionParts.empty()) {
        for (auto& part : partitionParts) {
            part->lnL = part->storedLnL;
            part->likelihood ? part->likelihood->restore() : part->mixture->restore();
        }
    } else if (likelihood) {
        likelihood->restore();
    } else {
        mixture->restore();
    }
}

// Threads go either inside the likelihoods or across the partitions, not both. They go across when
// there are several partitions, each with fewer patterns than kPatternsForThreads; one larger
// partition is enough to give every likelihood the full count instead.
void Posterior::setThreads(unsigned count) {
    if (!partitionParts.empty()) {
        bool narrow = partitionParts.size() > 1 && count > 1;
        for (auto& part : partitionParts) {
            const std::size_t patterns = part->likelihood ? part->likelihood->numberOfPatterns()
                                                          : part->mixture->numberOfPatterns();
            narrow &= patterns < TreeLikelihood::kPatternsForThreads;
        }
        partitionPool.reset();
        const unsigned own = narrow ? 1u : count;
        for (auto& part : partitionParts) {
            part->likelihood ? part->likelihood->setThreads(own) : part->mixture->setThreads(own);
        }
        if (narrow) {
            // No more threads than partitions can be busy, and one is taken off the count: 3
            // partitions and 8 threads give 2 workers.
            const unsigned workers = std::min<unsigned>(
                count, static_cast<unsigned>(partitionParts.size())) - 1;
            partitionPool = std::make_unique<TaskPool>(workers, &Posterior::evaluatePartition, this);
            // Starts afresh, so timings taken with an earlier thread count do not sway the choice.
            partitionSharing = SharingChoice();
        }
        return;
    }
    if (likelihood) {
        likelihood->setThreads(count);
    } else {
        mixture->setThreads(count);
    }
}
