#ifndef QUORVANTA_DISTRIBUTIONS_BIRTHDEATHPROCESS_H
#define QUORVANTA_DISTRIBUTIONS_BIRTHDEATHPROCESS_H

#include <string>
#include <vector>

class RandomNumberGenerator;
class TimeTree;

// The constant-rate birth-death process with incomplete sampling, as a prior on the inner ages
// of a reconstructed time tree of n sampled tips (Gernhard 2008, The conditioned reconstructed
// process, J. Theor. Biol. 253; the sampling proportion as in Stadler 2009, On incomplete
// sampling under birth-death models and connections to the sampling-based coalescent, J. Theor.
// Biol. 261). Parameters: the net diversification rate r = lambda - mu > 0, the turnover
// a = mu / lambda in [0, 1) and the sampling proportion rho in (0, 1], each tip sampled with
// probability rho at the present.
//
// Conditioned on n tips with the time of origin integrated out under a flat prior (BEAST 2's
// BirthDeathGernhard08, type "unscaled", not conditioned on the root), the log density of the
// inner ages t_1 .. t_{n-1} (t_1 the root's) is
//
//   (n - 1) ln(r rho) + n ln(1 - a) + sum over inner v of (-r t_v - 2 z(t_v)) + (-r t_1 - z(t_1)),
//   z(t) = ln(rho + (1 - rho - a) e^(-r t)),
//
// summed over the inner nodes in node order, the root's own term last. Each inner term is
// ln p1(t) up to a constant, p1 the probability that a lineage alive at t before the present has
// exactly one sampled descendant. At a = 0 and rho = 1 z vanishes and the density is the Yule
// density (n - 1) ln r - r T (T the tree length, which is the sum of the inner ages plus the
// root's once more).
//
// Given the root's age T the other n - 2 inner ages are independent with the density
// p1(s) / (integral of p1 over [0, T]) on [0, T]; with the ranked topology uniform, as under
// the pure-birth process, drawing them and joining the tips as a coalescent point process
// simulates the reconstructed tree conditioned on n and the root age (Stadler 2011, Simulating
// trees with a fixed number of extant species, Syst. Biol. 60).
//
// A value class: the rates are fixed when it is made. Outside r > 0, 0 <= a < 1, 0 < rho <= 1
// the log density is minus infinity (NaN for NaN rates).
class BirthDeathProcess {
  public:
    BirthDeathProcess(double diversification, double turnover, double samplingProportion);

    bool hasValidRates() const;
    double lnDensity(const TimeTree& tree) const;
    // d/dt of the terms of one inner node at age t (the root's own extra term included when
    // root), for the gradient of the ages.
    double dLnDensity(double t, bool root) const;
    // The age s in [0, T] below which a fraction u of the density p1 on [0, T] lies.
    double quantileBelowRoot(double u, double rootAge) const;
    // A tree of the tips, its root at rootAge and its n - 2 other inner ages drawn below it:
    // the tips stand in a line, the n - 1 gaps between neighbours get depths (the root's age in
    // a gap chosen uniformly, independent draws from quantileBelowRoot in the others), and each
    // gap's depth is the age at which the two sides join (the node of largest depth among the
    // gaps of a stretch of tips is that stretch's ancestor). The names go to the line's places
    // in a uniformly random order. For n >= 2; draws 1 + (n - 2) + (n - 1) uniforms: the root's
    // gap, the ages in gap order, then the names (Fisher-Yates, last place first).
    TimeTree simulate(const std::vector<std::string>& tipNames, double rootAge,
                      RandomNumberGenerator& random) const;

  private:
    double lnZ(double t) const;

    double r, a, rho;
    double c;  // 1 - rho - a: the weight of e^(-r t) in z
};

#endif
