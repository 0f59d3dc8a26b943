#ifndef QUORVANTA_SAMPLING_CHAIN_H
#define QUORVANTA_SAMPLING_CHAIN_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "moves/Move.h"
#include "moves/ReplayableRandom.h"
#include "sampling/Posterior.h"
#include "sampling/RunSettings.h"
#include "sampling/SubstitutionParameters.h"
#include "tree/TimeTree.h"

class Alignment;

// What a chain needs to continue bit for bit: written into a checkpoint and read back.
struct ChainSnapshot {
    long long iteration = 0;
    uint32_t seedWord1 = 0, seedWord2 = 0;
    uint64_t draws = 0;
    int root = -1;
    std::vector<int> lefts, rights;  // of the inner nodes n .. 2n - 2
    std::vector<double> ages;        // of the inner nodes
    double birthRate = 0.0, clockRate = 0.0;
    double turnover = 0.0;           // under the birth-death prior
    std::vector<double> parameters;  // the model's estimated parameters, in their log order
                                     // (with partitions: each one's in turn, then the rates)
    std::vector<double> logSteps;   // per move, in the chain's move order
    std::vector<double> stepSizes;  // exp(logSteps), kept as they were (exp is not log's inverse)
    std::vector<long long> proposedInBurnin, acceptedInBurnin, proposed, accepted;
    std::vector<std::vector<double>> tuningStates;  // per move, what it learned (Move)
};

// One Metropolis-Hastings chain over (tree, birth rate, clock rate, the substitution and site
// model's estimated parameters); under the birth-death prior the net diversification rate takes
// the birth rate's place and the turnover joins them.
//
// Each step draws a move at random by weight (one uniform number), lets it propose, and accepts
// with probability min(1, exp(posterior' - posterior + log Hastings ratio)) (one more uniform
// number, drawn only when that probability is below 1 and above 0). During the first `burnin`
// steps a tunable move's log step size follows the Robbins-Monro recursion
//   ln s <- ln s + (accepted - target) / (1 + k)^0.6,   k its proposals so far,
// towards the move's target acceptance rate (0.3 for most moves); from then on the step sizes
// and whatever else a move learned (its tuning state) stay fixed, so the steps after
// the burn-in are those of a chain in detailed balance with the posterior.
//
// Invariants: iteration() steps have been made; the posterior's cached value is the one of the
// current state; the move list and its order depend only on the settings and the tip count.
class Chain {
  public:
    struct MoveReport {
        std::string name;
        double weight;
        double burninWeight;  // its weight in the burn-in (most moves: weight)
        bool tunable;
        bool gibbs;
        bool dropped;
        bool rareAcceptanceWarns;
        double stepSize;
        long long proposedInBurnin, acceptedInBurnin, proposed, accepted;
    };

    // parameters: the model's parameters at their start (copied); null for Jukes-Cantor.
    // birthRate: the start of the birth rate, or of the diversification rate under the
    // birth-death prior; turnover: its start there (not read otherwise).
    Chain(const RunSettings& settings, const Alignment* alignment, const TimeTree& start,
          double birthRate, double clockRate, uint32_t seedWord1, uint32_t seedWord2,
          const SubstitutionParameters* parameters = nullptr, double turnover = 0.5);
    // A chain over partitions: one alignment and one set of parameters (copied; Jukes-Cantor
    // ones too) per partition, in the order of settings.model.partitions; the relative rates
    // start at 1.
    Chain(const RunSettings& settings, const std::vector<const Alignment*>& partitionData,
          const TimeTree& start, double birthRate, double clockRate, uint32_t seedWord1,
          uint32_t seedWord2, const std::vector<SubstitutionParameters>& partitionParameters,
          double turnover = 0.5);
    ~Chain();
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;

    // Evaluates the posterior of the current state; false (and why) when it is not finite.
    bool initialize(std::string& message);
    // Moves the start away from where every chain starts: random topology changes (when the
    // topology is free) and node ages, drawn from this chain's own generator, every one kept.
    void disperse();
    void step();

    long long iteration() const { return steps; }
    const TimeTree& tree() const { return state; }
    double birthRate() const { return lambda; }
    double turnover() const { return a; }
    double clockRate() const { return mu; }
    // The model's parameters, or null for Jukes-Cantor (and with partitions).
    const SubstitutionParameters* parameters() const {
        return substitution ? &*substitution : nullptr;
    }
    // With partitions: each one's parameters and the relative rates (both empty without).
    const std::vector<SubstitutionParameters>& partitionParameters() const { return partModels; }
    const std::vector<double>& partitionRates() const { return partRates; }
    // The values of the model's log columns: the parameters', or per partition its rate (where
    // the rates move) and its parameters'.
    void appendModelColumnValues(std::vector<double>& out) const;
    Posterior& posterior() { return *density; }
    const Posterior& posterior() const { return *density; }
    std::vector<MoveReport> moveReports() const;
    void setThreads(unsigned count) { density->setThreads(count); }
    // Gives the move of that name another weight (0 leaves it out); false when the chain has no
    // such move. For experiments with the move mix and for tests of one move at a time.
    bool setMoveWeight(const std::string& name, double weight);
    // Whether some move has a weight above 0.
    bool hasMoves() const { return totalWeight > 0.0; }
    // Every proposal then takes the likelihood's exact sum before it is decided, as the chain
    // did before it learned to reject from the bounded sum (the same chain, bit for bit, only
    // slower: for tests and timings); and how many proposals were rejected from that sum.
    void setExactSums(bool on) { exactSums = on; }
    uint64_t rejectedFromBound() const { return boundRejections; }

    ChainSnapshot snapshot() const;
    // Puts the chain into the state of a snapshot of a chain of the same settings and data;
    // false (and why) when the snapshot does not fit. Call initialize() after it.
    bool restoreFrom(const ChainSnapshot& snapshot, std::string& message);

    // The default weights, by move name, for --help and docs/models.md.
    static std::string describeMoves();

  private:
    // The state and generator alone; the public constructors add the model, posterior and moves.
    Chain(const RunSettings& settings, const TimeTree& start, double birthRate, double clockRate,
          uint32_t seedWord1, uint32_t seedWord2, double turnover);
    void buildMoves(const Alignment* alignment);
    std::size_t chooseMove();
    // Gives the moves whose weight differs in the burn-in the weight of that phase.
    void usePhase(bool inBurnin);

    RunSettings settings;
    long long burnin;
    TimeTree state;
    double lambda;
    double mu;
    double a;  // the turnover, under the birth-death prior
    ReplayableRandom random;
    std::optional<SubstitutionParameters> substitution;  // before density, which reads it
    std::vector<SubstitutionParameters> partModels;      // with partitions, before density too
    std::vector<double> partRates;
    std::vector<const Alignment*> partitionAlignments;
    std::unique_ptr<Posterior> density;
    std::vector<std::unique_ptr<Move>> moves;
    // A move with one weight in the burn-in and another after it (a weight given to it by
    // setMoveWeight holds in both).
    struct PhasedWeight {
        std::size_t move;
        double during, after;
    };
    std::vector<PhasedWeight> phased;
    double totalWeight = 0.0;
    std::vector<double> logSteps;
    std::vector<long long> proposedInBurnin, acceptedInBurnin, proposedCount, acceptedCount;
    long long steps = 0;
    bool exactSums = false;
    uint64_t boundRejections = 0;
};

#endif
