#include "sampling/Chain.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "data/Alignment.h"
#include "moves/BirthRateGibbsMove.h"
#include "moves/DeltaExchangeMove.h"
#include "moves/HamiltonianAgeMove.h"
#include "moves/IntervalWindowMove.h"
#include "moves/JointParameterMove.h"
#include "moves/NarrowExchangeMove.h"
#include "moves/NodeAgeMove.h"
#include "moves/NodeSlideMove.h"
#include "moves/RegraftMove.h"
#include "moves/RootAgeMove.h"
#include "moves/ScaleMove.h"
#include "moves/SubtreeSlideMove.h"
#include "moves/TreeScaleMove.h"
#include "moves/UpperScaleMove.h"
#include "moves/WilsonBaldingMove.h"
#include "sampling/CladeLog.h"

namespace {
// Step sizes stay within these bounds whatever the tuning meets (a flat posterior would
// otherwise drive a window to infinity).
constexpr double kMinLogStep = -30.0;
constexpr double kMaxLogStep = 12.0;

// Default weights (relative; a move is chosen with probability weight / total), with the
// topology free and with it fixed. The weights favour what mixes best per second of work, as
// measured on simulated data (docs/models.md, Moves): a draw of the birth rate and a move of the
// root's age cost little (no likelihood; one node), so they come often; the Hamiltonian move
// carries all ages at once, and it replaces the scale moves (up-down stays where the clock rate
// is estimated, for the trade of ages against the rate) and, with a fixed topology, the
// single-age moves. With a free topology a few single-age moves stay, for the ages of clades
// that a topology move has just made and the Hamiltonian move has not learned; and the narrow
// exchange at the root comes often, since a change of the root's split (rare, and with the tree
// height a little off there) is the slowest part of the tree height's autocorrelation when it
// waits for the plain exchange, which picks the root in one of its choices only.
// On trees of coalescent shape (long branches near the root, many short ones at the tips) the
// tree length and the tree height mixed slowest: with the topology free under Jukes-Cantor,
// up-down (the ages against the birth rate, which the Yule prior ties to the tree length) and the
// scale of the ages above a node's (the old part of the tree as one) come often, and the root-age
// move less (docs/models.md, Moves).
// Beyond Jukes-Cantor with the topology free, a third column: there a Hamiltonian proposal
// costs about eight full evaluations (measured: 2.7 ms on 50 x 2,000), so it comes rarely
// (yet it is what mixes the log-likelihood: without it that mixed half as fast per second)
// and the single-age moves, the scale moves and the scale above a node carry the ages (the
// single ages by a walk tuned to their posterior's width, which the data there make narrow
// within the interval a uniform draw would cover). The model's parameters move mostly all at
// once, drawn from their posterior as fitted in the burn-in ("model") or by a random walk
// shaped by it ("model-walk", which needs only the fit's shape and so holds where a short
// burn-in fits the posterior poorly), with a random walk on each block besides (measured on
// 50 x 2,000 and 64 x 20,000 under HKY+G4: docs/models.md, Moves).
// With node calibrations each calibrated clade's ancestor has a walk of its own and a scale of
// the ages above its older child, the families' weights shared among the clades: a dating
// analysis reports those ages, and the uniform choice of a node reaches each of them rarely
// (measured with five calibrations: docs/models.md, Moves).
// A fixed weight of -1: not in a run with a fixed topology.
struct DefaultWeight {
    const char* name;
    double free, fixed, freeModel;
    const char* what;
};
constexpr DefaultWeight kWeights[] = {
    {"birth-rate", 30, 10, 30,
     "a draw of the birth rate from its Gamma full conditional (no likelihood)"},
    {"diversification", 30, 10, 30,
     "scale of the net diversification rate (birth-death prior; no likelihood)"},
    {"turnover", 15, 5, 15, "reflected window on the turnover (birth-death prior; no likelihood)"},
    {"clock-rate", 3, 3, 3, "scale of the clock rate (with --clock-rate estimate)"},
    {"node-age", 10, 0, 0, "uniform age of one inner node between its older child and its parent"},
    {"node-slide", 0, 0, 20,
     "Bactrian walk on one inner node's age, a fraction of its interval, reflected at its ends"},
    {"clade-slide", 30, 10, 30,
     "node-slide's walk on a calibrated clade's ancestor, one move per clade, the weight shared"},
    {"clade-scale", 30, 0, 30,
     "upper-scale about the older child of a calibrated clade's ancestor, as clade-slide"},
    {"root-age", 10, 10, 20, "sliding window on the root's age"},
    {"tree-scale", 0, 0, 5, "scale of all inner ages"},
    {"upper-scale", 10, 0, 10, "scale of the ages above a random inner node's, about its age"},
    {"up-down", 20, 0, 5, "all inner ages up, the birth rate (and an estimated clock rate) down"},
    {"hamiltonian", 9, 3, 1,
     "Hamiltonian Monte Carlo on all inner ages (3 leapfrog steps in the burn-in; then "
     "L = ceil(1.2 / step), at least 3, and the weight times 3 / L)"},
    {"subtree-slide", 15, -1, 15, "subtree slide (changes the topology)"},
    {"narrow-exchange", 8, -1, 8, "narrow exchange (changes the topology)"},
    {"wilson-balding", 1, -1, 1, "Wilson-Balding (changes the topology)"},
    {"root-exchange", 6, -1, 6, "narrow exchange at the root (changes the root's split)"},
    {"clade-exchange", 10, -1, 10,
     "narrow exchange at a calibrated clade's ancestor (clades of 3 tips or more, kept "
     "whole), as clade-slide"},
    {"regraft", 0, -1, 0,
     "a subtree put back at its age on a branch drawn by the likelihood (changes the topology; "
     "weight 1 in the burn-in, 2,000 / P above P = 2,000 site patterns)"},
    {"kappa", 3, 3, 2, "scale of kappa, and of kappa_AG and kappa_CT (HKY, K80, TN93)"},
    {"rates", 3, 3, 2, "delta exchange on the six exchangeabilities (GTR)"},
    {"frequencies", 3, 3, 2, "delta exchange on the base frequencies"},
    {"alpha", 3, 3, 2, "scale of the Gamma shape alpha (+G)"},
    {"pinv", 3, 3, 2, "reflected window on the proportion of invariable sites (+I)"},
    {"model", 10, 5, 10,
     "all of the model's parameters at once, from a Student t fitted to the burn-in"},
    {"model-walk", 5, 3, 5,
     "all of the model's parameters at once, a random walk shaped by their burn-in covariance"},
    {"partition-rates", 9, 9, 9,
     "weighted delta exchange on the partitions' relative rates (their mean over sites stays 1)"},
};
constexpr int kLeapfrogSteps = 3;
// The regraft, which costs several evaluations of the likelihood, comes in the burn-in only
// (with the topology free), where a chain started from a poor tree needs it to leave its start's
// neighbourhood (on a real alignment of 47 mammals, chains without it stayed a million states in
// modes 30 to 150 log units below the best; with it most reached the best one within 300,000
// states: docs/models.md, Moves). Above kRegraftPatterns site patterns its weight there falls in
// proportion.
constexpr double kRegraftBurninWeight = 1.0;
constexpr double kRegraftPatterns = 2000.0;
// With an estimated clock rate, ages and rate trade against each other, which up-down follows;
// so do the ages and the diversification rate under the birth-death prior, which has no draw
// from a full conditional to follow the tree's scale.
constexpr double kUpDownWithClock = 3.0;
constexpr double kUpDownWithBirthDeath = 5.0;

double defaultWeight(const std::string& name, bool fixedTopology, bool beyondJukesCantor) {
    // kappa_AG and kappa_CT each have the weight of kappa; a partition's parameter (NAME.kappa)
    // that of the parameter.
    const std::size_t dot = name.rfind('.');
    const std::string bare = dot == std::string::npos ? name : name.substr(dot + 1);
    const std::string key = bare.rfind("kappa", 0) == 0 ? "kappa" : bare;
    for (const DefaultWeight& w : kWeights) {
        if (key == w.name) return fixedTopology ? w.fixed : beyondJukesCantor ? w.freeModel : w.free;
    }
    return 0.0;
}
}  // namespace

