#include "support/BirthDeathSimulation.h"

#include <cmath>

#include "distributions/BirthDeathProcess.h"
#include "distributions/RandomNumberGenerator.h"
#include "tree/TimeTree.h"

namespace testing_support {

namespace {

// Beta(n - 1, 2)'s distribution function at y, and its upper tail at y = 1 - v.
double betaCdf(int n, double y) { return std::pow(y, n - 1) * (n - (n - 1) * y); }
double betaTail(int n, double v) {
    const double y = 1.0 - v;
    double sum = 0.0, power = 1.0;
    for (int m = 0; m <= n - 2; ++m, power *= y) sum += (m + 1) * power;
    return v * v * sum;
}

// The x in [0, 1] where the increasing f reaches target, to the last bit.
template <typename F>
double bisect(F f, double target) {
    double low = 0.0, high = 1.0;
    for (;;) {
        const double mid = 0.5 * (low + high);
        if (mid <= low || mid >= high) return high;
        (f(mid) < target ? low : high) = mid;
    }
}

}  // namespace

BirthDeathSimulation::BirthDeathSimulation(double diversification, double turnover,
                                           double samplingProportion)
    : r(diversification), a(turnover), rho(samplingProportion) {}

double BirthDeathSimulation::rootAgeCdf(int n, double t) const {
    const double c = 1.0 - rho - a;
    const double w = std::exp(-r * t);
    return betaCdf(n, rho * -std::expm1(-r * t) / (rho + c * w));
}

double BirthDeathSimulation::rootAgeQuantile(int n, double u) const {
    const double c = 1.0 - rho - a;
    double y, lnOneMinusY;
    if (u < 0.5) {
        y = bisect([n](double x) { return betaCdf(n, x); }, u);
        lnOneMinusY = std::log1p(-y);
    } else {
        // The tail above 1 - v is the probability that 1 - y < v: it increases with v.
        const double v = bisect([n](double x) { return betaTail(n, x); }, 1.0 - u);
        y = 1.0 - v;
        lnOneMinusY = std::log(v);
    }
    return (std::log1p(c * y / rho) - lnOneMinusY) / r;
}

TimeTree BirthDeathSimulation::rv(const std::vector<std::string>& names,
                                  RandomNumberGenerator& rng) const {
    const double rootAge = rootAgeQuantile(static_cast<int>(names.size()), rng.uniform01());
    return BirthDeathProcess(r, a, rho).simulate(names, rootAge, rng);
}

}  // namespace testing_support
