#ifndef QUORVANTA_MOVES_JOINTPARAMETERMOVE_H
#define QUORVANTA_MOVES_JOINTPARAMETERMOVE_H

#include <string>
#include <vector>

#include "moves/Move.h"

// All of a substitution and site model's estimated parameters at once (kappa, alpha, pinv, the
// exchangeabilities, the base frequencies), with a proposal fitted to their posterior in the
// burn-in: either drawn afresh from the fit (a Metropolis-Hastings independence sampler,
// "model") or a random walk shaped by the fit's covariance (adaptive Metropolis, "model-walk").
//
// Why. Given the tree, these parameters are nearly independent of it and of each other (on 50 x
// 2,000 under HKY+G4 no correlation with the tree's height or length reached 0.3), and their
// posterior is close to a normal one in the coordinates below. A random walk on one of them
// earns about a tenth of an effective sample per full evaluation of the likelihood; a draw of all
// of them from a good fit earns most of one sample for each, for the same single evaluation. A
// fit is only as good as the burn-in it came from, so the walk, which needs only the fit's shape,
// stands beside it.
//
// Coordinates y (d of them): ln x for a positive value, ln(x / (1 - x)) for one in (0, 1), and
// for a simplex of K values the log ratios ln(x_i / x_K), i < K (additive log-ratio). The
// posterior is a density in x (the first K - 1 of a simplex's values, the last being 1 minus
// their sum); in y it carries the Jacobian |dx/dy|: x for a positive value, x (1 - x) for one in
// (0, 1), and x_1 x_2 ... x_K for a simplex (all K of them).
//
// Independence proposal, once fitted: y' = m + L z / sqrt(w), z ~ N(0, I_d), w ~ Gamma(nu / 2,
// rate nu / 2): a multivariate Student t with nu = 8 degrees of freedom, centre m and scale
// matrix S = L L', whose tails are heavier than the posterior's. It does not depend on the
// current state, so
//   q(y' | y) / q(y | y') = q(y') / q(y),  ln q(y) = -(nu + d) / 2 ln(1 + (y - m)' S^-1 (y - m) / nu)
// (the constant cancels), and with the Jacobians
//   log Hastings ratio = ln q(y) - ln q(y') + ln |dx/dy|(x') - ln |dx/dy|(x).
// Walk: y' = y + s (2.38 / sqrt d) L z once fitted, y' = y + 0.1 s z before; symmetric in y, so
// the log Hastings ratio is the Jacobians' difference alone. The independence proposal makes
// the same walk before its first fit.
//
// Fitting (while adapting, in the burn-in): each proposal first records the y it starts from,
// in windows of doubling length (from max(100, 20 d) proposals). The independence proposal
// takes the mean and covariance of each window as m and S at its end (S only where its Cholesky
// factor exists), and when the burn-in ends the window under way too, where it holds at least
// half of the last one's proposals (it then covers the latest part of the burn-in, nearest the
// posterior). Otherwise it counts, since its last fit, its proposals and the ones undone (the
// chain's rejections): a fit accepted less than 5 % of the time over at least 50 proposals is
// dropped at the end of the burn-in, and the move then proposes nothing (an impossible proposal,
// which the chain rejects without evaluating anything) rather than spend a full evaluation on
// proposals that are all but never taken. The walk takes the covariance of everything after
// its first window (the earliest burn-in left out), refitted at each window's end but not at
// the burn-in's, so that the step the chain tuned belongs to the final shape.
// Frozen after the burn-in, so every step after it is the same fixed kernel, in detailed
// balance with the posterior. What it learned is its tuning state.
//
// Changes: the values behind the blocks' pointers (named by `changes`). Tuning parameter: the
// walk's s; the independence proposal uses it before its first fit only and then reports itself
// not tunable (no step to tune, and an acceptance near 1 is what a good fit gives).
class JointParameterMove : public Move {
  public:
    enum class Kind { kPositive, kUnitInterval, kSimplex };
    struct Block {
        Kind kind;
        double* values;
        int count;  // 1 but for a simplex
    };
    enum class Proposal { kIndependent, kWalk };

    JointParameterMove(std::string name, double weight, std::vector<Block> blocks,
                       unsigned changes, Proposal proposal);

    unsigned changes() const override { return changed; }
    double propose(ReplayableRandom& random) override;
    void undo() override;

    void setAdapting(bool on) override;
    std::vector<double> tuningState() const override;
    bool setTuningState(const std::vector<double>& state) override;

    int dimension() const { return d; }
    bool fitted() const { return hasFit; }
    // An independence proposal whose fit was dropped at the end of the burn-in.
    bool dropped() const override { return isDropped; }

    static constexpr double kDegreesOfFreedom = 8.0;

  private:
    bool toCoordinates(std::vector<double>& y) const;   // false where a value is not inside
    bool fromCoordinates(const std::vector<double>& y);  // false where one comes out not finite
    double lnJacobian() const;                           // ln |dx/dy| at the current values
    double lnProposal(const std::vector<double>& y) const;
    void observe(const std::vector<double>& y);
    bool fit();  // m and S from the window's sums; false (both kept) without a Cholesky factor

    std::vector<Block> blocks;
    unsigned changed;
    Proposal kind;
    int d = 0;
    std::vector<double> old;  // every value, in block order
    bool adapting = false;
    bool hasFit = false;
    bool isDropped = false;
    std::vector<double> centre, factor;  // m, and L (d x d lower triangle, row by row)
    double windowLength = 0.0, windowCount = 0.0;
    double windowsDone = 0.0;
    double sinceFit = 0.0, undoneSinceFit = 0.0;  // proposals since the last fit, and undone
    std::vector<double> sums, products;  // of the window's y, and of y y' (d x d)
    std::vector<double> y, proposal, z;  // work space
    mutable std::vector<double> solved;   // lnProposal's
};

#endif
