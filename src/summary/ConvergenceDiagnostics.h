#ifndef QUORVANTA_SUMMARY_CONVERGENCEDIAGNOSTICS_H
#define QUORVANTA_SUMMARY_CONVERGENCEDIAGNOSTICS_H

#include <vector>

// Convergence diagnostics of several chains of one parameter: the rank-normalised split R-hat,
// the bulk effective sample size and the tail effective sample size of Vehtari, Gelman,
// Simpson, Carpenter and Buerkner (2021), "Rank-normalization, folding, and localization: an
// improved R-hat for assessing convergence of MCMC", Bayesian Analysis 16(2).
//
// Chains are given as vectors of equal length (the caller cuts longer chains to the shortest).
// Every chain is split into its first and second half (the middle draw of an odd length left
// out), and the statistics are taken over the 2 M half-chains:
// - rank normalisation: the draws of all half-chains ranked together (ties get their average
//   rank r), each replaced by the standard normal quantile of (r - 3/8) / (S + 1/4), S draws;
// - R-hat = max(R-hat of the rank-normalised draws, R-hat of the rank-normalised draws folded
//   about their median, |x - median|), each sqrt(((N - 1) W + B) / (N W)) with N the half-chain
//   length, W the mean within-chain variance and B N times the variance of the chain means;
// - bulk ESS = ESS of the rank-normalised draws; tail ESS = the smaller ESS of the indicators
//   x <= q(0.05) and x <= q(0.95) (q the pooled quantile, interpolated as R's type 7);
// - ESS = S / tau, tau from the chains' mean autocovariances combined with the between-chain
//   variance, summed over Geyer's initial positive sequence of lag pairs made monotone, and
//   bounded below by 1 / log10(S).
// Where a statistic is undefined (fewer than 3 draws per half-chain for an ESS; a value that is
// not finite; all draws equal within one unit of double rounding, 2^-52) the result is NaN.
class ConvergenceDiagnostics {
  public:
    using Chains = std::vector<std::vector<double>>;

    struct Result {
        double rhat, bulkEss, tailEss;
    };
    // All three, sharing the ranking of the split chains.
    static Result all(const Chains& chains);

    static double rhat(const Chains& chains);
    static double bulkEss(const Chains& chains);
    static double tailEss(const Chains& chains);

    // The building blocks, for the tests and for anyone who wants one part.
    static Chains split(const Chains& chains);
    static Chains rankNormalise(const Chains& chains);
    static Chains foldAboutMedian(const Chains& chains);
    // R-hat and ESS of chains as they are (neither split nor ranked).
    static double basicRhat(const Chains& chains);
    static double basicEss(const Chains& chains);
    // ESS of the indicator x <= q(prob) over the split chains.
    static double quantileEss(const Chains& chains, double prob);
    // The pooled quantile of all draws, interpolated between order statistics (R's type 7).
    static double quantile(const Chains& chains, double prob);
    // The standard normal quantile (Wichura's algorithm AS 241, relative error about 1e-16).
    static double normalQuantile(double p);
};

#endif
