/*
 * Computes rank-normalised split R-hat and effective sample sizes for the draws of several chains.
 * The public measures first reject undefined input, then send the chains through split(),
 * rankNormalise() and, for the spread, foldAboutMedian(), and hand the result to basicRhat() or
 * basicEss(); the tail size uses indicators of quantiles instead of ranks. NaN is the answer
 * wherever a statistic is undefined, and it is passed on rather than hidden. basicRhat() and
 * basicEss() take the chain length from the first chain, so they count on chains of equal length.
 * The steps work on copies and leave the caller's chains unchanged.
 */
#include "summary/ConvergenceDiagnostics.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include "summary/Autocovariance.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::size_t drawCount(const ConvergenceDiagnostics::Chains& chains) {
    std::size_t n = 0;
    for (const std::vector<double>& c : chains) n += c.size();
    return n;
}

// True where no statistic is defined: no draws, a draw that is not finite, or all draws equal
// within 2^-52 (an absolute tolerance, as the reference implementation has it).
bool undefined(const ConvergenceDiagnostics::Chains& chains) {
    // Starting at plus and minus infinity lets the first finite draw set both bounds.
    double low = std::numeric_limits<double>::infinity(), high = -low;
    bool any = false;
    for (const std::vector<double>& c : chains) {
        for (double v : c) {
            if (!std::isfinite(v)) return true;
            low = std::min(low, v);
            high = std::max(high, v);
            any = true;
        }
    }
    // Because the tolerance is absolute, draws of 0 and 1e-17 count as equal although they differ.
    return !any || !(std::fabs(high - low) >= DBL_EPSILON);
}

double mean(const std::vector<double>& x) {
    double s = 0.0;
    for (double v : x) s += v;
    return s / double(x.size());
}

// Sample variance with n - 1.
double variance(const std::vector<double>& x) {
    // Needs at least two values, since a single one gives 0 / 0. The callers check the number of
    // chains or draws before they get here.
    const double m = mean(x);
    double s = 0.0;
    for (double v : x) s += (v - m) * (v - m);
    return s / double(x.size() - 1);
}

double median(const ConvergenceDiagnostics::Chains& chains) {
    return ConvergenceDiagnostics::quantile(chains, 0.5);
}

}  // namespace

// Halving lets a drift within one chain show up as a difference between chains, and gives a single
// chain the two parts that basicRhat() needs.
ConvergenceDiagnostics::Chains ConvergenceDiagnostics::split(const Chains& chains) {
    Chains halves;
    for (const std::vector<double>& c : chains) {
        const std::size_t n = c.size();
        if (n < 2) {
            halves.push_back(c);
            continue;
        }
        // floor(n / 2) draws in each half; an odd chain's middle draw belongs to neither.
        const std::size_t half = n / 2;
        halves.emplace_back(c.begin(), c.begin() + std::ptrdiff_t(half));
        halves.emplace_back(c.end() - std::ptrdiff_t(half), c.end());
    }
    return halves;
}

// Pools all draws, replaces each by the normal quantile of its rank, and cuts the result back into
// chains of the original lengths. The draws must hold no NaN, which would break the ordering the
// sort relies on; the callers here test undefined() first.
ConvergenceDiagnostics::Chains ConvergenceDiagnostics::rankNormalise(const Chains& chains) {
    const std::size_t total = drawCount(chains);
    // Sorted (value, position) pairs; ties share their average rank, so the order among equal
    // values does not matter.
    std::vector<std::pair<double, std::size_t>> sorted;
    sorted.reserve(total);
    for (const std::vector<double>& c : chains) {
        // The size before the insertion is the draw's position in the pool, used below to put its
        // score back in place.
        for (double v : c) sorted.emplace_back(v, sorted.size());
    }
    std::sort(sorted.begin(), sorted.end());
    std::vector<double> z(total);
    const double offset = 3.0 / 8.0;
    // Each pass handles one run of ties. For 3, 5, 5, 9 the run i = 1, j = 2 shares rank 2.5, so u
    // = 2.125 / 4.25 = 0.5 and both fives score 0.
    for (std::size_t i = 0; i < total;) {
        std::size_t j = i;
        while (j + 1 < total && sorted[j + 1].first == sorted[i].first) ++j;
        // Ranks i + 1 .. j + 1 share their average.
        const double rank = 0.5 * (double(i + 1) + double(j + 1));
        // The offset keeps u strictly between 0 and 1, so that no score is infinite: with four
        // draws, ranks 1 and 4 give about 0.147 and 0.853.
        const double u = (rank - offset) / (double(total) - 2.0 * offset + 1.0);
        const double q = normalQuantile(u);
        for (std::size_t k = i; k <= j; ++k) z[sorted[k].second] = q;
        i = j + 1;
    }
    Chains result;
    std::size_t at = 0;
    for (const std::vector<double>& c : chains) {
        result.emplace_back(z.begin() + std::ptrdiff_t(at),
                            z.begin() + std::ptrdiff_t(at + c.size()));
        at += c.size();
    }
    return result;
}