std::string Chain::describeMoves() {
    std::string text =
        "Moves and their default weights (topology free, fixed; free beyond Jukes-Cantor):\n";
    for (const DefaultWeight& w : kWeights) {
        char line[200];
        const std::string fixed = w.fixed < 0 ? "-" : std::to_string(static_cast<int>(w.fixed));
        std::snprintf(line, sizeof line, "  %-16s %3d %3s %3d   %s\n", w.name,
                      static_cast<int>(w.free), fixed.c_str(), static_cast<int>(w.freeModel),
                      w.what);
        text += line;
    }
    return text +
           "birth-rate under the Yule and branch-exponential priors, diversification and "
           "turnover under the birth-death prior, which gives up-down weight 5 where it has 0. "
           "With --clock-rate estimate, up-down has weight 3. --fix-tree keeps "
           "only the rates' moves. --weight NAME=W sets any weight; clade-slide, "
           "clade-scale and clade-exchange come with node calibrations, one move per "
           "calibrated clade (clade-slide(NAME)), and W given to the family is shared among "
           "them.\n";
}

Chain::Chain(const RunSettings& s, const TimeTree& start, double birthRate, double clockRate,
             uint32_t w1, uint32_t w2, double turnover)
    : settings(s),
      burnin(s.burninIterations()),
      state(start),
      lambda(birthRate),
      mu(clockRate),
      a(turnover),
      random(w1, w2) {}

