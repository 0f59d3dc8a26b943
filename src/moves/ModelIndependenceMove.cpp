/*
 * Proposes new values for all blocks at once: maps them to unbounded coordinates, draws there, and
 * maps back in place through the blocks' pointers. While adapting, propose() first adds its
 * starting point to running sums, and when a window fills, fitWindow() turns them into a centre
 * and a Cholesky factor. Until a first fit succeeds the draw is a normal random walk step;
 * afterwards it comes from a Student t around the fitted centre, whatever the current point.
 * undo() relies on the copy the latest propose() saved. The fit, the sums and the window counters
 * together make up the tuning state.
 */
#include "moves/ModelIndependenceMove.h"

#include <algorithm>
#include <cmath>

#include "moves/ReplayableRandom.h"

namespace {
constexpr double kFirstWindow = 100.0;
constexpr double kWindowPerDimension = 20.0;
constexpr std::size_t kStateHead = 4;  // fitted, window length, window count, dimension

// L with L L' = a (d x d, row by row, symmetric); false where a is not positive definite.
bool cholesky(const std::vector<double>& a, int d, std::vector<double>& l) {
    l.assign(a.size(), 0.0);
    for (int i = 0; i < d; ++i) {
        for (int j = 0; j <= i; ++j) {
            double s = a[i * d + j];
            for (int k = 0; k < j; ++k) s -= l[i * d + k] * l[j * d + k];
            if (i == j) {
                // A pivot of 0 or below means there is no factor; the negated test also catches
                // NaN.
                if (!(s > 0.0) || !std::isfinite(s)) return false;
                l[i * d + i] = std::sqrt(s);
            } else {
                l[i * d + j] = s / l[j * d + j];
            }
        }
    }
    return true;
}
}  // namespace

ModelIndependenceMove::ModelIndependenceMove(std::string name, double weight,
                                             std::vector<Block> b, unsigned changes,
                                             double stepSize)
    : Move(std::move(name), weight, stepSize, true), blocks(std::move(b)), changed(changes) {
    std::size_t values = 0;
    for (const Block& block : blocks) {
        // A simplex of K values has K - 1 free coordinates, so four frequencies add 3 to d but 4
        // to the saved values.
        d += block.kind == Kind::kSimplex ? block.count - 1 : 1;
        values += static_cast<std::size_t>(block.count);
    }
    old.resize(values);
    const std::size_t n = static_cast<std::size_t>(d);
    for (auto* v : {&centre, &sums, &y, &proposal, &z, &solved}) v->assign(n, 0.0);
    for (auto* v : {&factor, &products}) v->assign(n * n, 0.0);
    // At least 20 points per dimension: 100 when d is 3, 160 when d is 8.
    windowLength = std::max(kFirstWindow, kWindowPerDimension * d);
}

bool ModelIndependenceMove::toCoordinates(std::vector<double>& out) const {
    std::size_t k = 0;
    for (const Block& b : blocks) {
        const double* x = b.values;
        switch (b.kind) {
            case Kind::kPositive:
                if (!(x[0] > 0.0 && x[0] < INFINITY)) return false;
                out[k++] = std::log(x[0]);
                break;
            case Kind::kUnitInterval:
                if (!(x[0] > 0.0 && x[0] < 1.0)) return false;
                out[k++] = std::log(x[0] / (1.0 - x[0]));
                break;
            case Kind::kSimplex:
                for (int i = 0; i < b.count; ++i) {
                    if (!(x[i] > 0.0 && x[i] < INFINITY)) return false;
                }
                for (int i = 0; i + 1 < b.count; ++i) out[k++] = std::log(x[i] / x[b.count - 1]);
                break;
        }
    }
    return true;
}

