#include "substitution/AgeGradient.h"
#include <cmath>
#include "substitution/TreeLikelihood.h"
AgeGradient::AgeGradient(const TimeTree* t, const Alignment* a, const double* mu)
    : tree(t), copy(*t), alignment(a), clockRate(mu),
      likelihood(std::make_unique<TreeLikelihood>(&copy, a, mu)) {}
AgeGradient::~AgeGradient() = default;
bool AgeGradient::gradient(std::vector<double>& g) {
    copy = *tree;
    g.assign(tree->numberOfNodes(), 0.0);
    for (int v = tree->numberOfTips(); v < tree->numberOfNodes(); ++v) {
        const double a = tree->age(v);
        double lo = 0.0, hi = INFINITY;
        lo = std::max(tree->age(tree->left(v)), tree->age(tree->right(v)));
        if (v != tree->root()) hi = tree->age(tree->parent(v));
        const double h = 1e-6 * std::min(a - lo, hi - a == INFINITY ? a : hi - a);
        copy.setAge(v, a + h);
        const double up = likelihood->lnLikelihood();
        copy.setAge(v, a - h);
        const double down = likelihood->lnLikelihood();
        copy.setAge(v, a);
        g[v] = (up - down) / (2 * h);
        if (!std::isfinite(g[v])) return false;
    }
    return true;
}
