#include "moves/HamiltonianAgeMove.h"

#include <cmath>

#include "moves/ReplayableRandom.h"
#include "substitution/AgeGradient.h"
#include "tree/TimeTree.h"

namespace {
constexpr double kFirstWindow = 50.0;
// The variance estimate of a window of k samples is shrunk towards kShrinkTarget with weight
// kShrink / (k + kShrink), so that a short window cannot set a mass of zero.
constexpr double kShrink = 5.0;
constexpr double kShrinkTarget = 1e-3;
constexpr double kStartInverseMass = 1e-2;
constexpr double kStartStep = 0.1;
}  // namespace

HamiltonianAgeMove::HamiltonianAgeMove(double weight, TimeTree* t, const Alignment* alignment,
                                       const double* lambda, const double* mu, int leapfrog)
    : Move("hamiltonian", weight, kStartStep, true),
      tree(t),
      birthRate(lambda),
      likelihood(std::make_unique<AgeGradient>(t, alignment, mu)),
      steps(leapfrog < 1 ? 1 : leapfrog) {
    const std::size_t nodes = static_cast<std::size_t>(tree->numberOfNodes());
    for (auto* v : {&oldAges, &eta, &momentum, &grad, &ageGrad, &total, &mean, &squares}) {
        v->assign(nodes, 0.0);
    }
    invMass.assign(nodes, kStartInverseMass);
    preorder.reserve(nodes);
    postorder.reserve(nodes);
}

HamiltonianAgeMove::~HamiltonianAgeMove() = default;

bool HamiltonianAgeMove::toCoordinates() {
    // Every parent before its children: the reverse of a post-order, tips left out.
    tree->postOrder(postorder);
    preorder.clear();
    for (std::size_t i = postorder.size(); i-- > 0;) {
        const int v = postorder[i];
        if (tree->isTip(v)) {
            if (tree->age(v) != 0.0) return false;
        } else {
            preorder.push_back(v);
        }
    }
    for (int v : preorder) {
        const double a = tree->age(v);
        if (v == tree->root()) {
            if (!(a > 0.0 && a < INFINITY)) return false;
            eta[v] = std::log(a);
        } else {
            const double r = a / tree->age(tree->parent(v));
            if (!(r > 0.0 && r < 1.0)) return false;
            eta[v] = std::log(r) - std::log1p(-r);
        }
    }
    return true;
}

bool HamiltonianAgeMove::toAges() {
    for (int v : preorder) {
        double a;
        if (v == tree->root()) {
            a = std::exp(eta[v]);
            if (!(a > 0.0 && a < INFINITY)) return false;
        } else {
            const double r = 1.0 / (1.0 + std::exp(-eta[v]));
            if (!(r > 0.0 && r < 1.0)) return false;
            a = r * tree->age(tree->parent(v));
            if (!(a > 0.0)) return false;
        }
        tree->setAge(v, a);
    }
    return true;
}

double HamiltonianAgeMove::lnJacobian() const {
    double sum = 0.0;
    for (int v : preorder) {
        if (v == tree->root()) {
            sum += std::log(tree->age(v));
        } else {
            const double parent = tree->age(tree->parent(v));
            const double r = tree->age(v) / parent;
            sum += std::log(parent) + std::log(r) + std::log1p(-r);
        }
    }
    return sum;
}