// Writes straight into the live values, so a false return can leave some of them changed until
// undo() restores them.
bool ModelIndependenceMove::fromCoordinates(const std::vector<double>& in) {
    std::size_t k = 0;
    for (const Block& b : blocks) {
        double* x = b.values;
        switch (b.kind) {
            case Kind::kPositive:
                x[0] = std::exp(in[k++]);
                if (!(x[0] > 0.0 && x[0] < INFINITY)) return false;
                break;
            case Kind::kUnitInterval:
                x[0] = 1.0 / (1.0 + std::exp(-in[k++]));
                if (!(x[0] > 0.0 && x[0] < 1.0)) return false;
                break;
            case Kind::kSimplex: {
                // x_i = e^(y_i) / (1 + sum_j e^(y_j)), x_K = 1 / (1 + ...), every exponent
                // shifted by the largest of 0 and the y's, so that none overflows.
                const int last = b.count - 1;
                // For y = (0, 0, 0) the total is 4 and all four values are 1/4. For y = (1000, 0)
                // top is 1000 and the first value is 1, while the other two underflow to 0 and the
                // result is refused below.
                double top = 0.0;
                for (int i = 0; i < last; ++i) top = std::max(top, in[k + i]);
                double total = std::exp(-top);
                for (int i = 0; i < last; ++i) total += std::exp(in[k + i] - top);
                for (int i = 0; i < last; ++i) x[i] = std::exp(in[k + i] - top) / total;
                x[last] = std::exp(-top) / total;
                k += static_cast<std::size_t>(last);
                for (int i = 0; i < b.count; ++i) {
                    if (!(x[i] > 0.0)) return false;
                }
                break;
            }
        }
    }
    return true;
}

double ModelIndependenceMove::lnJacobian() const {
    double ln = 0.0;
    for (const Block& b : blocks) {
        const double* x = b.values;
        switch (b.kind) {
            case Kind::kPositive:
                ln += std::log(x[0]);
                break;
            case Kind::kUnitInterval:
                // log1p keeps ln(1 - x) accurate when x is tiny.
                ln += std::log(x[0]) + std::log1p(-x[0]);
                break;
            case Kind::kSimplex:
                for (int i = 0; i < b.count; ++i) ln += std::log(x[i]);
                break;
        }
    }
    return ln;
}

double ModelIndependenceMove::lnProposal(const std::vector<double>& at) const {
    // (y - m)' S^-1 (y - m) = |u|^2 with L u = y - m, by forward substitution.
    double squares = 0.0;
    // solved is scratch space that every call overwrites. The division needs a fitted factor,
    // whose diagonal cholesky() made positive.
    for (int i = 0; i < d; ++i) {
        double s = at[i] - centre[i];
        for (int k = 0; k < i; ++k) s -= factor[i * d + k] * solved[k];
        solved[i] = s / factor[i * d + i];
        squares += solved[i] * solved[i];
    }
    return -0.5 * (kDegreesOfFreedom + d) * std::log1p(squares / kDegreesOfFreedom);
}

void ModelIndependenceMove::observe(const std::vector<double>& at) {
    for (int i = 0; i < d; ++i) {
        sums[i] += at[i];
        // Only the lower triangle is summed; fitWindow() mirrors it.
        for (int j = 0; j <= i; ++j) products[i * d + j] += at[i] * at[j];
    }
    windowCount += 1.0;
    if (windowCount < windowLength) return;
    fitWindow();
    // The length doubles even if the window gave no factor: 100, 200, 400 and so on when d is 3.
    windowLength *= 2.0;
}

// Only a change from on to off can fit here. windowLength was doubled when the previous window
// ended, so a quarter of it is half that window: with 800 under way, at least 200 points are
// needed.
void ModelIndependenceMove::setAdapting(bool on) {
    // The burn-in's last part, where it is long enough to say more than the window before it.
    if (adapting && !on && windowCount >= 0.25 * windowLength &&
        windowCount >= std::max(kFirstWindow, kWindowPerDimension * d)) {
        fitWindow();
    }
    adapting = on;
}

