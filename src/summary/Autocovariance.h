#ifndef QUORVANTA_SUMMARY_AUTOCOVARIANCE_H
#define QUORVANTA_SUMMARY_AUTOCOVARIANCE_H

#include <vector>

// The lagged sums of products of a trace about its mean, for every lag at once.
//
// For values x of length n with mean m, sums(x)[k] = sum over i of (x[i] - m) (x[i + k] - m),
// k = 0 .. n - 1. They are computed through a fast Fourier transform of the centred trace padded
// with zeros to a power of two at least 2 n (so no product wraps around), which costs
// O(n log n) where the plain sums would cost O(n^2); they agree with the plain sums within a few
// units of rounding of sums(x)[0]. A trace whose values are all equal has sums of exactly zero.
class Autocovariance {
  public:
    static std::vector<double> sums(const std::vector<double>& x);
    // The sums of two traces of equal length at once, through one transform of the complex
    // trace x + i y (whose spectrum holds both real traces' spectra): half the work of two
    // calls, with results that agree with them within rounding.
    static void sums(const std::vector<double>& x, const std::vector<double>& y,
                     std::vector<double>& xSums, std::vector<double>& ySums);
};

#endif