// Chains with the same centre but different spread have similar means, which R-hat would miss. As
// distances from the pooled median their means differ, so the same statistic then detects it.
ConvergenceDiagnostics::Chains ConvergenceDiagnostics::foldAboutMedian(const Chains& chains) {
    const double m = median(chains);
    Chains folded = chains;
    for (std::vector<double>& c : folded) {
        for (double& v : c) v = std::fabs(v - m);
    }
    return folded;
}

double ConvergenceDiagnostics::quantile(const Chains& chains, double prob) {
    std::vector<double> pooled;
    pooled.reserve(drawCount(chains));
    for (const std::vector<double>& c : chains) pooled.insert(pooled.end(), c.begin(), c.end());
    const std::size_t n = pooled.size();
    if (n == 0) return kNaN;
    // Interpolates linearly between order statistics. For 5 draws and prob 0.05 the index is 0.2,
    // giving 0.8 of the smallest draw plus 0.2 of the next. prob must lie in 0 to 1, or the index
    // leaves the pool.
    const double index = double(n - 1) * prob;  // 0-based
    const double lowIndex = std::floor(index);
    const std::size_t lo = std::size_t(lowIndex);
    // The order statistics lo and lo + 1 without sorting everything.
    std::nth_element(pooled.begin(), pooled.begin() + std::ptrdiff_t(lo), pooled.end());
    const double q = pooled[lo];
    if (index > lowIndex) {
        // After nth_element nothing behind lo is smaller than pooled[lo], so the minimum there is
        // the next order statistic. A fractional index lies below n - 1, so that range is not
        // empty.
        const double next =
            *std::min_element(pooled.begin() + std::ptrdiff_t(lo) + 1, pooled.end());
        // Equal neighbours return the draw itself, as interpolating could round to a value
        // slightly below it and quantileEss() compares draws with q by <=.
        if (next != q) {
            const double h = index - lowIndex;
            return (1.0 - h) * q + h * next;
        }
    }
    return q;
}

double ConvergenceDiagnostics::basicRhat(const Chains& chains) {
    if (undefined(chains) || chains.size() < 2) return kNaN;
    const std::size_t n = chains[0].size();
    if (n < 2) return kNaN;
    std::vector<double> means, variances;
    for (const std::vector<double>& c : chains) {
        means.push_back(mean(c));
        variances.push_back(variance(c));
    }
    // The variance of the chain means, scaled by n, is set against the mean variance inside the
    // chains. With n = 100 a ratio of 1 gives exactly 1, and a ratio of 21 gives sqrt(120 / 100),
    // about 1.095. If within is 0 while the means differ, the result is infinity.
    const double between = double(n) * variance(means);
    const double within = mean(variances);
    return std::sqrt((between / within + double(n) - 1.0) / double(n));
}