Chain::Chain(const RunSettings& s, const Alignment* alignment, const TimeTree& start,
             double birthRate, double clockRate, uint32_t w1, uint32_t w2,
             const SubstitutionParameters* p, double turnover)
    : Chain(s, start, birthRate, clockRate, w1, w2, turnover) {
    if (p != nullptr) substitution = *p;
    density = std::make_unique<Posterior>(s.model, &state, alignment, &lambda, &mu,
                                          substitution ? &*substitution : nullptr, &a);
    buildMoves(alignment);
    for (const auto& m : moves) m->setAdapting(burnin > 0);
}

namespace {
std::vector<Posterior::PartitionData> partitionData(const std::vector<const Alignment*>& data,
                                                    std::vector<SubstitutionParameters>& models,
                                                    const std::vector<double>& rates) {
    std::vector<Posterior::PartitionData> parts;
    for (std::size_t p = 0; p < data.size(); ++p) parts.push_back({data[p], &models[p], &rates[p]});
    return parts;
}
}  // namespace

Chain::Chain(const RunSettings& s, const std::vector<const Alignment*>& data,
             const TimeTree& start, double birthRate, double clockRate, uint32_t w1, uint32_t w2,
             const std::vector<SubstitutionParameters>& models, double turnover)
    : Chain(s, start, birthRate, clockRate, w1, w2, turnover) {
    partModels = models;
    partRates.assign(models.size(), 1.0);
    density = std::make_unique<Posterior>(s.model, &state, partitionData(data, partModels, partRates),
                                          &lambda, &mu, &a);
    partitionAlignments = data;
    buildMoves(data.empty() ? nullptr : data[0]);
    for (const auto& m : moves) m->setAdapting(burnin > 0);
}

Chain::~Chain() = default;

void Chain::appendModelColumnValues(std::vector<double>& out) const {
    if (substitution) substitution->appendColumnValues(out);
    const bool ratesMove = partRates.size() > 1 && !settings.model.fixPartitionRates;
    for (std::size_t p = 0; p < partModels.size(); ++p) {
        if (ratesMove) out.push_back(partRates[p]);
        partModels[p].appendColumnValues(out);
    }
}