bool HamiltonianAgeMove::gradientAtTree() {
    if (!likelihood->gradient(ageGrad)) return false;
    const double lambda = *birthRate;
    const int root = tree->root();
    // d/dt_v of ln posterior + the part of ln|dt/d eta| written in ages (ln t_root and ln t_p
    // per inner child), other ages held: the tree length T has d T / d t_v = 2 at the root and
    // 1 elsewhere (two branches below, one above).
    for (int v : preorder) {
        const int innerChildren = !tree->isTip(tree->left(v)) + !tree->isTip(tree->right(v));
        const bool isRoot = v == root;
        total[v] = ageGrad[v] - lambda * (isRoot ? 2.0 : 1.0) +
                   (innerChildren + (isRoot ? 1.0 : 0.0)) / tree->age(v);
    }
    // Through t_v = r_v t_parent: children before parents, each adds its total times r_v to
    // its parent's.
    for (std::size_t i = preorder.size(); i-- > 0;) {
        const int v = preorder[i];
        if (v == root) continue;
        const int p = tree->parent(v);
        total[p] += total[v] * (tree->age(v) / tree->age(p));
    }
    for (int v : preorder) {
        double g;
        if (v == root) {
            g = total[v] * tree->age(v);
        } else {
            const double parent = tree->age(tree->parent(v));
            const double r = tree->age(v) / parent;
            g = total[v] * parent * r * (1.0 - r) + (1.0 - 2.0 * r);
        }
        if (!std::isfinite(g)) return false;
        grad[v] = g;
    }
    return true;
}

void HamiltonianAgeMove::observe() {
    windowCount += 1.0;
    for (int v : preorder) {
        const double d = eta[v] - mean[v];
        mean[v] += d / windowCount;
        squares[v] += d * (eta[v] - mean[v]);
    }
    if (windowCount < windowLength) return;
    const double k = windowCount;
    for (int v : preorder) {
        const double variance = squares[v] / (k - 1.0);
        invMass[v] = (k / (k + kShrink)) * variance + kShrinkTarget * (kShrink / (k + kShrink));
        mean[v] = 0.0;
        squares[v] = 0.0;
    }
    windowCount = 0.0;
    windowLength *= 2.0;
}

double HamiltonianAgeMove::propose(ReplayableRandom& random) {
    moved = false;
    if (tree->numberOfTips() < 2) return -INFINITY;
    for (int v = tree->numberOfTips(); v < tree->numberOfNodes(); ++v) oldAges[v] = tree->age(v);
    if (!toCoordinates()) return -INFINITY;
    if (adapting) observe();
    // Momenta in node order, p_v = z sqrt(m_v); K = sum p_v^2 / (2 m_v).
    double kineticStart = 0.0;
    for (int v = tree->numberOfTips(); v < tree->numberOfNodes(); ++v) {
        const double z = random.normal();
        momentum[v] = z / std::sqrt(invMass[v]);
        kineticStart += 0.5 * z * z;
    }
    const double jacobianStart = lnJacobian();
    if (!gradientAtTree()) return -INFINITY;
    moved = true;
    const double e = stepSize();
    for (int l = 0; l < steps; ++l) {
        for (int v : preorder) {
            momentum[v] += 0.5 * e * grad[v];
            eta[v] += e * invMass[v] * momentum[v];
        }
        if (!toAges() || !gradientAtTree()) return -INFINITY;
        for (int v : preorder) momentum[v] += 0.5 * e * grad[v];
    }
    double kineticEnd = 0.0;
    for (int v : preorder) kineticEnd += 0.5 * momentum[v] * momentum[v] * invMass[v];
    const double lnRatio = lnJacobian() - jacobianStart + kineticStart - kineticEnd;
    return std::isnan(lnRatio) ? -INFINITY : lnRatio;
}

void HamiltonianAgeMove::undo() {
    if (!moved) return;
    for (int v = tree->numberOfTips(); v < tree->numberOfNodes(); ++v) tree->setAge(v, oldAges[v]);
}

std::vector<double> HamiltonianAgeMove::tuningState() const {
    std::vector<double> state{windowLength, windowCount};
    for (auto* v : {&mean, &squares, &invMass}) state.insert(state.end(), v->begin(), v->end());
    return state;
}

bool HamiltonianAgeMove::setTuningState(const std::vector<double>& state) {
    const std::size_t nodes = invMass.size();
    if (state.size() != 2 + 3 * nodes) return false;
    windowLength = state[0];
    windowCount = state[1];
    std::size_t k = 2;
    for (auto* v : {&mean, &squares, &invMass}) {
        for (std::size_t i = 0; i < nodes; ++i) (*v)[i] = state[k++];
    }
    return true;
}