// Divides the number of draws by tau, the autocorrelation time estimated from all chains together.
double ConvergenceDiagnostics::basicEss(const Chains& chains) {
    const std::size_t m = chains.size();
    if (m == 0) return kNaN;
    const std::size_t n = chains[0].size();
    // Also guarantees that lag 1, read below without a further test, exists.
    if (n < 3 || undefined(chains)) return kNaN;

    // The chains' autocovariances (each divided by n), averaged over the chains lag by lag.
    std::vector<double> acov(n, 0.0);
    std::vector<double> means;
    for (const std::vector<double>& c : chains) means.push_back(mean(c));
    // Chains in pairs, through one transform each pair; the lags summed in chain order.
    std::vector<double> first, second;
    // With five chains the pairs are (0, 1) and (2, 3), and chain 4 goes through the single-trace
    // overload.
    for (std::size_t c = 0; c < m; c += 2) {
        if (c + 1 < m) {
            Autocovariance::sums(chains[c], chains[c + 1], first, second);
        } else {
            first = Autocovariance::sums(chains[c]);
        }
        for (std::size_t k = 0; k < n; ++k) acov[k] += first[k] / double(n);
        if (c + 1 < m) {
            for (std::size_t k = 0; k < n; ++k) acov[k] += second[k] / double(n);
        }
    }
    for (double& a : acov) a /= double(m);

    // acov[0] is a variance with divisor n; the factor n / (n - 1) makes it the mean sample
    // variance within the chains.
    const double meanVar = acov[0] * double(n) / double(n - 1);
    double varPlus = meanVar * double(n - 1) / double(n);
    // Chains that disagree in their means enlarge varPlus, which raises every rho and so lowers
    // the effective size. A single chain has no such term.
    if (m > 1) varPlus += variance(means);

    // Geyer's initial positive sequence: rho at lags 0, 1, 2, ... while the sum of each pair
    // (2k, 2k + 1) is positive; a last pair that turns negative is left out.
    std::vector<double> rho(n, 0.0);
    std::size_t t = 0;
    double even = 1.0;
    rho[0] = even;
    double odd = 1.0 - (meanVar - acov[1]) / varPlus;
    rho[1] = odd;
    // The bound keeps the reads at t and t + 1 inside acov after t has advanced: n = 6 allows one
    // step, reading lags 2 and 3, and n = 5 allows none.
    while (t + 5 < n && !std::isnan(even + odd) && even + odd > 0.0) {
        t += 2;
        even = 1.0 - (meanVar - acov[t]) / varPlus;
        odd = 1.0 - (meanVar - acov[t + 1]) / varPlus;
        // A rejected pair keeps its zeros in rho, but t has already moved on to it, so maxT points
        // at that pair.
        if (even + odd >= 0.0) {
            rho[t] = even;
            rho[t + 1] = odd;
        }
    }
    const std::size_t maxT = t;
    // A positive even lag of the last pair is kept even when the pair was rejected; it enters tau
    // once, not doubled. For pairs (1, 0.5), (0.3, 0.1), (0.05, -0.2), maxT is 4, the sum over
    // lags 0 to 3 is 1.9 and tau = -1 + 3.8 + 0.05 = 2.85.
    if (even > 0.0) rho[maxT] = even;

    // Geyer's initial monotone sequence: no pair may exceed the pair before it.
    for (t = 2; t + 2 <= maxT; t += 2) {
        if (rho[t] + rho[t + 1] > rho[t - 2] + rho[t - 1]) {
            // Both lags take half the previous pair's sum: after (0.5, 0.3), a pair (0.6, 0.4)
            // becomes (0.4, 0.4). Going left to right matters, since each pair is compared with
            // one already lowered.
            rho[t] = (rho[t - 2] + rho[t - 1]) / 2.0;
            rho[t + 1] = rho[t];
        }
    }

    const double draws = double(m) * double(n);
    double sum = 0.0;
    // Lag maxT is left out here because it is added singly below; the lower bound of 1 keeps lag 0
    // in the sum when maxT is 0.
    for (std::size_t k = 0; k < std::max<std::size_t>(maxT, 1); ++k) sum += rho[k];
    double tau = -1.0 + 2.0 * sum + rho[maxT];
    // Negative autocorrelation can bring tau below 1 and the effective size above the number of
    // draws. This floor caps it at draws * log10(draws), which is 3000 for 1000 draws.
    tau = std::max(tau, 1.0 / std::log10(draws));
    return draws / tau;
}

double ConvergenceDiagnostics::quantileEss(const Chains& chains, double prob) {
    if (undefined(chains)) return kNaN;
    // At prob 1 every draw would be <= q and the indicator constant, hence NaN. With 100 draws
    // 0.995 is used instead, index 98.505, which falls between the two largest draws.
    if (prob == 1.0) {
        const double n = double(drawCount(chains));
        prob = (n - 0.5) / n;
    }
    const double q = quantile(chains, prob);
    Chains indicator = chains;
    for (std::vector<double>& c : indicator) {
        for (double& v : c) v = v <= q ? 1.0 : 0.0;
    }
    // The quantile comes from all draws and only the indicators are split. If so many draws tie at
    // the maximum that q equals it, all indicators are 1 and the result is NaN.
    return basicEss(split(indicator));
}

ConvergenceDiagnostics::Result ConvergenceDiagnostics::all(const Chains& chains) {
    Result r{kNaN, kNaN, kNaN};
    if (undefined(chains)) return r;
    // Split and ranked once, then used for both the bulk R-hat and the bulk effective size.
    const Chains z = rankNormalise(split(chains));
    const double bulk = basicRhat(z);
    const double tail = basicRhat(rankNormalise(split(foldAboutMedian(chains))));
    // std::max could drop a NaN depending on the argument order, so both are tested. With draws
    // half 0 and half 1 the folded values are all 0.5 and tail is NaN; rhat then stays NaN while
    // the effective sizes are still computed.
    if (!std::isnan(bulk) && !std::isnan(tail)) r.rhat = std::max(bulk, tail);
    r.bulkEss = basicEss(z);
    r.tailEss = tailEss(chains);
    return r;
}

