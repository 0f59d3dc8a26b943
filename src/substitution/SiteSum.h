#ifndef QUORVANTA_SUBSTITUTION_SITESUM_H
#define QUORVANTA_SUBSTITUTION_SITESUM_H

#include <cstddef>
#include <cstdint>
#include <vector>

// The log-likelihood of an alignment from the logarithms of its patterns' likelihoods, two
// ways:
// - exact(): the sites' logarithms added one by one in site order, the value a likelihood
//   returns (its bits those of a plain evaluation site by site). Each addition waits for the
//   one before, so on wide alignments this chain of additions is a sizeable part of an
//   evaluation (a sixth of a Jukes-Cantor run on 64 x 20,000).
// - bounded(): each pattern's logarithm times its count of sites, added over the patterns in
//   four independent running sums (no addition waits for its neighbour), with a bound on its
//   distance from exact(). Both are sums of the same N site terms in some order; recursive
//   summation of N terms is off the true sum by at most gamma(N) = N u / (1 - N u) times the
//   sum of their absolute values A (u = 2^-53, the unit round-off), and each product of a
//   pattern's count and logarithm adds at most u of its size. So
//     |bounded - exact| <= (gamma(N) + gamma(P + 1)) A,
//   P the patterns; the bound returned is (N + P + 4) 2^-52 A (A from the same loop) enlarged by
//   a hundredth, above that for every alignment of fewer than 2^40 sites. Not finite where a
//   logarithm is not.
// A sampler that needs the exact value only for the proposals it keeps can decide most of the
// others from bounded() (Chain::step).
class SiteSum {
  public:
    void reset(const std::vector<uint32_t>& patternOfSite, std::size_t patterns);

    double exact(const double* lnPatterns) const;
    double bounded(const double* lnPatterns, double& error) const;

  private:
    std::vector<uint32_t> patternOfSite;
    std::vector<double> counts;  // of each pattern's sites
};

#endif
