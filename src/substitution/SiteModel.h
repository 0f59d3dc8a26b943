#ifndef QUORVANTA_SUBSTITUTION_SITEMODEL_H
#define QUORVANTA_SUBSTITUTION_SITEMODEL_H

// How the rate of evolution varies across sites: k categories of the discrete Gamma
// distribution with shape alpha (Yang 1994), and optionally a class of invariable sites.
//
// The Gamma(alpha, rate alpha) distribution (mean 1) is cut at its quantiles i/k into k intervals
// of equal probability; each category stands for one interval, with
// - kMean: the interval's mean, r_i = k [P(alpha + 1, b_i) - P(alpha + 1, b_i-1)], where b_i =
//   P^-1(alpha, i/k) (b_0 = 0, b_k = infinity) and P the regularised lower incomplete Gamma
//   function (as MrBayes, IQ-TREE and phangorn compute them); their mean is 1 up to round-off,
//   and they are not rescaled;
// - kMedian: the quantile at the interval's middle probability (2i - 1)/(2k), the rates then
//   divided by their mean so that it is 1 (as BEAST 2 computes them).
// Boost.Math's gamma_p_inv and gamma_p give the quantiles and P. Where alpha is so small that
// every quantile underflows to 0, the median rates are their limit: 0 for all categories but the
// last, whose rate is k.
//
// With a proportion p of invariable sites (rate 0, weight p), each of the k variable categories
// has weight (1 - p)/k and the rate r_i / (1 - p), so the mean rate over all sites stays 1.
//
// Invariants: rates() and weights() hold categoryCount() numbers, the weights and
// invariableWeight() sum to 1, and the weighted mean of the rates is 1; before the first
// setParameters the model has one category of rate 1 and no invariable sites. Nothing is
// allocated (at most kMaxCategories categories are held in place).
class SiteModel {
  public:
    enum class GammaRates { kMean, kMedian };
    static constexpr int kMaxCategories = 16;

    SiteModel();

    // categories 1 (no rate variation; alpha is not read) or 2 to kMaxCategories; alpha > 0 and
    // finite; invariableProportion in [0, 1). Returns false, changing nothing, otherwise.
    bool setParameters(int categories, double alpha, double invariableProportion,
                       GammaRates method = GammaRates::kMean);

    int categoryCount() const { return categories_; }
    const double* rates() const { return rates_; }
    const double* weights() const { return weights_; }
    // The weight of the invariable class, p (0 without one); its rate is 0.
    double invariableWeight() const { return invariable_; }

    // The k rates of the discrete Gamma with mean 1, without an invariable class, into out.
    // alpha > 0, 2 <= k <= kMaxCategories.
    static void gammaRates(double alpha, int k, GammaRates method, double* out);

  private:
    int categories_;
    double invariable_;
    double rates_[kMaxCategories];
    double weights_[kMaxCategories];
};

#endif