double ConvergenceDiagnostics::rhat(const Chains& chains) {
    if (undefined(chains)) return kNaN;
    const double bulk = basicRhat(rankNormalise(split(chains)));
    // Folding comes before splitting, so that the median is that of all draws, including an odd
    // chain's middle one.
    const double tail = basicRhat(rankNormalise(split(foldAboutMedian(chains))));
    if (std::isnan(bulk) || std::isnan(tail)) return kNaN;
    return std::max(bulk, tail);
}

double ConvergenceDiagnostics::bulkEss(const Chains& chains) {
    if (undefined(chains)) return kNaN;
    return basicEss(rankNormalise(split(chains)));
}

double ConvergenceDiagnostics::tailEss(const Chains& chains) {
    // The smaller of the effective sizes at the 5% and 95% quantiles counts, so one badly explored
    // tail is enough to lower the result.
    const double low = quantileEss(chains, 0.05), high = quantileEss(chains, 0.95);
    if (std::isnan(low) || std::isnan(high)) return kNaN;
    return std::min(low, high);
}

// Inverse of the standard normal distribution function, by one of three ratios of degree-7
// polynomials in nested form, chosen by how far p lies from 0.5.
double ConvergenceDiagnostics::normalQuantile(double p) {
    if (std::isnan(p) || p < 0.0 || p > 1.0) return kNaN;
    // The ends are answered directly, since the logarithm below would make r infinite and the
    // ratio NaN.
    if (p == 0.0) return -std::numeric_limits<double>::infinity();
    if (p == 1.0) return std::numeric_limits<double>::infinity();
    const double q = p - 0.5;
    double value;
    // Covers p from 0.075 to 0.925. As 0.425 squared is 0.180625, r runs from 0 at the edges to
    // 0.180625 in the middle; the factor q supplies the sign and gives exactly 0 at p = 0.5.
    if (std::fabs(q) <= 0.425) {
        const double r = 0.180625 - q * q;
        value =
            q *
            (((((((r * 2509.0809287301226727 + 33430.575583588128105) * r + 67265.770927008700853) *
                     r +
                 45921.953931549871457) *
                    r +
                13731.693765509461125) *
                   r +
               1971.5909503065514427) *
                  r +
              133.14166789178437745) *
                 r +
             3.387132872796366608) /
            (((((((r * 5226.495278852545925 + 28729.085735721942674) * r + 39307.89580009271061) *
                     r +
                 21213.794301586595867) *
                    r +
                5394.1960214247511077) *
                   r +
               687.1870074920579083) *
                  r +
              42.313330701600911252) *
                 r +
             1.0);
        return value;
    }
    // Works on the smaller tail probability, so both sides share the same polynomials. For p =
    // 0.025, r is sqrt(3.689), about 1.92, and the first branch applies; it reaches down to tails
    // of exp(-25), about 1.4e-11.
    double r = std::sqrt(-std::log(q < 0.0 ? p : 1.0 - p));
    if (r <= 5.0) {
        r -= 1.6;
        value = (((((((r * 7.7454501427834140764e-4 + 0.0227238449892691845833) * r +
                      0.24178072517745061177) *
                         r +
                     1.27045825245236838258) *
                        r +
                    3.64784832476320460504) *
                       r +
                   5.7694972214606914055) *
                      r +
                  4.6303378461565452959) *
                     r +
                 1.42343711074968357734) /
                (((((((r * 1.05075007164441684324e-9 + 5.475938084995344946e-4) * r +
                      0.0151986665636164571966) *
                         r +
                     0.14810397642748007459) *
                        r +
                    0.68976733498510000455) *
                       r +
                   1.6763848301838038494) *
                      r +
                  2.05319162663775882187) *
                     r +
                 1.0);
    } else {
        r -= 5.0;
        value = (((((((r * 2.01033439929228813265e-7 + 2.71155556874348757815e-5) * r +
                      0.0012426609473880784386) *
                         r +
                     0.026532189526576123093) *
                        r +
                    0.29656057182850489123) *
                       r +
                   1.7848265399172913358) *
                      r +
                  5.4637849111641143699) *
                     r +
                 6.6579046435011037772) /
                (((((((r * 2.04426310338993978564e-15 + 1.4215117583164458887e-7) * r +
                      1.8463183175100546818e-5) *
                         r +
                     7.868691311456132591e-4) *
                        r +
                    0.0148753612908506148525) *
                       r +
                   0.13692988092273580531) *
                      r +
                  0.59983220655588793769) *
                     r +
                 1.0);
    }
    // The tail ratios give a magnitude, and symmetry gives the sign: about -1.96 for p = 0.025 and
    // +1.96 for 0.975.
    return q < 0.0 ? -value : value;
}
