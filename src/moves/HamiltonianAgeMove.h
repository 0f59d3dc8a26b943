#ifndef QUORVANTA_MOVES_HAMILTONIANAGEMOVE_H
#define QUORVANTA_MOVES_HAMILTONIANAGEMOVE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "moves/Move.h"
#include "tree/TimeTree.h"

class Alignment;
class AgeGradient;
class MixtureAgeGradient;
class PriorDistribution;
class SiteModel;
class SubstitutionModel;

// Hamiltonian Monte Carlo on every inner node age at once, the topology held fixed.
//
// Coordinates. With all tips at age 0, the ages of a fixed topology are given one to one by the
// gaps between each inner node and its older child,
//   t_v = max(t_left(v), t_right(v)) + exp(eta_v),
// every eta free on the real line (ages come out in post-order, children first, so every node
// stays older than both children whatever the etas). The map is triangular with diagonal
// exp(eta_v), so the target in eta is the posterior times |dt / d eta| = exp(sum of the etas).
// With informative data a gap is close to a branch length, which the data pin down one by one:
// the etas are far less correlated than the ages themselves (or their ratios to the parent's).
//
// Proposal. Momenta p ~ N(0, M) with a diagonal mass matrix M; L leapfrog steps of size e (the
// tuned step times a uniform draw from [0.8, 1.2], independent of the state) under
//   H(eta, p) = -ln posterior(t(eta)) - sum of the etas + p' M^-1 p / 2;
// then the ages of the end point. Leapfrog steps keep volume and, with the momenta negated,
// are their own reverse, so
//   log Hastings ratio = sum eta(end) - sum eta(start) + K(p start) - K(p end)
// (K = p' M^-1 p / 2), to which the chain adds the posterior ratio: exp(H start - H end) is the
// acceptance probability. The gradient of the log likelihood comes, under plain Jukes-Cantor,
// from AgeGradient's fastGradient, an approximation in single precision (the steps stay
// volume-preserving and reversible with any field that is a deterministic function of the
// position, and the acceptance uses the exact posterior); under every other model from
// MixtureAgeGradient, which reads the chain's substitution and site model; the
// priors' from their closed forms: the tree priors' -lambda T has dT/dt_v = 2 at the root and 1
// elsewhere (the birth-death prior's terms are BirthDeathProcess::dLnDensity); each node
// calibration adds its density's derivative at the age of its tips' ancestor (none where that
// is not finite: outside a density's support the prior rejects the end point); a uniform
// root-age calibration adds nothing inside its range, and a trajectory that ends outside is
// rejected by the prior. With partitions the likelihood's gradient is the sum of each
// partition's, at its own clock rate. The max makes the map bend where two children pass
// each other in age; it stays one to one and continuous, which is all the argument above needs.
//
// Cost: L gradients and one likelihood per proposal. The gradient where a proposal starts is
// kept with the gradient where it ends, and a proposal that starts from one of them (the moves
// in between touched neither ages, topology, clock rate nor the model's parameters, e.g. a draw
// of the birth rate) takes it instead of computing it again.
//
// Tuning: the step size e (the chain adapts it towards targetAcceptance()); while adapting, the
// move also estimates the variance of each eta from the states it starts from, in windows of
// doubling length (50, 100, 200, ... proposals), and after each window sets M^-1 to those
// variances, shrunk a little towards 1e-3. Frozen after the burn-in.
//
// Trajectory length: the burn-in's proposals take the constructor's L0 leapfrog steps; at its
// end the move takes L = max(L0, ceil(kTrajectory / e)) steps (at most kMaxSteps), so that a
// trajectory covers about kTrajectory in the coordinates M scales, whatever step the posterior
// allowed, and its weight becomes weight * L0 / L, so that it spends the same gradients per state
// as before. Where the tuned step is small (a deep, saturated tree: e near 0.12) three steps
// moved the ages by a random walk of short strides; where it is large (e near 0.4) nothing
// changes. Measured on 50 x 2,000 sets (docs/models.md, The Hamiltonian move), kTrajectory 1.2
// did best of 0.5 to 3.4. The chain's kernel after the burn-in is fixed-length HMC with this L.
//
// The mass matrix is kept per clade (the set of tips below a node), not per node number: the
// topology moves hand a node number from clade to clade, and an eta's variance belongs to its
// clade. A clade's variance is estimated from the window's samples in which the clade is present
// (at least ten of them; a clade seen less keeps what it had); a clade without an
// estimate takes the median of the last window's estimates. Once frozen, M is a function of the
// topology, which this move keeps, so each proposal is a fixed-mass HMC step on the ages of the
// topology it starts from.
//
// Changes: the tree's ages. Refuses trees with a tip not at age 0 or an age tied with its older
// child's (the other moves untie them).
class HamiltonianAgeMove : public Move {
  public:
    // model and sites: the chain's substitution and site model, read at every gradient; both
    // null for plain Jukes-Cantor (one class, no invariable sites), which has its own path.
    HamiltonianAgeMove(double weight, TimeTree* tree, const Alignment* alignment,
                       const double* birthRate, const double* clockRate, int leapfrogSteps,
                       const SubstitutionModel* model = nullptr, const SiteModel* sites = nullptr);
    ~HamiltonianAgeMove() override;
    // Under the birth-death prior: the tree prior's gradient is BirthDeathProcess's at the
    // diversification rate (read where the birth rate is), this turnover and rho.
    void useBirthDeath(const double* turnover, double samplingProportion);
    // Another partition of the data, its gradient added to the first's: its own alignment
    // (the same tips), the clock rate its branches have, and its model (both null for plain
    // Jukes-Cantor), read as the constructor's are.
    void addPartition(const Alignment* alignment, const double* clockRate,
                      const SubstitutionModel* model, const SiteModel* sites);
    // A node calibration: the density (kept by the caller) of the age of the tips' most recent
    // common ancestor, whose d/dt the gradient then follows.
    void addCalibration(const std::vector<int>& tips, const PriorDistribution* density);

