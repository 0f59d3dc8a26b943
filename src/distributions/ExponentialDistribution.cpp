/*
 * Evaluates and samples an exponential density through pointers whose targets the caller must keep
 * alive; a value has to be attached with setValue before lnProbability can give a number, while rv
 * needs only the rate.
 */
#include "distributions/ExponentialDistribution.h"

#include <cmath>
#include <limits>

#include "distributions/RandomNumberGenerator.h"

ExponentialDistribution::ExponentialDistribution(const double* r) : rate(r), value(nullptr) {}

ExponentialDistribution::~ExponentialDistribution() {}

void ExponentialDistribution::setValue(const double* v) { value = v; }

double ExponentialDistribution::lnProbability() const {
    if (value == nullptr) return std::numeric_limits<double>::quiet_NaN();
    const double x = *value;
    if (x < 0.0) return std::numeric_limits<double>::quiet_NaN();
    const double lambda = *rate;
    return std::log(lambda) - x * lambda;
}

double* ExponentialDistribution::rv(RandomNumberGenerator* rng) {
    const double c = -1.0 / *rate;
    const double u = rng->uniform01();
    // With u = 0.5 and rate 2 this is ln(0.5) * -0.5, about 0.347.
    return new double(std::log(u) * c);
}