void Chain::buildMoves(const Alignment* alignment) {
    const int n = state.numberOfTips();
    const bool treeFree = !settings.fixTree;
    const bool topologyFree = treeFree && !settings.fixTopology;
    const double height = state.height() > 0.0 ? state.height() : 1.0;
    const double power = settings.model.treePriorPower(n);
    const bool fixed = !topologyFree;
    bool beyondJukesCantor = substitution && !substitution->isJukesCantor();
    for (const SubstitutionParameters& m : partModels) beyondJukesCantor |= !m.isJukesCantor();
    auto weight = [fixed, beyondJukesCantor](const std::string& name) {
        return defaultWeight(name, fixed, beyondJukesCantor);
    };
    const bool birthDeath = settings.model.birthDeath();
    if (birthDeath) {
        moves.push_back(std::make_unique<ScaleMove>("diversification", weight("diversification"),
                                                    &lambda, Move::kBirthRate));
        moves.push_back(std::make_unique<IntervalWindowMove>("turnover", weight("turnover"), &a,
                                                             0.0, 1.0, Move::kBirthRate));
    } else {
        moves.push_back(std::make_unique<BirthRateGibbsMove>(
            weight("birth-rate"), &lambda, &state, power, settings.model.birthRatePriorRate,
            settings.model.birthRatePriorShape));
    }
    if (settings.model.estimateClock) {
        moves.push_back(
            std::make_unique<ScaleMove>("clock-rate", weight("clock-rate"), &mu, Move::kClockRate));
    }
    std::size_t dated = 0;  // the calibrated clades
    for (const ModelSettings::Calibration& c : settings.model.calibrations) dated += c.dated;
    if (treeFree) {
        if (n >= 3) {
            moves.push_back(std::make_unique<NodeAgeMove>(weight("node-age"), &state));
            moves.push_back(std::make_unique<NodeSlideMove>(weight("node-slide"), &state));
            // One walk per calibrated clade, each with a step of its own (the data pin a young
            // clade's age to a small part of its interval and leave an old one most of it), the
            // family's weight shared among them.
            const double share =
                dated > 0 ? weight("clade-slide") / static_cast<double>(dated) : 0.0;
            for (const ModelSettings::Calibration& c : settings.model.calibrations) {
                if (!c.dated) continue;
                moves.push_back(
                    std::make_unique<NodeSlideMove>("clade-slide(" + c.name + ")", share, &state,
                                                    std::vector<std::vector<int>>{c.tips}));
            }
        }
        moves.push_back(std::make_unique<RootAgeMove>(weight("root-age"), &state, 0.2 * height));
        moves.push_back(std::make_unique<TreeScaleMove>("tree-scale", weight("tree-scale"), &state,
                                                        std::vector<double*>{}, 0u, 0.5));
        if (n >= 3) {
            moves.push_back(std::make_unique<UpperScaleMove>(weight("upper-scale"), &state, 0.5));
            const double share =
                dated > 0 ? weight("clade-scale") / static_cast<double>(dated) : 0.0;
            for (const ModelSettings::Calibration& c : settings.model.calibrations) {
                if (!c.dated) continue;
                moves.push_back(
                    std::make_unique<UpperScaleMove>("clade-scale(" + c.name + ")", share, &state,
                                                     std::vector<std::vector<int>>{c.tips}, 0.5));
            }
        }
        std::vector<double*> down{&lambda};
        unsigned downChanges = Move::kBirthRate;
        double upDown = weight("up-down");
        if (birthDeath && upDown == 0.0) upDown = kUpDownWithBirthDeath;
        if (settings.model.estimateClock) {
            down.push_back(&mu);
            downChanges |= Move::kClockRate;
            upDown = kUpDownWithClock;
        }
        moves.push_back(
            std::make_unique<TreeScaleMove>("up-down", upDown, &state, down, downChanges, 0.5));
        // Beyond plain Jukes-Cantor the move's gradient reads the chain's models.
        std::unique_ptr<HamiltonianAgeMove> hamiltonian;
        if (partModels.empty()) {
            const bool mixture = beyondJukesCantor;
            hamiltonian = std::make_unique<HamiltonianAgeMove>(
                weight("hamiltonian"), &state, alignment, &lambda, &mu, kLeapfrogSteps,
                mixture ? &substitution->model() : nullptr,
                mixture ? &substitution->sites() : nullptr);
        } else {
            // One gradient per partition, each at its own clock rate (the posterior's).
            for (std::size_t p = 0; p < partModels.size(); ++p) {
                const SubstitutionParameters& m = partModels[p];
                const bool plain = m.isJukesCantor();
                const SubstitutionModel* q = plain ? nullptr : &m.model();
                const SiteModel* sm = plain ? nullptr : &m.sites();
                const double* clock = density->partitionClockRate(p);
                if (p == 0) {
                    hamiltonian = std::make_unique<HamiltonianAgeMove>(
                        weight("hamiltonian"), &state, partitionAlignments[p], &lambda, clock,
                        kLeapfrogSteps, q, sm);
                } else {
                    hamiltonian->addPartition(partitionAlignments[p], clock, q, sm);
                }
            }
        }
        if (birthDeath) hamiltonian->useBirthDeath(&a, settings.model.samplingProportion);
        for (const ModelSettings::Calibration& c : settings.model.calibrations) {
            if (c.dated) hamiltonian->addCalibration(c.tips, &c.density);
        }
        moves.push_back(std::move(hamiltonian));
    }
    if (topologyFree) {
        moves.push_back(
            std::make_unique<SubtreeSlideMove>(weight("subtree-slide"), &state, 0.2 * height));
        if (n >= 3) {
            moves.push_back(
                std::make_unique<NarrowExchangeMove>(weight("narrow-exchange"), &state));
            moves.push_back(std::make_unique<WilsonBaldingMove>(weight("wilson-balding"), &state));
            moves.push_back(
                std::make_unique<NarrowExchangeMove>(weight("root-exchange"), &state, true));
            // Which of a calibrated clade's oldest lineages join first decides its ancestor's
            // age; one exchange per clade that is kept whole, has an inner child to exchange and
            // is not the whole tree (root-exchange's).
            auto exchangedClade = [&](const ModelSettings::Calibration& c) {
                return c.dated && c.monophyletic && c.tips.size() >= 3 &&
                       c.tips.size() < static_cast<std::size_t>(n);
            };
            std::size_t exchanged = 0;
            for (const ModelSettings::Calibration& c : settings.model.calibrations) {
                exchanged += exchangedClade(c);
            }
            for (const ModelSettings::Calibration& c : settings.model.calibrations) {
                if (!exchangedClade(c)) continue;
                moves.push_back(std::make_unique<NarrowExchangeMove>(
                    "clade-exchange(" + c.name + ")",
                    weight("clade-exchange") / static_cast<double>(exchanged), &state, c.tips));
            }
            // Its weights of the places read the data as the Hamiltonian move's gradient does.
            auto regraft = std::make_unique<RegraftMove>(weight("regraft"), &state);
            if (partModels.empty()) {
                const bool mixture = beyondJukesCantor;
                regraft->addData(alignment, &mu, mixture ? &substitution->model() : nullptr,
                                 mixture ? &substitution->sites() : nullptr);
            } else {
                for (std::size_t p = 0; p < partModels.size(); ++p) {
                    const SubstitutionParameters& m = partModels[p];
                    const bool plain = m.isJukesCantor();
                    regraft->addData(partitionAlignments[p], density->partitionClockRate(p),
                                     plain ? nullptr : &m.model(), plain ? nullptr : &m.sites());
                }
            }
            // Its cost grows with the data's patterns faster than the other moves' (which keep
            // one entry per pattern of a small subtree low in the tree), so above
            // kRegraftPatterns its weight in the burn-in falls in proportion, to hold its share
            // of the burn-in's time (measured: docs/models.md, Moves).
            const double patterns = static_cast<double>(regraft->numberOfPatterns());
            double during = kRegraftBurninWeight;
            if (patterns > kRegraftPatterns) during *= kRegraftPatterns / patterns;
            const double after = regraft->weight();
            moves.push_back(std::move(regraft));
            phased.push_back({moves.size() - 1, during, after});
        }
    }
    // The model's parameters, a move per block; they come after the tree's moves, so that a run
    // without them keeps its move order.
    auto parameterMoves = [&](SubstitutionParameters& parameters, const std::string& prefix) {
        std::vector<double>& values = parameters.values();
        for (const SubstitutionParameters::Block& b : parameters.blocks()) {
            double* first = values.data() + b.first;
            const double w = weight(b.name);
            const std::string name = prefix + b.name;
            switch (b.kind) {
                case SubstitutionParameters::Kind::kPositive:
                    moves.push_back(
                        std::make_unique<ScaleMove>(name, w, first, Move::kSubstitution));
                    break;
                case SubstitutionParameters::Kind::kUnitInterval:
                    moves.push_back(std::make_unique<IntervalWindowMove>(
                        name, w, first, 0.0, 1.0, Move::kSubstitution));
                    break;
                case SubstitutionParameters::Kind::kSimplex:
                    moves.push_back(std::make_unique<DeltaExchangeMove>(
                        name, w, first, static_cast<int>(b.count), Move::kSubstitution));
                    break;
            }
        }
        // And all of them at once, by proposals fitted to their joint posterior.
        std::vector<JointParameterMove::Block> joint;
        for (const SubstitutionParameters::Block& b : parameters.blocks()) {
            const JointParameterMove::Kind kind =
                b.kind == SubstitutionParameters::Kind::kPositive
                    ? JointParameterMove::Kind::kPositive
                : b.kind == SubstitutionParameters::Kind::kUnitInterval
                    ? JointParameterMove::Kind::kUnitInterval
                    : JointParameterMove::Kind::kSimplex;
            joint.push_back({kind, values.data() + b.first, static_cast<int>(b.count)});
        }
        if (!joint.empty()) {
            moves.push_back(std::make_unique<JointParameterMove>(
                prefix + "model", weight("model"), joint, Move::kSubstitution,
                JointParameterMove::Proposal::kIndependent));
            moves.push_back(std::make_unique<JointParameterMove>(
                prefix + "model-walk", weight("model-walk"), joint, Move::kSubstitution,
                JointParameterMove::Proposal::kWalk));
        }
    };
    if (substitution) parameterMoves(*substitution, "");
    if (!partModels.empty()) {
        const std::vector<ModelSettings::Partition>& parts = settings.model.partitions;
        if (partModels.size() > 1 && !settings.model.fixPartitionRates) {
            // The rates keep their mean weighted by sites: each weight is its share of them.
            double total = 0.0;
            for (const ModelSettings::Partition& p : parts) total += p.sites.size();
            std::vector<double> shares;
            for (const ModelSettings::Partition& p : parts) shares.push_back(p.sites.size() / total);
            moves.push_back(std::make_unique<DeltaExchangeMove>(
                "partition-rates", weight("partition-rates"), partRates.data(), shares,
                Move::kPartitionRates, 0.05));
        }
        for (std::size_t p = 0; p < partModels.size(); ++p) {
            parameterMoves(partModels[p], parts[p].name + ".");
        }
    }
    usePhase(burnin > 0);
    totalWeight = 0.0;
    for (const auto& m : moves) {
        totalWeight += m->weight();
        logSteps.push_back(std::log(m->stepSize()));
    }
    proposedInBurnin.assign(moves.size(), 0);
    acceptedInBurnin.assign(moves.size(), 0);
    proposedCount.assign(moves.size(), 0);
    acceptedCount.assign(moves.size(), 0);
}

