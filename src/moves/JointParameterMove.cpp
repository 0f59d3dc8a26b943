/*
 * Moves several parameters together in unconstrained coordinates: a proposal maps the blocks'
 * values to real numbers, draws a new point there, writes it back through the inverse map and
 * corrects the ratio for the change of volume. While adapting, the starting points also feed
 * running sums, from which a mean and a Cholesky factor are fitted window by window. The fit
 * shapes either a random walk or draws that ignore the current point; before the first fit each
 * coordinate takes its own small step. New values are written in place, so undo depends on the
 * copy that propose takes first.
 */
#include "moves/JointParameterMove.h"

#include <algorithm>
#include <cmath>

#include "moves/ReplayableRandom.h"

namespace {
// The first window is the larger of this and kWindowPerDimension times d: 100 samples up to d = 5,
// 160 at d = 8.
constexpr double kFirstWindow = 100.0;
constexpr double kWindowPerDimension = 20.0;
// fitted, dropped, window length, window count, windows done, since fit, undone, dimension
constexpr std::size_t kStateHead = 8;
constexpr double kDropBelow = 0.05;     // acceptance of a fit, over at least
constexpr double kDropAfter = 50.0;     // this many proposals
constexpr double kWalkScale = 2.38;     // / sqrt(d): adaptive Metropolis's scale for a normal target
constexpr double kUnfittedScale = 0.1;  // the walk's scale per coordinate before a fit

// L with L L' = a (d x d, row by row, symmetric); false where a is not positive definite.
bool cholesky(const std::vector<double>& a, int d, std::vector<double>& l) {
    // Reads only the lower triangle of a and leaves zeros above the diagonal of l. For a = (4 2; 2
    // 5) the rows of l are (2, 0) and (1, 2), since 2 / 2 = 1 and 5 - 1 * 1 = 4.
    l.assign(a.size(), 0.0);
    for (int i = 0; i < d; ++i) {
        for (int j = 0; j <= i; ++j) {
            double s = a[i * d + j];
            for (int k = 0; k < j; ++k) s -= l[i * d + k] * l[j * d + k];
            if (i == j) {
                // Written as a negation so that NaN is refused too. A coordinate that never varied
                // in the window gives a zero here.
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

JointParameterMove::JointParameterMove(std::string name, double weight, std::vector<Block> b,
                                       unsigned changes, Proposal how)
    : Move(std::move(name), weight, 1.0, true),
      blocks(std::move(b)),
      changed(changes),
      kind(how) {
    // Coordinates and stored numbers differ for a simplex: four proportions give three
    // coordinates, yet all four must be kept for undo.
    std::size_t values = 0;
    for (const Block& block : blocks) {
        d += block.kind == Kind::kSimplex ? block.count - 1 : 1;
        values += static_cast<std::size_t>(block.count);
    }
    old.resize(values);
    const std::size_t n = static_cast<std::size_t>(d);
    for (auto* v : {&centre, &sums, &y, &proposal, &z, &solved}) v->assign(n, 0.0);
    for (auto* v : {&factor, &products}) v->assign(n * n, 0.0);
    windowLength = std::max(kFirstWindow, kWindowPerDimension * d);
}

// Logs for positive values, logits for the unit interval, log ratios to the last entry for a
// simplex: (0.5, 0.25, 0.25) gives (ln 2, 0). The bounds are strict because a value on the
// boundary would map to infinity.
bool JointParameterMove::toCoordinates(std::vector<double>& out) const {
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

// Writes straight into the blocks' values, so a false return can leave some of them already
// changed until undo restores them.
bool JointParameterMove::fromCoordinates(const std::vector<double>& in) {
    std::size_t k = 0;
    for (const Block& b : blocks) {
        double* x = b.values;
        switch (b.kind) {
            case Kind::kPositive:
                x[0] = std::exp(in[k++]);
                if (!(x[0] > 0.0 && x[0] < INFINITY)) return false;
                break;
            case Kind::kUnitInterval:
                // Far out, the result rounds onto the boundary: at -800 the exponential overflows
                // and x is 0, at 40 the sum rounds to 1 and x is 1. Both fail the next test.
                x[0] = 1.0 / (1.0 + std::exp(-in[k++]));
                if (!(x[0] > 0.0 && x[0] < 1.0)) return false;
                break;
            case Kind::kSimplex: {
                // x_i = e^(y_i) / (1 + sum_j e^(y_j)), x_K = 1 / (1 + ...), every exponent
                // shifted by the largest of 0 and the y's, so that none overflows.
                const int last = b.count - 1;
                // For (ln 2, 0) top is ln 2 and total is 0.5 + 1 + 0.5 = 2, which gives back (0.5,
                // 0.25, 0.25).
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

// ln |dx / dy| at the blocks' present values: x for a log, x (1 - x) for a logit, the product of
// all K entries for a simplex with its K - 1 log ratios.
double JointParameterMove::lnJacobian() const {
    double ln = 0.0;
    for (const Block& b : blocks) {
        const double* x = b.values;
        switch (b.kind) {
            case Kind::kPositive:
                ln += std::log(x[0]);
                break;
            case Kind::kUnitInterval:
                ln += std::log(x[0]) + std::log1p(-x[0]);
                break;
            case Kind::kSimplex:
                for (int i = 0; i < b.count; ++i) ln += std::log(x[i]);
                break;
        }
    }
    return ln;
}

double JointParameterMove::lnProposal(const std::vector<double>& at) const {
    // (y - m)' S^-1 (y - m) = |u|^2 with L u = y - m, by forward substitution.
    double squares = 0.0;
    for (int i = 0; i < d; ++i) {
        double s = at[i] - centre[i];
        for (int k = 0; k < i; ++k) s -= factor[i * d + k] * solved[k];
        solved[i] = s / factor[i * d + i];
        squares += solved[i] * solved[i];
    }
    // The log density of a multivariate t without its constant and the determinant of the factor.
    // These cancel only in a difference of two calls made under the same fit.
    return -0.5 * (kDegreesOfFreedom + d) * std::log1p(squares / kDegreesOfFreedom);
}

void JointParameterMove::observe(const std::vector<double>& at) {
    for (int i = 0; i < d; ++i) {
        sums[i] += at[i];
        // The lower triangle is enough; fit mirrors it.
        for (int j = 0; j <= i; ++j) products[i * d + j] += at[i] * at[j];
    }
    windowCount += 1.0;
    if (windowCount < windowLength) return;
    // The walk's shape from everything after its first window; the independence proposal's
    // from this window alone.
    const bool fitted = fit();
    // A walk with a first window of 100 drops those samples, fits again at 200 later ones, then at
    // 400 counting the same 200, and so on. The sums are cleared even when the fit failed.
    if (kind == Proposal::kIndependent || windowsDone == 0.0) {
        std::fill(sums.begin(), sums.end(), 0.0);
        std::fill(products.begin(), products.end(), 0.0);
        windowCount = 0.0;
    }
    if (kind == Proposal::kIndependent && fitted) sinceFit = undoneSinceFit = 0.0;
    windowsDone += 1.0;
    windowLength *= 2.0;
}

void JointParameterMove::setAdapting(bool on) {
    // Acts only on the change from on to off. A last fit that fails falls through to the test for
    // dropping.
    if (adapting && !on && kind == Proposal::kIndependent) {
        // The burn-in's last part, where it is long enough to say more than the window before
        // it; else the last fit, unless the chain all but never took its proposals.
        if (windowCount >= 0.25 * windowLength &&
            windowCount >= std::max(kFirstWindow, kWindowPerDimension * d) && fit()) {
            sinceFit = undoneSinceFit = 0.0;
        } else if (hasFit && sinceFit >= kDropAfter &&
                   (sinceFit - undoneSinceFit) < kDropBelow * sinceFit) {
            // With 100 proposals since the fit and 96 undone, 4 were accepted, below 0.05 * 100 =
            // 5, so the move is dropped and propose refuses from then on.
            isDropped = true;
        }
    }
    adapting = on;
}

// Mean and sample covariance from the running sums. The centre and factor are replaced only once
// the factorisation succeeds, so a failure keeps the previous fit in use.
bool JointParameterMove::fit() {
    std::vector<double> mean(static_cast<std::size_t>(d)), covariance(products.size());
    for (int i = 0; i < d; ++i) mean[i] = sums[i] / windowCount;
    for (int i = 0; i < d; ++i) {
        for (int j = 0; j <= i; ++j) {
            const double c = (products[i * d + j] - windowCount * mean[i] * mean[j]) /
                             (windowCount - 1.0);
            covariance[i * d + j] = c;
            covariance[j * d + i] = c;
        }
    }
    std::vector<double> l;
    if (!cholesky(covariance, d, l)) return false;
    centre = mean;
    factor = l;
    hasFit = true;
    if (kind == Proposal::kIndependent) setTunable(false);  // the walk's step is not used again
    return true;
}

double JointParameterMove::propose(ReplayableRandom& random) {
    // Copied before any early return, so that undo always writes back the values this call started
    // from.
    std::size_t k = 0;
    for (const Block& b : blocks) {
        for (int i = 0; i < b.count; ++i) old[k++] = b.values[i];
    }
    if (isDropped) return -INFINITY;
    if (!toCoordinates(y)) return -INFINITY;
    if (adapting) {
        observe(y);
        sinceFit += 1.0;  // after observe, which may fit anew: this proposal is the new fit's
    }
    // Has to be taken here, because fromCoordinates overwrites the values lnJacobian reads.
    const double before = lnJacobian();
    double lnRatio = 0.0;
    if (hasFit && kind == Proposal::kIndependent) {
        // z ~ N(0, I) and w = chi-squared(nu) / nu from a Gamma(nu / 2, 1) draw.
        for (int i = 0; i < d; ++i) z[i] = random.normal();
        const double w = 2.0 * random.gamma(0.5 * kDegreesOfFreedom) / kDegreesOfFreedom;
        // One scale shared by all coordinates makes the draw a multivariate t, the density
        // lnProposal evaluates; a separate one for each would not match it.
        const double scale = 1.0 / std::sqrt(w);
        for (int i = 0; i < d; ++i) {
            double s = centre[i];
            for (int j = 0; j <= i; ++j) s += factor[i * d + j] * z[j] * scale;
            proposal[i] = s;
        }
        // The draw does not depend on y, so the ratio is the density of going back to y over that
        // of the new point. Both use the fit that was current for the draw, as observe ran
        // earlier.
        lnRatio = lnProposal(y) - lnProposal(proposal);
    } else if (hasFit) {
        for (int i = 0; i < d; ++i) z[i] = random.normal();
        // At step size 1 and d = 4 the factor is scaled by 2.38 / 2 = 1.19. The step is symmetric,
        // so lnRatio stays 0.
        const double scale = stepSize() * kWalkScale / std::sqrt(static_cast<double>(d));
        for (int i = 0; i < d; ++i) {
            double s = 0.0;
            for (int j = 0; j <= i; ++j) s += factor[i * d + j] * z[j];
            proposal[i] = y[i] + scale * s;
        }
    } else {
        for (int i = 0; i < d; ++i) {
            proposal[i] = y[i] + stepSize() * kUnfittedScale * random.normal();
        }
    }
    if (!fromCoordinates(proposal)) return -INFINITY;
    const double ratio = lnRatio + lnJacobian() - before;
    return std::isfinite(ratio) ? ratio : -INFINITY;
}

void JointParameterMove::undo() {
    // sinceFit less this count is the number of accepted proposals that setAdapting judges the fit
    // by.
    if (adapting) undoneSinceFit += 1.0;
    std::size_t k = 0;
    for (const Block& b : blocks) {
        for (int i = 0; i < b.count; ++i) b.values[i] = old[k++];
    }
}

// The head's order and the order of the four vectors must match what setTuningState reads.
std::vector<double> JointParameterMove::tuningState() const {
    std::vector<double> state{hasFit ? 1.0 : 0.0, isDropped ? 1.0 : 0.0, windowLength,
                              windowCount, windowsDone, sinceFit, undoneSinceFit,
                              static_cast<double>(d)};
    for (const auto* v : {&centre, &factor, &sums, &products}) {
        state.insert(state.end(), v->begin(), v->end());
    }
    return state;
}

bool JointParameterMove::setTuningState(const std::vector<double>& state) {
    const std::size_t n = static_cast<std::size_t>(d);
    // All checks come before the first assignment, so a refused state changes nothing. For d = 2
    // the length must be 8 + 4 + 8 = 20.
    if (state.size() != kStateHead + 2 * n + 2 * n * n) return false;
    for (std::size_t flag : {0, 1}) {
        if (state[flag] != 0.0 && state[flag] != 1.0) return false;
    }
    if (state[7] != static_cast<double>(d)) return false;
    hasFit = state[0] == 1.0;
    isDropped = state[1] == 1.0;
    windowLength = state[2];
    windowCount = state[3];
    windowsDone = state[4];
    sinceFit = state[5];
    undoneSinceFit = state[6];
    // Not stored but derived again: an independence proposal with a fit has no step to tune.
    setTunable(kind == Proposal::kWalk || !hasFit);
    auto from = state.begin() + static_cast<long>(kStateHead);
    for (auto* v : {&centre, &factor, &sums, &products}) {
        std::copy(from, from + static_cast<long>(v->size()), v->begin());
        from += static_cast<long>(v->size());
    }
    return true;
}
