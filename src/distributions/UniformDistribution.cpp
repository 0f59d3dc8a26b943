/*
 * Evaluates and samples a uniform density whose bounds and value belong to the caller, so all
 * three must outlive this object's use of them.
 */
#include "distributions/UniformDistribution.h"

#include <cmath>
#include <limits>

#include "distributions/RandomNumberGenerator.h"

UniformDistribution::UniformDistribution(const double* lowerBound, const double* upperBound)
    : lower(lowerBound), upper(upperBound), value(nullptr) {}

UniformDistribution::~UniformDistribution() {}

void UniformDistribution::setValue(const double* v) { value = v; }

double UniformDistribution::lnProbability() const {
    if (value == nullptr) return std::numeric_limits<double>::quiet_NaN();
    const double x = *value;
    if (x < *lower) return std::numeric_limits<double>::quiet_NaN();
    if (x > *upper) return std::numeric_limits<double>::quiet_NaN();
    // Bounds 0 and 100 give -ln 100, about -4.605, wherever the value lies between them.
    return -std::log(*upper - *lower);
}

double* UniformDistribution::rv(RandomNumberGenerator* rng) {
    const double lo = *lower;
    const double hi = *upper;
    const double u = rng->uniform01();
    // On bounds 0 and 100, u = 0.25 gives 25.
    return new double((hi - lo) * u + lo);
}