bool Chain::initialize(std::string& message) {
    const double value = density->evaluate();
    if (std::isfinite(value)) return true;
    const double lnL = density->lnLikelihood();
    if (std::isnan(lnL)) {
        message = "the likelihood of the start tree is not a number";
    } else if (lnL == -INFINITY) {
        message =
            "the likelihood of the start tree is 0 (-inf in logarithms): a branch of length 0 "
            "joins different characters, or the clock rate is 0";
    } else if (settings.model.calibrated && !(state.height() >= settings.model.rootAgeLow &&
                                              state.height() <= settings.model.rootAgeHigh)) {
        message = "the start tree's root age lies outside --root-age";
    } else {
        // Name the prior part that is not finite and the values it read.
        auto number = [](double v) {
            char text[32];
            std::snprintf(text, sizeof text, "%.6g", v);
            return std::string(text);
        };
        auto what = [&](double part) {
            return std::isnan(part)    ? std::string("not a number")
                   : part == -INFINITY ? std::string("0 (-inf in logarithms)")
                                       : "infinite (" + number(part) + " in logarithms)";
        };
        const Posterior& p = *density;
        if (!std::isfinite(p.lnTreePriorPart())) {
            message = "the tree prior of the start state is " + what(p.lnTreePriorPart()) +
                      ": birth rate " + number(lambda) + ", tree length " + number(state.length()) +
                      ", clock rate " + number(mu) +
                      (settings.treeFile.empty()
                           ? " (the UPGMA start tree's ages are substitutions divided by the "
                             "clock rate)"
                           : "");
        } else if (!std::isfinite(p.lnBirthRatePriorPart())) {
            message = "the prior of the start birth rate " + number(lambda) + " is " +
                      what(p.lnBirthRatePriorPart());
        } else if (!std::isfinite(p.lnClockRatePriorPart())) {
            message = "the prior of the start clock rate " + number(mu) + " is " +
                      what(p.lnClockRatePriorPart()) + " (it must lie in [0, 100])";
        } else if (!std::isfinite(p.lnRootAgePriorPart())) {
            message = "the root-age prior of the start tree's root age " + number(state.height()) +
                      " is " + what(p.lnRootAgePriorPart());
            // Which calibration it is: the first whose clade or density the start tree fails.
            std::vector<int> order, in, below;
            for (const ModelSettings::Calibration& c : settings.model.calibrations) {
                bool monophyletic = false;
                const int v = CladeLog::ancestor(state, c.tips, order, in, below, monophyletic);
                if (c.monophyletic && !monophyletic) {
                    message = std::string("the start tree does not hold the ") +
                              (c.dated ? "calibrated" : "constrained") + " clade " + c.name +
                              " (its taxa do not form a clade of their own); give a start tree "
                              "with --tree that does" +
                              (c.dated ? ", or make the calibration free" : "");
                    break;
                }
                if (c.dated && !std::isfinite(c.density.lnDensity(state.age(v)))) {
                    message = "the calibration " + c.name + " has density " +
                              what(c.density.lnDensity(state.age(v))) +
                              " at the start tree's age " + number(state.age(v)) +
                              " of its clade; give a start tree with --tree whose age lies "
                              "within it";
                    break;
                }
            }
        } else {
            message = "the posterior of the start state is not finite: the likelihood " +
                      number(lnL) + " and the prior " + number(p.lnPrior()) + " in logarithms";
        }
    }
    return false;
}