    unsigned changes() const override { return kTree; }
    double propose(ReplayableRandom& random) override;
    void undo() override;

    double targetAcceptance() const override { return 0.7; }
    // Turning the adaptation off after it was on fixes the trajectory's length and the weight.
    void setAdapting(bool on) override;
    std::vector<double> tuningState() const override;
    bool setTuningState(const std::vector<double>& state) override;

    int leapfrogSteps() const { return steps; }
    static constexpr double kTrajectory = 1.2;
    static constexpr int kMaxSteps = 30;
    // M^-1 per node number (inner nodes only) as the last proposal used it.
    const std::vector<double>& inverseMass() const { return invMass; }

  private:
    enum class Point { kStart, kMiddle, kEnd };  // of a trajectory

    double olderChildAge(int v) const;
    int olderChild(int v) const;
    bool toCoordinates();                  // eta from the tree's ages; false when not possible
    bool toAges();                         // the tree's ages from eta; false when not finite
    bool likelihoodGradient(Point point);  // ageGrad at the tree, from the cache if it has it
    bool gradientAtTree(Point point);      // grad = d ln target / d eta at the tree's ages
    void findClades();                     // cladeBits from the tips up, along postorder
    void observe();                        // one sample of eta for the mass matrix
    void setInverseMass();                 // invMass from the clades' estimates
    void describeProcess(std::vector<double>& out) const;  // the numbers the gradient reads
    static void describeModel(const double* clockRate, const SubstitutionModel* model,
                              const SiteModel* sites, std::vector<double>& out);

    TimeTree* tree;
    const double* birthRate;
    const double* clockRate;
    const double* turnover = nullptr;  // set: the birth-death prior
    double samplingProportion = 1.0;
    const SubstitutionModel* model;
    const SiteModel* sites;
    std::unique_ptr<AgeGradient> likelihood;          // plain Jukes-Cantor
    std::unique_ptr<MixtureAgeGradient> mixture;      // every other model
    struct Partition {
        const double* clockRate;
        const SubstitutionModel* model;
        const SiteModel* sites;
        std::unique_ptr<AgeGradient> likelihood;
        std::unique_ptr<MixtureAgeGradient> mixture;
    };
    std::vector<Partition> partitions;                // beyond the first
    struct Calibration {
        std::vector<uint32_t> bits;  // the tips, as cladeBits has them
        const PriorDistribution* density;
    };
    std::vector<Calibration> calibrations;
    std::vector<double> partitionGrad;                // scratch: one partition's gradient
    std::vector<double> process;                      // scratch for describeProcess
    int steps;
    int burninSteps;  // L0
    bool adapting = false;

    std::vector<int> postorder, walkStack;
    std::vector<char> walkSeen;
    std::vector<int> preorder;  // inner nodes, every parent before its children
    // Per node (tips unused): the ages before the proposal, eta, the momenta, d ln target /
    // d eta, d ln L / d age, the gradient's running totals and M^-1.
    std::vector<double> oldAges, eta, momentum, grad, ageGrad, total, invMass;
    // Node v's clade as a bitset over the tips, 32 tips per word (so that a checkpoint stores
    // the words exactly as doubles): words [v * cladeWords, (v + 1) * cladeWords).
    std::size_t cladeWords = 0;
    std::vector<uint32_t> cladeBits;
    using CladeKey = std::vector<uint32_t>;
    struct CladeMass {
        bool estimated = false;
        double inverseMass = 0.0;
        double count = 0.0, mean = 0.0, squares = 0.0;  // this window's samples (Welford)
    };
    std::map<CladeKey, CladeMass> clades;  // ordered, so that a checkpoint lists them in order
    CladeKey key;                          // scratch
    const CladeKey& cladeKey(int v);       // node v's clade, copied into key
    double unknownInverseMass;             // for a clade without an estimate
    double windowLength = 0.0, windowCount = 0.0;
    bool moved = false;

    // The likelihood's gradient where the last proposal started ([0]) and ended ([1]).
    struct Cached {
        bool valid = false;
        std::vector<double> process;  // clock rate and the model's numbers, as describeProcess
        TimeTree tree;
        std::vector<double> gradient;
    };
    Cached cache[2];
};

#endif
