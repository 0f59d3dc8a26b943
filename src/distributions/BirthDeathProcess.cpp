#include "distributions/BirthDeathProcess.h"

#include <algorithm>
#include <cmath>

#include "distributions/RandomNumberGenerator.h"
#include "tree/TimeTree.h"

BirthDeathProcess::BirthDeathProcess(double diversification, double turnover,
                                     double samplingProportion)
    : r(diversification), a(turnover), rho(samplingProportion),
      c(1.0 - samplingProportion - turnover) {}

bool BirthDeathProcess::hasValidRates() const {
    return r > 0.0 && std::isfinite(r) && a >= 0.0 && a < 1.0 && rho > 0.0 && rho <= 1.0;
}

double BirthDeathProcess::lnZ(double t) const { return std::log(rho + c * std::exp(-r * t)); }

double BirthDeathProcess::lnDensity(const TimeTree& tree) const {
    if (std::isnan(r) || std::isnan(a) || std::isnan(rho)) return NAN;
    if (!hasValidRates()) return -INFINITY;
    const int n = tree.numberOfTips();
    double ln = (n - 1) * std::log(r * rho) + n * std::log(1.0 - a);
    for (int v = n; v < tree.numberOfNodes(); ++v) {
        const double t = tree.age(v);
        ln += -r * t - 2.0 * lnZ(t);
    }
    const double root = tree.height();
    return ln + (-r * root - lnZ(root));
}

double BirthDeathProcess::dLnDensity(double t, bool root) const {
    // z'(t) = -r c e^(-r t) / (rho + c e^(-r t))
    const double e = c * std::exp(-r * t);
    const double dz = -r * e / (rho + e);
    const double inner = -r - 2.0 * dz;
    return root ? inner - r - dz : inner;
}

double BirthDeathProcess::quantileBelowRoot(double u, double rootAge) const {
    // With w = e^(-r s), the integral of p1 from 0 to s is proportional to
    // G(s) = (1 - w) / (rho + c w) (no cancellation, c = 0 included); solving
    // G(s) = u G(T) for w gives w = (1 - k rho) / (1 + k c), k = u G(T).
    const double big = std::exp(-r * rootAge);
    const double k = u * (1.0 - big) / (rho + c * big);
    const double w = (1.0 - k * rho) / (1.0 + k * c);
    const double s = -std::log(w) / r;
    return s < 0.0 ? 0.0 : s > rootAge ? rootAge : s;
}

TimeTree BirthDeathProcess::simulate(const std::vector<std::string>& tipNames, double rootAge,
                                     RandomNumberGenerator& random) const {
    const int n = static_cast<int>(tipNames.size());
    const int gaps = n - 1;
    std::vector<double> depth(static_cast<std::size_t>(gaps));
    const int rootGap = std::min(gaps - 1, static_cast<int>(random.uniform01() * gaps));
    for (int g = 0; g < gaps; ++g) {
        if (g != rootGap) depth[g] = quantileBelowRoot(random.uniform01(), rootAge);
    }
    depth[rootGap] = rootAge;
    // place[i]: the tip standing at the line's place i.
    std::vector<int> place(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) place[i] = i;
    for (int i = n - 1; i > 0; --i) {
        const int j = std::min(i, static_cast<int>(random.uniform01() * (i + 1)));
        std::swap(place[i], place[j]);
    }
    // The Cartesian tree of the depths (largest on top), built left to right with a stack of
    // the gaps on the right spine; gap g is inner node n + g. A gap without a left (right)
    // subtree of gaps has the tip at place g (g + 1) there.
    std::vector<int> left(static_cast<std::size_t>(gaps), -1), right(left);
    std::vector<int> spine;
    for (int g = 0; g < gaps; ++g) {
        int last = -1;
        while (!spine.empty() && depth[spine.back()] < depth[g]) {
            last = spine.back();
            spine.pop_back();
        }
        left[g] = last;
        if (!spine.empty()) right[spine.back()] = g;
        spine.push_back(g);
    }
    TimeTree tree(tipNames);
    for (int g = 0; g < gaps; ++g) {
        const int l = left[g] >= 0 ? n + left[g] : place[g];
        const int rr = right[g] >= 0 ? n + right[g] : place[g + 1];
        tree.setChildren(n + g, l, rr);
        tree.setAge(n + g, depth[g]);
    }
    tree.setRoot(n + spine.front());  // the deepest gap: rootGap, unless a draw ties with it
    return tree;
}