bool Chain::setMoveWeight(const std::string& name, double weight) {
    // A family of moves, one per calibrated clade ("clade-slide(c1)", "clade-slide(c2)", ...),
    // answers to its own name too and then shares the weight evenly.
    auto family = [](const std::string& n) { return n.substr(0, n.find('(')); };
    std::size_t members = 0;
    for (const auto& m : moves) members += m->name() != name && family(m->name()) == name;
    bool found = false;
    totalWeight = 0.0;
    for (std::size_t k = 0; k < moves.size(); ++k) {
        Move& m = *moves[k];
        bool named = false;
        if (m.name() == name) {
            m.setWeight(weight);
            named = true;
        } else if (members > 0 && family(m.name()) == name) {
            m.setWeight(weight / static_cast<double>(members));
            named = true;
        }
        if (named) {  // a weight given is the move's in the burn-in too
            phased.erase(std::remove_if(phased.begin(), phased.end(),
                                        [k](const PhasedWeight& p) { return p.move == k; }),
                         phased.end());
        }
        found |= named;
        totalWeight += m.weight();
    }
    return found;
}

void Chain::usePhase(bool inBurnin) {
    for (const PhasedWeight& p : phased) moves[p.move]->setWeight(inBurnin ? p.during : p.after);
}

std::size_t Chain::chooseMove() {
    double u = random.uniform01() * totalWeight;
    std::size_t last = 0;
    for (std::size_t k = 0; k < moves.size(); ++k) {
        const double w = moves[k]->weight();
        if (w <= 0.0) continue;
        if (u < w) return k;
        u -= w;
        last = k;
    }
    return last;  // u rounded past the end: the last move that has a weight
}

