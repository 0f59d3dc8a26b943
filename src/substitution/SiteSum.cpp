/*
 * Adds the logarithms of pattern likelihoods over an alignment, either site by site or weighted by
 * pattern counts. reset must run before either sum, since both the site list and the counts come
 * from it.
 */
#include "substitution/SiteSum.h"

#include <cmath>
#include <limits>

void SiteSum::reset(const std::vector<uint32_t>& sites, std::size_t patterns) {
    patternOfSite = sites;
    counts.assign(patterns, 0.0);
    for (uint32_t p : patternOfSite) counts[p] += 1.0;
}

double SiteSum::exact(const double* lnPatterns) const {
    double lnL = 0.0;
    for (uint32_t p : patternOfSite) lnL += lnPatterns[p];
    return lnL;
}

double SiteSum::bounded(const double* lnPatterns, double& error) const {
    // Four running sums of the terms and four of their sizes, so that the additions of one
    // pattern do not wait for the last pattern's.
    const std::size_t n = counts.size();
    double s[4] = {0.0, 0.0, 0.0, 0.0}, a[4] = {0.0, 0.0, 0.0, 0.0};
    std::size_t p = 0;
    for (; p + 4 <= n; p += 4) {
        for (std::size_t k = 0; k < 4; ++k) {
            const double term = counts[p + k] * lnPatterns[p + k];
            s[k] += term;
            a[k] += std::fabs(term);
        }
    }
    // The patterns left over go to the first sum: with n = 10, the loop above takes 0 to 7 and
    // this one 8 and 9.
    for (; p < n; ++p) {
        const double term = counts[p] * lnPatterns[p];
        s[0] += term;
        a[0] += std::fabs(term);
    }
    const double sum = (s[0] + s[1]) + (s[2] + s[3]);
    const double size = (a[0] + a[1]) + (a[2] + a[3]);
    const double terms = static_cast<double>(patternOfSite.size() + n + 4);
    // An infinite or NaN logarithm makes size non-finite, even with a count of 0 (0 times infinity
    // is NaN), and the infinite error tells the caller that the sum decides nothing.
    error = std::isfinite(size) ? 1.01 * terms * std::ldexp(size, -52)
                                : std::numeric_limits<double>::infinity();
    return sum;
}