void ModelIndependenceMove::fitWindow() {
    std::vector<double> mean(static_cast<std::size_t>(d)), covariance(products.size());
    for (int i = 0; i < d; ++i) mean[i] = sums[i] / windowCount;
    for (int i = 0; i < d; ++i) {
        for (int j = 0; j <= i; ++j) {
            // Sample covariance from the sums: the values 1, 2, 3 have sum 6, squares 14 and mean
            // 2, giving (14 - 12) / 2 = 1.
            const double c = (products[i * d + j] - windowCount * mean[i] * mean[j]) /
                             (windowCount - 1.0);
            covariance[i * d + j] = c;
            covariance[j * d + i] = c;
        }
    }
    std::vector<double> l;
    if (cholesky(covariance, d, l)) {
        centre = mean;
        factor = l;
        hasFit = true;
    }
    // The window restarts even when no factor was found; an earlier fit then stays in use.
    std::fill(sums.begin(), sums.end(), 0.0);
    std::fill(products.begin(), products.end(), 0.0);
    windowCount = 0.0;
}

double ModelIndependenceMove::propose(ReplayableRandom& random) {
    // Saved before anything can fail, so undo() also works after an impossible proposal.
    std::size_t k = 0;
    for (const Block& b : blocks) {
        for (int i = 0; i < b.count; ++i) old[k++] = b.values[i];
    }
    if (!toCoordinates(y)) return -INFINITY;
    // This may refit or make the first fit, so it comes before hasFit is read; the draw and both
    // densities below then use the same centre and factor.
    if (adapting) observe(y);
    const double before = lnJacobian();
    double lnRatio = 0.0;
    if (hasFit) {
        // z ~ N(0, I) and w = chi-squared(nu) / nu from a Gamma(nu / 2, 1) draw.
        for (int i = 0; i < d; ++i) z[i] = random.normal();
        // One w scales the whole vector, which makes the draw a multivariate t rather than d
        // separate ones.
        const double w = 2.0 * random.gamma(0.5 * kDegreesOfFreedom) / kDegreesOfFreedom;
        const double scale = 1.0 / std::sqrt(w);
        for (int i = 0; i < d; ++i) {
            double s = centre[i];
            for (int j = 0; j <= i; ++j) s += factor[i * d + j] * z[j] * scale;
            proposal[i] = s;
        }
        // Current point minus proposed point: a move to where the fit is denser gets a negative
        // term, offsetting how often it is proposed.
        lnRatio = lnProposal(y) - lnProposal(proposal);
    } else {
        for (int i = 0; i < d; ++i) proposal[i] = y[i] + stepSize() * random.normal();
    }
    if (!fromCoordinates(proposal)) return -INFINITY;
    const double ratio = lnRatio + lnJacobian() - before;
    // An infinite or NaN ratio becomes a refusal, so it cannot reach the acceptance test.
    return std::isfinite(ratio) ? ratio : -INFINITY;
}

void ModelIndependenceMove::undo() {
    std::size_t k = 0;
    for (const Block& b : blocks) {
        for (int i = 0; i < b.count; ++i) b.values[i] = old[k++];
    }
}

std::vector<double> ModelIndependenceMove::tuningState() const {
    std::vector<double> state{hasFit ? 1.0 : 0.0, windowLength, windowCount,
                              static_cast<double>(d)};
    for (const auto* v : {&centre, &factor, &sums, &products}) {
        state.insert(state.end(), v->begin(), v->end());
    }
    return state;
}

bool ModelIndependenceMove::setTuningState(const std::vector<double>& state) {
    const std::size_t n = static_cast<std::size_t>(d);
    // With d = 3 the state holds 4 + 6 + 18 = 28 numbers. The checks come before the first write,
    // so a refused state leaves the move unchanged.
    if (state.size() != kStateHead + 2 * n + 2 * n * n) return false;
    if ((state[0] != 0.0 && state[0] != 1.0) || state[3] != static_cast<double>(d)) return false;
    hasFit = state[0] == 1.0;
    windowLength = state[1];
    windowCount = state[2];
    auto from = state.begin() + static_cast<long>(kStateHead);
    // Must follow the same order as tuningState(), since only position tells the vectors apart.
    for (auto* v : {&centre, &factor, &sums, &products}) {
        std::copy(from, from + static_cast<long>(v->size()), v->begin());
        from += static_cast<long>(v->size());
    }
    return true;
}