void Chain::step() {
    ++steps;
    const std::size_t k = chooseMove();
    Move& move = *moves[k];
    const unsigned changes = move.changes();
    const double before = density->value();
    density->store(changes);
    const double lnHastings = move.propose(random);
    bool accepted = false;
    if (lnHastings != -INFINITY) {
        // The likelihood's exact sum over the sites is left for the proposals that need it: from
        // the bounded value, lnAlpha is known to within slack. Where even its upper end is below
        // 0 the exact rule draws u here too, and a log u above that upper end rejects whatever
        // the exact value; every other case takes the exact value and the exact rule, so the
        // chain's decisions and draws are those of update() alone, bit for bit. The slack is
        // twice the sum's bound plus a margin far above the round-off of the two subtractions.
        double error = 0.0;
        const double bounded = density->updateBounded(changes, error);
        bool decided = false;
        if (error > 0.0 && !exactSums) {
            const double lnAlpha = bounded - before + lnHastings;
            const double slack = 2.0 * error + 1e-12 * (std::fabs(bounded) + std::fabs(before) +
                                                        std::fabs(lnHastings));
            if (std::isfinite(lnAlpha) && std::isfinite(slack) && lnAlpha + slack < 0.0) {
                const double lnU = std::log(random.uniform01());
                decided = true;
                if (lnU >= lnAlpha + slack) {
                    ++boundRejections;
                } else {
                    accepted = lnU < density->finishUpdate() - before + lnHastings;
                }
            }
        }
        if (!decided) {
            const double after = density->finishUpdate();
            const double lnAlpha = after - before + lnHastings;
            if (lnAlpha >= 0.0) {
                accepted = true;
            } else if (lnAlpha > -INFINITY) {  // NaN compares false both ways: rejected
                accepted = std::log(random.uniform01()) < lnAlpha;
            }
        }
    }
    if (accepted) {
        density->accept(changes);
    } else {
        move.undo();
        density->restore(changes);
    }
    if (steps <= burnin) {
        ++proposedInBurnin[k];
        acceptedInBurnin[k] += accepted;
        if (move.isTunable()) {
            const double gain = std::pow(static_cast<double>(proposedInBurnin[k]), -0.6);
            double s = logSteps[k] + gain * ((accepted ? 1.0 : 0.0) - move.targetAcceptance());
            s = std::min(kMaxLogStep, std::max(kMinLogStep, s));
            logSteps[k] = s;
            move.setStepSize(std::exp(s));
        }
        if (steps == burnin) {
            // Freezing may change a move's weight (the Hamiltonian move's, with its length), and
            // the moves of the burn-in alone leave.
            usePhase(false);
            totalWeight = 0.0;
            for (const auto& m : moves) {
                m->setAdapting(false);
                totalWeight += m->weight();
            }
        }
    } else {
        ++proposedCount[k];
        acceptedCount[k] += accepted;
    }
}

void Chain::disperse() {
    // Every possible proposal is kept, whatever the posterior says: a random walk over trees
    // that keeps ages ordered (and the root inside a calibration, which these moves never move).
    std::vector<Move*> walk;
    for (const auto& m : moves) {
        const std::string& name = m->name();
        if (name == "narrow-exchange" || name == "wilson-balding" || name == "node-age") {
            walk.push_back(m.get());
        }
    }
    if (walk.empty()) return;
    const int rounds = 10 * state.numberOfTips();
    for (int r = 0; r < rounds; ++r) {
        Move& m = *walk[static_cast<std::size_t>(random.index(static_cast<int>(walk.size())))];
        if (m.propose(random) == -INFINITY) m.undo();
    }
}

std::vector<Chain::MoveReport> Chain::moveReports() const {
    std::vector<MoveReport> reports;
    for (std::size_t k = 0; k < moves.size(); ++k) {
        double inBurnin = moves[k]->weight();
        for (const PhasedWeight& p : phased) {
            if (p.move == k && burnin > 0) inBurnin = p.during;
        }
        reports.push_back({moves[k]->name(), moves[k]->weight(), inBurnin, moves[k]->isTunable(),
                           moves[k]->isGibbs(), moves[k]->dropped(),
                           moves[k]->rareAcceptanceWarns(), moves[k]->stepSize(),
                           proposedInBurnin[k], acceptedInBurnin[k], proposedCount[k],
                           acceptedCount[k]});
    }
    return reports;
}

