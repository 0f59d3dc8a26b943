#ifndef QUORVANTA_TESTS_SUPPORT_BIRTHDEATHSIMULATION_H
#define QUORVANTA_TESTS_SUPPORT_BIRTHDEATHSIMULATION_H

#include <string>
#include <vector>

class RandomNumberGenerator;
class TimeTree;

namespace testing_support {

// Exact draws from the birth-death density of a time tree of n sampled tips given the
// diversification rate r, the turnover a and the sampling proportion rho (BirthDeathProcess's
// density, conditioned on n, the origin integrated out). That density integrates over the trees
// to a constant of n alone (1/2 for n = 2 and 3), so (r, a) drawn from their prior and a tree
// from this rule are a draw from the joint prior that the sampler's birth-death model states.
//
// The root's age first, from its marginal: with c = 1 - rho - a and p1's shape
// e^(-r s) / (rho + c e^(-r s))^2, the root's density is proportional to
//   e^(-2 r t) / (rho + c e^(-r t))^3 G(t)^(n - 2),
//   G(t) = integral of p1's shape over [0, t] = (1 - e^(-r t)) / (r (rho + c) (rho + c e^(-r t))),
// the factor G^(n - 2) from the other n - 2 inner ages integrated out below it. In
// y = rho (1 - e^(-r t)) / (rho + c e^(-r t)), which runs from 0 at t = 0 to 1 as t grows, that
// density is proportional to (1 - y) y^(n - 2): y is Beta(n - 1, 2), of distribution function
//   F(y) = y^(n - 1) (n - (n - 1) y),
// and t = -ln(w) / r with w = e^(-r t) = (1 - y) / (1 + c y / rho). For a uniform u below 1/2
// the draw inverts F at u, from 1/2 on the upper tail
//   1 - F(1 - v) = v^2 (sum over m = 0 .. n - 2 of (m + 1) (1 - v)^m)
// at 1 - u (exact there) for v = 1 - y, a sum of positive terms, so that the far tail, where
// v is as small as 3e-9 (n = 6), keeps its digits. Either inversion is by bisection until no
// double lies between the bounds; both functions are computed to a few units in the last place
// where they are inverted, so y (or v) and t = (ln(1 + c y / rho) - ln(1 - y)) / r come out
// within about 1e-15 relative. Then the other ages and the topology come from
// BirthDeathProcess::simulate given the root's age.
class BirthDeathSimulation {
  public:
    BirthDeathSimulation(double diversification, double turnover, double samplingProportion);

    // The root's distribution function at age t for n tips, and its inverse at u in [0, 1).
    double rootAgeCdf(int n, double t) const;
    double rootAgeQuantile(int n, double u) const;

    // A tree of the tips (at least two): one uniform for the root's age, then
    // BirthDeathProcess::simulate's draws.
    TimeTree rv(const std::vector<std::string>& names, RandomNumberGenerator& rng) const;

  private:
    double r, a, rho;
};

}  // namespace testing_support

#endif
