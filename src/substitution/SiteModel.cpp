/*
 * Turns a shape alpha, a category count and an invariable proportion into the rates and weights of
 * a site model. setParameters checks its arguments, has gammaRates fill a local buffer with rates
 * of mean 1, then scales them to make room for the invariable class. The members are written only
 * after the checks have passed, so a refused call leaves the earlier model whole.
 */
#include "substitution/SiteModel.h"

#include <boost/math/policies/policy.hpp>
#include <boost/math/special_functions/gamma.hpp>
#include <cmath>

namespace {

// Results are reported through return values, never by an exception: an underflowing quantile
// of a tiny alpha is 0, which is its value to double precision.
using NoThrow = boost::math::policies::policy<
    boost::math::policies::domain_error<boost::math::policies::ignore_error>,
    boost::math::policies::pole_error<boost::math::policies::ignore_error>,
    boost::math::policies::overflow_error<boost::math::policies::ignore_error>,
    boost::math::policies::underflow_error<boost::math::policies::ignore_error>,
    boost::math::policies::evaluation_error<boost::math::policies::ignore_error>,
    boost::math::policies::promote_double<false>>;

}  // namespace

SiteModel::SiteModel() : categories_(1), invariable_(0.0) {
    rates_[0] = 1.0;
    weights_[0] = 1.0;
}

bool SiteModel::setParameters(int categories, double alpha, double invariableProportion,
                              GammaRates method) {
    if (categories < 1 || categories > kMaxCategories) return false;
    // The comparisons are negated as a whole so that a NaN, for which they are false, is refused
    // too.
    if (categories > 1 && !(alpha > 0.0 && std::isfinite(alpha))) return false;
    if (!(invariableProportion >= 0.0 && invariableProportion < 1.0)) return false;
    double rates[kMaxCategories];
    if (categories == 1) {
        rates[0] = 1.0;
    } else {
        gammaRates(alpha, categories, method, rates);
    }
    const double variable = 1.0 - invariableProportion;
    // With 4 categories and a proportion of 0.2, each weight is 0.8 / 4 = 0.2 and each rate is
    // divided by 0.8, so the weighted mean is 4 * 0.2 / 0.8 = 1.
    const double weight = variable / categories;
    for (int i = 0; i < categories; ++i) {
        rates_[i] = rates[i] / variable;
        weights_[i] = weight;
    }
    categories_ = categories;
    invariable_ = invariableProportion;
    return true;
}

void SiteModel::gammaRates(double alpha, int k, GammaRates method, double* out) {
    if (method == GammaRates::kMean) {
        // b_i alpha = P^-1(alpha, i/k) is the boundary of Gamma(alpha, 1), where the mean of the
        // interval is read as P(alpha + 1, .) of the same point.
        double lowerP = 0.0;
        for (int i = 0; i < k; ++i) {
            // The last boundary is infinite, so its P is set to 1 and not computed. The
            // differences then telescope, and the rates add up to k * (1 - 0) = k.
            const double upperP =
                i + 1 == k ? 1.0
                           : boost::math::gamma_p(
                                 alpha + 1.0,
                                 boost::math::gamma_p_inv(alpha, static_cast<double>(i + 1) / k, NoThrow()),
                                 NoThrow());
            out[i] = k * (upperP - lowerP);
            lowerP = upperP;
        }
        return;
    }
    double sum = 0.0;
    for (int i = 0; i < k; ++i) {
        const double q = (2.0 * i + 1.0) / (2.0 * k);
        out[i] = boost::math::gamma_p_inv(alpha, q, NoThrow()) / alpha;
        sum += out[i];
    }
    // Dividing by a zero sum would give NaN. With k = 4 the limit is 0, 0, 0, 4, whose mean is
    // still 1.
    if (!(sum > 0.0)) {
        for (int i = 0; i < k; ++i) out[i] = i + 1 == k ? static_cast<double>(k) : 0.0;
        return;
    }
    const double mean = sum / k;
    for (int i = 0; i < k; ++i) out[i] /= mean;
}