ChainSnapshot Chain::snapshot() const {
    ChainSnapshot s;
    s.iteration = steps;
    s.seedWord1 = random.seedWord1();
    s.seedWord2 = random.seedWord2();
    s.draws = random.draws();
    s.root = state.root();
    for (int v = state.numberOfTips(); v < state.numberOfNodes(); ++v) {
        s.lefts.push_back(state.left(v));
        s.rights.push_back(state.right(v));
        s.ages.push_back(state.age(v));
    }
    s.birthRate = lambda;
    s.clockRate = mu;
    s.turnover = a;
    if (substitution) s.parameters = substitution->estimatedValues();
    for (const SubstitutionParameters& m : partModels) {
        const std::vector<double> v = m.estimatedValues();
        s.parameters.insert(s.parameters.end(), v.begin(), v.end());
    }
    s.parameters.insert(s.parameters.end(), partRates.begin(), partRates.end());
    s.logSteps = logSteps;
    for (const auto& move : moves) {
        s.stepSizes.push_back(move->stepSize());
        s.tuningStates.push_back(move->tuningState());
    }
    s.proposedInBurnin = proposedInBurnin;
    s.acceptedInBurnin = acceptedInBurnin;
    s.proposed = proposedCount;
    s.accepted = acceptedCount;
    return s;
}

bool Chain::restoreFrom(const ChainSnapshot& s, std::string& message) {
    const int n = state.numberOfTips();
    const std::size_t inner = static_cast<std::size_t>(n - 1);
    const std::size_t m = moves.size();
    if (s.lefts.size() != inner || s.rights.size() != inner || s.ages.size() != inner ||
        s.logSteps.size() != m || s.stepSizes.size() != m || s.proposedInBurnin.size() != m ||
        s.acceptedInBurnin.size() != m || s.proposed.size() != m || s.accepted.size() != m ||
        s.tuningStates.size() != m) {
        message = "the checkpoint holds a tree or moves of another size than this run's";
        return false;
    }
    if (s.seedWord1 == 0 || s.seedWord2 == 0 || s.iteration < 0 ||
        s.iteration > settings.iterations) {
        message = "the checkpoint holds an impossible generator state or iteration";
        return false;
    }
    TimeTree t(state.tipNames());
    const int nodes = state.numberOfNodes();
    for (std::size_t k = 0; k < inner; ++k) {
        const int v = n + static_cast<int>(k);
        const int l = s.lefts[k], r = s.rights[k];
        if (l < 0 || r < 0 || l >= nodes || r >= nodes) {
            message = "the checkpoint's tree links a node that does not exist";
            return false;
        }
        t.setChildren(v, l, r);
        t.setAge(v, s.ages[k]);
    }
    if (s.root < n || s.root >= nodes) {
        message = "the checkpoint's tree has no valid root";
        return false;
    }
    t.setRoot(s.root);
    std::string why;
    if (!t.isValid(&why)) {
        message = "the checkpoint's tree is not a tree (" + why + ")";
        return false;
    }
    for (int v = n; v < nodes; ++v) {
        if (!(t.age(v) >= t.age(t.left(v)) && t.age(v) >= t.age(t.right(v)))) {
            message = "the checkpoint's tree has a node younger than its child";
            return false;
        }
    }
    state = t;
    lambda = s.birthRate;
    mu = s.clockRate;
    a = s.turnover;
    bool fits = true;
    if (!partModels.empty()) {
        std::size_t at = 0;
        for (SubstitutionParameters& m : partModels) {
            const std::size_t count = m.estimatedValues().size();
            if (at + count > s.parameters.size()) {
                fits = false;
                break;
            }
            fits &= m.setEstimatedValues(std::vector<double>(
                s.parameters.begin() + static_cast<std::ptrdiff_t>(at),
                s.parameters.begin() + static_cast<std::ptrdiff_t>(at + count)));
            at += count;
        }
        if (fits && s.parameters.size() - at == partRates.size()) {
            std::copy(s.parameters.begin() + static_cast<std::ptrdiff_t>(at), s.parameters.end(),
                      partRates.begin());
        } else {
            fits = false;
        }
    } else {
        fits = substitution ? substitution->setEstimatedValues(s.parameters) : s.parameters.empty();
    }
    if (!fits) {
        message = "the checkpoint holds parameters of another substitution model than this run's";
        return false;
    }
    random = ReplayableRandom(s.seedWord1, s.seedWord2);
    random.replay(s.draws);
    logSteps = s.logSteps;
    for (std::size_t k = 0; k < m; ++k) {
        if (!moves[k]->setTuningState(s.tuningStates[k])) {
            message = "the checkpoint holds a tuning state of move " + moves[k]->name() +
                      " that does not fit this run";
            return false;
        }
    }
    usePhase(s.iteration < burnin);
    totalWeight = 0.0;
    for (std::size_t k = 0; k < m; ++k) {
        moves[k]->setStepSize(s.stepSizes[k]);
        moves[k]->setAdapting(s.iteration < burnin);
        totalWeight += moves[k]->weight();
    }
    proposedInBurnin = s.proposedInBurnin;
    acceptedInBurnin = s.acceptedInBurnin;
    proposedCount = s.proposed;
    acceptedCount = s.accepted;
    steps = s.iteration;
    return true;
}
